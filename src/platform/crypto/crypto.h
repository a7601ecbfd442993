#pragma once
// The cryptography every layer shares: SHA-256 and HMAC, Base64 forms, secure random bytes and
// AES-256-GCM sealing. Bytes travel as std::string; nothing here keeps state.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace orv::crypto {

inline constexpr size_t kSha256Size = 32;
std::string Sha256(std::string_view bytes);     // the 32-byte digest
std::string Sha256Hex(std::string_view bytes);  // the digest in lower-case hex

enum class Hash { kSha256, kSha384, kSha512 };
// HMAC of data under key (an empty key is a key like any other).
std::string Hmac(Hash hash, std::string_view key, std::string_view data);
// Equal texts, compared in a time that does not depend on where they differ.
bool EqualConstantTime(std::string_view a, std::string_view b);

// Encoders of RFC 4648: the standard alphabet with "=" padding, and the URL-safe alphabet
// without padding.
std::string Base64Std(std::string_view bytes);
std::string Base64URLRaw(std::string_view bytes);
// Strict decoders: a character outside the alphabet (blanks included), a length no encoder
// gives, or padding where the form has none or out of place fails. The unused low bits of
// the last character are not checked.
std::optional<std::string> DecodeBase64Std(std::string_view text);
std::optional<std::string> DecodeBase64URLRaw(std::string_view text);
std::optional<std::string> DecodeBase64URLPadded(std::string_view text);  // URL alphabet, "=" padded

// size bytes from the system's secure random source.
Result<std::string> RandomBytes(size_t size);

// A random (version 4) UUID in its 36-character text form.
std::string RandomUUID();

// Overwrites the bytes with zeros in a way the compiler keeps.
void Wipe(std::string& bytes);

// AES-256-GCM with a 32-byte key, a fresh random 12-byte nonce per seal and no additional
// data. The sealed form is nonce | ciphertext | 16-byte tag.
inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
Result<std::string> SealAesGcm(std::string_view key, std::string_view plain);
// Fails when the key is not 32 bytes, the text is shorter than nonce and tag, or it does not
// authenticate (altered, cut, or sealed under another key).
Result<std::string> OpenAesGcm(std::string_view key, std::string_view sealed);

}  // namespace orv::crypto
