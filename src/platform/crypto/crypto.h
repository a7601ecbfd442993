#pragma once
// The cryptography every layer shares: SHA-256 and HMAC, Base64 forms, secure random bytes,
// AES-256-GCM sealing, and the MD5 and AES block modes that outside platforms ask for. Bytes travel as std::string; nothing here keeps state.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace orv::crypto {

inline constexpr size_t kSha256Size = 32;
std::string Sha256(std::string_view bytes);     // the 32-byte digest
std::string Sha256Hex(std::string_view bytes);  // the digest in lower-case hex
std::string LowerHex(std::string_view bytes);   // two lower-case hex digits a byte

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

// MD5, for the platforms whose upload checks name it; it protects nothing here.
std::string Md5Hex(std::string_view bytes);  // the digest in 32 lower-case hex digits

// AES block modes as some chat platforms use them for media, without padding of their own: the
// data must be a whole number of 16-byte blocks. The key's size (16, 24 or 32 bytes) picks
// AES-128, -192 or -256; CBC takes a 16-byte initialisation vector.
enum class Cipher { kEncrypt, kDecrypt };
Result<std::string> AesEcb(Cipher direction, std::string_view key, std::string_view data);
Result<std::string> AesCbc(Cipher direction, std::string_view key, std::string_view iv, std::string_view data);

// PKCS#7 padding to a block of block_size bytes (1 to 255): n = block_size - size % block_size
// bytes of value n, a whole block when the size is already a multiple.
std::string PadPkcs7(std::string_view bytes, size_t block_size);
enum class Padding { kValid, kBadLength, kBadBytes };
// Removes the padding in place. kBadLength: the last byte is 0, above block_size or above the
// size; kBadBytes: one of the last n bytes is not n. The bytes are left as they were on failure.
Padding UnpadPkcs7(std::string& bytes, size_t block_size);

}  // namespace orv::crypto
