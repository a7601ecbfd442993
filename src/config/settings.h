#pragma once
// The settings file "default.ini" under static/conf and the settings record built from it.
#include <map>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace orv::config {

struct SysSettings {
  std::string Name = "OrvaneAI API";
  std::string Version = "1.0.0";
  std::string Host = "0.0.0.0";
  int Port = 8005;
  bool Reload = false;
  std::string DB;  // absolute path of the database file
  // The configured "secret_key"; without one, the key in the key file of the configuration
  // folder (AppConfig::TokenKeyPath), made of random bytes at the first start.
  std::string SecretKey;
  int AccessTokenExpireMinutes = 43200;
  // Further values of the [sys] section that the modules read (e.g. "admin_initial_password").
  std::map<std::string, std::string> Extra;

  // A further value of [sys]; def when it is absent or empty.
  std::string Setting(const std::string& key, std::string_view def = "") const;
  // A further value of [sys] read as a positive integer; def when absent, empty or not one.
  int64_t PositiveSetting(const std::string& key, int64_t def) const;
  // An outside service's address: the [sys] value when present (even empty, which turns the
  // service off), else the build's default; trimmed, without trailing "/".
  std::string ServiceAddress(const std::string& key, std::string_view build_default) const;

  // Largest JSON request body in bytes: "max_json_body_bytes", kDefaultMaxJsonBodyBytes when unset.
  int64_t MaxJsonBodyBytes() const;
  // Most connections served at once: "max_connections", kDefaultMaxConnections when unset.
  int64_t MaxConnections() const;
  // Seconds a kept-alive connection may wait for its next request: "keep_alive_seconds",
  // kDefaultKeepAliveSeconds when unset.
  int64_t KeepAliveSeconds() const;
  // Seconds a request body up to the JSON limit may take to arrive in all; a larger upload gets
  // as much again per JSON limit of its size: "body_timeout_seconds", kDefaultBodyTimeoutSeconds
  // when unset.
  int64_t BodyTimeoutSeconds() const;
  // Open session event streams one user may hold: "max_event_streams_per_user",
  // kDefaultEventStreamsPerUser when unset; a further one ends the oldest.
  int64_t MaxEventStreamsPerUser() const;
};

inline constexpr int64_t kDefaultMaxJsonBodyBytes = 16 << 20;
inline constexpr int64_t kDefaultMaxConnections = 4096;
inline constexpr int64_t kDefaultKeepAliveSeconds = 120;
inline constexpr int64_t kDefaultBodyTimeoutSeconds = 60;
inline constexpr int64_t kDefaultEventStreamsPerUser = 32;

struct Settings {
  SysSettings Sys;
};

using KeyMap = std::map<std::string, std::string>;

// The configuration folder and its operations.
class AppConfig {
 public:
  explicit AppConfig(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }
  // Settings file path for a name: "default" when empty, ".ini" appended when it has no
  // extension, relative names under the configuration folder.
  std::string ResolvePath(std::string_view name) const;
  // Reads the settings file (a UTF-8 byte order mark before its first line is passed over;
  // section and key names in any case). A line that cannot be read, or a value that is no number
  // where one is expected, is logged with the file and line and left out; a [sys] key the server
  // does not read, or one set twice, is a warning. A key with a closed set of values (the
  // switches, the hosts, the port) holding anything else fails, naming the file, the line, the
  // key and the value; so does a line of such a key without "=", a key read from [sys] written
  // outside it, and a second byte order mark. Without "secret_key" the signing key comes from
  // TokenKeyPath(), created when missing.
  Result<Settings> Load(std::string_view name) const;
  // "token.key" in the configuration folder: 32 random bytes, mode 0600.
  std::string TokenKeyPath() const;

 private:
  std::string dir_;
};

// Resolve("static/conf").
AppConfig NewAppConfig();

// INI text to "section.key" -> value, section and key in lower case; fails on a line over 64 KiB.
Result<KeyMap> ParseINI(std::string_view text);
std::string GetString(const KeyMap& m, const std::string& key);
int64_t GetInt(const KeyMap& m, const std::string& key, int64_t def);
bool GetBool(const KeyMap& m, const std::string& key, bool def);

}  // namespace orv::config
