/*
 * Turns byte strings into digests, MACs, hex, Base64 text, UUIDs and AES ciphertext, with OpenSSL
 * doing the cryptography and local code the text forms and PKCS#7. Public functions pick an
 * alphabet, a table or a mode and pass the work to shared helpers: Encode and DecodeUnpadded for
 * Base64, AesBlocks for ECB and CBC, UUIDText for both kinds of UUID. The two decode tables are
 * built on first use and only read afterwards. AES entry points check sizes before OpenSSL sees a
 * pointer, since it takes keys and vectors without a length.
 */
#include "platform/crypto/crypto.h"
#include "platform/crypto/uuid.h"

#include <random>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>

namespace orv::crypto {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Packs three bytes into 24 bits and emits them as four 6-bit indexes, then handles one or two
// bytes left over. "M" (0x4D) gives v = 0x4D0000, indexes 19 and 16, so "TQ", and "TQ==" with pad.
std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 6 / 3 * 4 = 8 characters. Without padding this is
  // an upper bound.
  out.reserve((in.size() + 2) / 3 * 4);
  // The step through unsigned char stops a byte of 0x80 or more from being sign-extended over its
  // neighbours in v.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest == 0) return out;
  // Bytes that are not there stay zero in v, so the spare low bits of the last character are zero.
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

using Table = std::array<int, 256>;

// Inverts an alphabet: the entry for a character is its 6-bit value, and -1 marks every character
// outside the alphabet.
Table MakeTable(const char* alphabet) {
  Table t{};
  t.fill(-1);
  for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(alphabet[k])] = k;
  return t;
}

// Unpadded text; a length of 1 mod 4 is no encoding of any bytes.
std::optional<std::string> DecodeUnpadded(std::string_view in, const Table& table) {
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  // acc collects 6 bits a character and gives up a byte once 8 are waiting. For "TQ", 19 and 16
  // make 1232 with 12 bits; 1232 >> 4 = 77, which is "M", and 4 bits remain. Older bits shift out
  // of the top of the unsigned value without effect.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits still waiting here are dropped unread, so "TR" decodes to "M" just as "TQ" does.
  return out;
}

// Padded text: whole groups of four, at most two "=" and only at the end ("xx==", "xxx=").
std::optional<std::string> DecodePadded(std::string_view text, const Table& table) {
  // Empty text passes and decodes to an empty string; "TWE" without its "=" is refused here
  // although DecodeUnpadded would take it.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // A "=" left in the body ("x===") is outside the alphabet and fails there.
  return DecodeUnpadded(text.substr(0, text.size() - pad), table);
}

// The function-local static is initialised once even when threads race to the first call, and the
// reference stays valid until the program exits.
const Table& StdTable() {
  static const Table table = MakeTable(kStdAlphabet);
  return table;
}

const Table& URLTable() {
  static const Table table = MakeTable(kURLAlphabet);
  return table;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
// Ties the context to its free function so that every early return releases it. The pointer is
// null when allocation fails, so callers test it before use.
CipherCtx NewCipherCtx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// Must run before the key reaches OpenSSL, which reads 32 bytes from the bare pointer whatever the
// real length is.
Result<> CheckKey(std::string_view key) {
  if (key.size() != kAesKeySize) return Fail("AES-256-GCM needs a key of 32 bytes", ErrorCode::kInvalid);
  return Ok();
}

}  // namespace

std::string Sha256(std::string_view bytes) {
  // Sized in advance because OpenSSL writes the digest straight into the string's buffer.
  std::string digest(kSha256Size, '\0');
  unsigned int len = 0;
  // Digesting in memory with a built-in algorithm cannot fail short of memory exhaustion.
  EVP_Digest(bytes.data(), bytes.size(), U(digest), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string LowerHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const char c : bytes) {
    // Without the unsigned type a byte such as 0xAB would be negative where char is signed, and b
    // >> 4 would index before kHex.
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) { return LowerHex(Sha256(bytes)); }

std::string Hmac(Hash hash, std::string_view key, std::string_view data) {
  // Any value other than kSha512 and kSha384 falls through to SHA-256. The digest chosen sets len,
  // so the result has 64, 48 or 32 bytes.
  const EVP_MD* md = hash == Hash::kSha512 ? EVP_sha512() : hash == Hash::kSha384 ? EVP_sha384() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC() takes a null key pointer as "no key"; an empty key is still a key.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(key.data());
  // In memory with a built-in digest this cannot fail short of memory exhaustion.
  HMAC(md, k, static_cast<int>(key.size()), U(data), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
  // The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64Std(std::string_view bytes) { return Encode(bytes, kStdAlphabet, true); }
std::string Base64URLRaw(std::string_view bytes) { return Encode(bytes, kURLAlphabet, false); }

std::optional<std::string> DecodeBase64Std(std::string_view text) { return DecodePadded(text, StdTable()); }
std::optional<std::string> DecodeBase64URLRaw(std::string_view text) { return DecodeUnpadded(text, URLTable()); }
std::optional<std::string> DecodeBase64URLPadded(std::string_view text) { return DecodePadded(text, URLTable()); }

Result<std::string> RandomBytes(size_t size) {
  std::string out(size, '\0');
  // A size of 0 returns an empty string without asking the generator. Only a return of 1 counts as
  // success, so a failure never hands out the zero-filled buffer.
  if (size > 0 && RAND_bytes(U(out), static_cast<int>(size)) != 1) return Fail("secure random source failed", ErrorCode::kIO);
  return out;
}

namespace {

// The 36-character text form of 16 bytes.
std::string UUIDText(const unsigned char* b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits: 32 digits and 4
    // dashes make 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace

// Hashes the namespace bytes followed by the name, so equal inputs give the same UUID each time.
// SHA-1 yields 20 bytes, of which UUIDText reads the first 16.
std::string NameUUID(const std::array<unsigned char, 16>& name_space, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(name_space.data()), name_space.size());
  input.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  // The high half of byte 6 becomes version 5 and the low half stays: 0xA7 turns into 0x57.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  // Sets the top two bits to 10, the RFC variant: 0xFF turns into 0xBF, so the first digit of the
  // fourth group is 8, 9, a or b.
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  return UUIDText(digest);
}

std::string RandomUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The secure source failing is no reason to hand out a repeated id.
    std::random_device rd;
    // Each byte takes the low 8 bits of its own draw.
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // Version and variant bits are set after either source has filled b, so both paths give a
  // well-formed version 4 UUID.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return UUIDText(b);
}

// The string keeps its length and holds zero bytes afterwards; it is not emptied.
void Wipe(std::string& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// Builds nonce, ciphertext and tag in one buffer, so a 5-byte text gives 12 + 5 + 16 = 33 bytes.
Result<std::string> SealAesGcm(std::string_view key, std::string_view plain) {
  if (auto ok = CheckKey(key); !ok) return Fail(ok.error());
  auto nonce = RandomBytes(kGcmNonceSize);
  if (!nonce) return Fail(nonce.error());
  std::string out = std::move(*nonce);
  out.resize(kGcmNonceSize + plain.size() + kGcmTagSize);
  // Taken after the resize, which may move the buffer and would leave an earlier pointer dangling.
  unsigned char* body = U(out) + kGcmNonceSize;
  auto ctx = NewCipherCtx();
  int len = 0, tail = 0;
  // GCM output is as long as its input, so the tag belongs at body + plain.size(). The tag can be
  // fetched only after the final call has completed it.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(out)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, U(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, body + plain.size()) != 1)
    return Fail("AES-256-GCM sealing failed");
  return out;
}

Result<std::string> OpenAesGcm(std::string_view key, std::string_view sealed) {
  if (auto ok = CheckKey(key); !ok) return Fail(ok.error());
  // Keeps the unsigned subtraction below from wrapping. Exactly 28 bytes is valid and opens to an
  // empty text.
  if (sealed.size() < kGcmNonceSize + kGcmTagSize)
    return Fail("sealed data is shorter than nonce and tag", ErrorCode::kInvalid);
  const size_t body_size = sealed.size() - kGcmNonceSize - kGcmTagSize;
  const unsigned char* nonce = U(sealed);
  const unsigned char* body = nonce + kGcmNonceSize;
  // The tag is an input, but OpenSSL's control call takes a non-const pointer.
  std::string tag(sealed.substr(kGcmNonceSize + body_size));
  std::string plain(body_size, '\0');
  auto ctx = NewCipherCtx();
  int len = 0, tail = 0;
  // The update call already writes plaintext, but only the final call compares the tag, so the tag
  // has to be set before it and nothing may be returned earlier.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), U(plain), &len, body, static_cast<int>(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(plain) + len, &tail) != 1) {
    // The buffer may hold decrypted bytes that did not authenticate; they are erased before the
    // error goes back.
    Wipe(plain);
    return Fail("message authentication failed", ErrorCode::kInvalid);
  }
  return plain;
}

std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  return LowerHex({reinterpret_cast<const char*>(digest), len});
}

namespace {

// Null stands for an unsupported key size, which AesBlocks turns into an error.
const EVP_CIPHER* AesCipher(size_t key_size, bool cbc) {
  switch (key_size) {
    case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case 32: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    default: return nullptr;
  }
}

Result<std::string> AesBlocks(Cipher direction, std::string_view key, const unsigned char* iv, std::string_view data,
                              bool cbc) {
  const EVP_CIPHER* cipher = AesCipher(key.size(), cbc);
  if (!cipher) return Fail("AES needs a key of 16, 24 or 32 bytes", ErrorCode::kInvalid);
  // Padding is switched off below, so OpenSSL could not finish a partial block. Empty data passes
  // and gives empty output.
  if (data.size() % 16 != 0) return Fail("AES data is not a whole number of blocks", ErrorCode::kInvalid);
  std::string out(data.size(), '\0');
  auto ctx = NewCipherCtx();
  int len = 0, tail = 0;
  const int enc = direction == Cipher::kEncrypt ? 1 : 0;
  // Padding must be off before any data goes in. By default encryption would add up to a whole
  // block, past the end of out, and decryption would try to strip one.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, U(key), iv, enc) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), U(out), &len, U(data), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), U(out) + len, &tail) != 1)
    return Fail("AES failed");
  return out;
}

}  // namespace

Result<std::string> AesEcb(Cipher direction, std::string_view key, std::string_view data) {
  // ECB has no initialisation vector, hence the null.
  return AesBlocks(direction, key, nullptr, data, false);
}

Result<std::string> AesCbc(Cipher direction, std::string_view key, std::string_view iv, std::string_view data) {
  // AesBlocks receives only a pointer and OpenSSL reads 16 bytes from it, so the length has to be
  // checked here.
  if (iv.size() != 16) return Fail("AES-CBC needs an initialisation vector of 16 bytes", ErrorCode::kInvalid);
  return AesBlocks(direction, key, U(iv), data, true);
}

std::string PadPkcs7(std::string_view bytes, size_t block_size) {
  // With blocks of 16, 5 bytes get n = 11 and 16 bytes get n = 16. n is never 0, so there is
  // always a last byte that tells UnpadPkcs7 how much to remove.
  const size_t n = block_size - bytes.size() % block_size;
  std::string out(bytes);
  out.append(n, static_cast<char>(n));
  return out;
}

Padding UnpadPkcs7(std::string& bytes, size_t block_size) {
  if (bytes.empty()) return Padding::kBadLength;
  const size_t n = static_cast<unsigned char>(bytes.back());
  // n > bytes.size() is refused so that the loop's start index cannot wrap below zero.
  if (n == 0 || n > block_size || n > bytes.size()) return Padding::kBadLength;
  // For 16 bytes ending in 11, positions 5 to 15 must all be 11, and 5 bytes remain after the
  // resize.
  for (size_t i = bytes.size() - n; i < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) != n) return Padding::kBadBytes;
  bytes.resize(bytes.size() - n);
  return Padding::kValid;
}

}  // namespace orv::crypto
