#include "common/secret/secret.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "config/paths.h"
#include "config/private_file.h"

namespace orv::secret {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx NewCtx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(U(out), U(bytes), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Standard alphabet with padding, nothing else (EVP_DecodeBlock alone would skip blanks).
Result<std::string> Unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return Fail("sealed value is not valid base64");
  size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '/') return Fail("sealed value is not valid base64");
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(U(out), U(text), static_cast<int>(text.size()));
  if (n < 0) return Fail("sealed value is not valid base64");
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

bool IsSealed(std::string_view text) { return text.starts_with(kPrefix); }

Result<Key> Key::LoadOrCreate(const std::string& path) {
  auto bytes = paths::ReadOrCreateKeyFile(path, kSize);
  if (!bytes) return Fail(bytes.error());
  std::array<unsigned char, kSize> key{};
  std::memcpy(key.data(), bytes->data(), kSize);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return Key(key);
}

Result<std::string> Key::Seal(std::string_view plain) const {
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  unsigned char* nonce = U(out);
  unsigned char* body = nonce + kNonceSize;
  if (RAND_bytes(nonce, kNonceSize) != 1) return Fail("secure random source failed");
  auto ctx = NewCtx();
  int len = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, U(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1)
    return Fail("sealing a secret failed");
  return std::string(kPrefix) + Base64(out);
}

Result<std::string> Key::Open(std::string_view stored) const {
  if (!IsSealed(stored)) return std::string(stored);
  auto raw = Unbase64(stored.substr(kPrefix.size()));
  if (!raw) return Fail(raw.error());
  if (raw->size() < kNonceSize + kTagSize) return Fail("sealed value is too short");
  const size_t body_size = raw->size() - kNonceSize - kTagSize;
  unsigned char* nonce = U(*raw);
  unsigned char* body = nonce + kNonceSize;
  unsigned char* tag = body + body_size;
  std::string plain(body_size, '\0');
  auto ctx = NewCtx();
  int len = 0, tail = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), U(plain), &len, body, static_cast<int>(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), U(plain) + len, &tail) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail("sealed value does not open: altered, or sealed under another key");
  }
  return plain;
}

std::string DefaultKeyPath() { return paths::Join(paths::StaticDir(), "conf/secret.key"); }

Result<Key> KeyCache::DataKey() {
  const std::string path = DefaultKeyPath();
  std::lock_guard lock(mu_);
  if (auto it = keys_.find(path); it != keys_.end()) return it->second;
  auto key = Key::LoadOrCreate(path);
  if (key) keys_.emplace(path, *key);
  return key;
}

Result<std::string> Seal(KeyCache& keys, std::string_view plain) {
  auto key = keys.DataKey();
  if (!key) return Fail(key.error());
  return key->Seal(plain);
}

Result<std::string> Open(KeyCache& keys, std::string_view stored) {
  if (!IsSealed(stored)) return std::string(stored);
  auto key = keys.DataKey();
  if (!key) return Fail(key.error());
  return key->Open(stored);
}

}  // namespace orv::secret
