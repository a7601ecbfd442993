#pragma once
// Secrets at rest: strings sealed with AES-256-GCM under a key kept in a file of the data
// folder. A sealed string reads "enc:v1:" followed by base64(nonce | ciphertext | tag).
#include <array>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace orv::secret {

inline constexpr std::string_view kPrefix = "enc:v1:";

// What answers show in place of a stored secret; a mask sent back means "keep the stored one".
inline constexpr std::string_view kMask = "********";

// Whether the text has the sealed form's prefix.
bool IsSealed(std::string_view text);

class Key {
 public:
  static constexpr size_t kSize = 32;

  // Reads the key file at path; when it is missing, creates it with 32 random bytes and mode
  // 0600. Two processes creating it at once end up with the same key.
  static Result<Key> LoadOrCreate(const std::string& path);

  // A fresh random nonce each call, so sealing one text twice gives two different strings.
  Result<std::string> Seal(std::string_view plain) const;
  // Text without the prefix is answered as given (values stored before sealing existed); a
  // sealed text that does not open under this key (tampered, cut, another key) is an error.
  Result<std::string> Open(std::string_view stored) const;

 private:
  explicit Key(const std::array<unsigned char, kSize>& bytes) : bytes_(bytes) {}
  std::array<unsigned char, kSize> bytes_;
};

// <StaticDir>/conf/secret.key; the static file handler never serves "conf".
std::string DefaultKeyPath();

// The keys of the data folders in use, each read or created once per key path; a service of
// the module context (contract::Services).
class KeyCache {
 public:
  // The key at DefaultKeyPath().
  Result<Key> DataKey();

 private:
  std::mutex mu_;
  std::map<std::string, Key> keys_;
};

// Seal and Open with keys.DataKey().
Result<std::string> Seal(KeyCache& keys, std::string_view plain);
Result<std::string> Open(KeyCache& keys, std::string_view stored);

}  // namespace orv::secret
