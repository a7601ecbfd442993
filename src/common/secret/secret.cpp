/*
 * Seals texts with AES-GCM under a key kept in a file, and opens them again. The free Seal and
 * Open fetch the key through KeyCache::DataKey and hand the work to the Key methods. A text's
 * prefix alone decides whether Open decrypts it or returns it unchanged.
 */
#include "common/secret/secret.h"

#include <cstring>

#include "config/paths.h"
#include "config/private_file.h"
#include "platform/crypto/crypto.h"

namespace orv::secret {
namespace {

std::string_view View(const std::array<unsigned char, Key::kSize>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

bool IsSealed(std::string_view text) { return text.starts_with(kPrefix); }

Result<Key> Key::LoadOrCreate(const std::string& path) {
  auto bytes = paths::ReadOrCreateKeyFile(path, kSize);
  if (!bytes) return Fail(bytes.error());
  std::array<unsigned char, kSize> key{};
  std::memcpy(key.data(), bytes->data(), kSize);
  crypto::Wipe(*bytes);
  return Key(key);
}

Result<std::string> Key::Seal(std::string_view plain) const {
  auto sealed = crypto::SealAesGcm(View(bytes_), plain);
  if (!sealed) return Fail(sealed.error().Is(ErrorCode::kIO) ? "secure random source failed" : "sealing a secret failed");
  return std::string(kPrefix) + crypto::Base64Std(*sealed);
}

Result<std::string> Key::Open(std::string_view stored) const {
  if (!IsSealed(stored)) return std::string(stored);
  const std::string_view text = stored.substr(kPrefix.size());
  auto raw = text.empty() ? std::nullopt : crypto::DecodeBase64Std(text);
  if (!raw) return Fail("sealed value is not valid base64");
  // Even an empty plain text seals to a nonce and a tag, so fewer bytes cannot be a whole sealed
  // value.
  if (raw->size() < crypto::kGcmNonceSize + crypto::kGcmTagSize) return Fail("sealed value is too short");
  auto plain = crypto::OpenAesGcm(View(bytes_), *raw);
  if (!plain) return Fail("sealed value does not open: altered, or sealed under another key");
  return plain;
}

std::string DefaultKeyPath() { return paths::Join(paths::StaticDir(), "conf/secret.key"); }

Result<Key> KeyCache::DataKey() {
  const std::string path = DefaultKeyPath();
  // Held through the load as well, so threads sharing this cache never read or create the key file
  // at the same time.
  std::lock_guard lock(mu_);
  if (auto it = keys_.find(path); it != keys_.end()) return it->second;
  auto key = Key::LoadOrCreate(path);
  // Only a loaded key is kept; after a failure the next call goes to the file again.
  if (key) keys_.emplace(path, *key);
  return key;
}

Result<std::string> Seal(KeyCache& keys, std::string_view plain) {
  auto key = keys.DataKey();
  if (!key) return Fail(key.error());
  return key->Seal(plain);
}

Result<std::string> Open(KeyCache& keys, std::string_view stored) {
  // Checked before the key is fetched, so an unsealed value is still answered when the key file
  // cannot be read.
  if (!IsSealed(stored)) return std::string(stored);
  auto key = keys.DataKey();
  if (!key) return Fail(key.error());
  return key->Open(stored);
}

}  // namespace orv::secret
