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
  std::string SecretKey;
  int AccessTokenExpireMinutes = 43200;
  // Further values of the [sys] section that the modules read (e.g. "admin_initial_password").
  std::map<std::string, std::string> Extra;

  // A further value of [sys]; def when it is absent or empty.
  std::string Setting(const std::string& key, std::string_view def = "") const;
  // A further value of [sys] read as a positive integer; def when absent, empty or not one.
  int64_t PositiveSetting(const std::string& key, int64_t def) const;
};

struct Settings {
  SysSettings Sys;
};

// The built-in signing key (28 characters); deployments replace it with "secret_key".
extern const char* const kDefaultSecretKey;

using KeyMap = std::map<std::string, std::string>;

// The configuration folder and its operations.
class AppConfig {
 public:
  explicit AppConfig(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }
  // Settings file path for a name: "default" when empty, ".ini" appended when it has no
  // extension, relative names under the configuration folder.
  std::string ResolvePath(std::string_view name) const;
  Result<Settings> Load(std::string_view name) const;

 private:
  std::string dir_;
};

// Resolve("static/conf").
AppConfig NewAppConfig();

// INI text to "section.key" -> value (see parseINI rules); fails on a line over 64 KiB.
Result<KeyMap> ParseINI(std::string_view text);
std::string GetString(const KeyMap& m, const std::string& key);
int64_t GetInt(const KeyMap& m, const std::string& key, int64_t def);
bool GetBool(const KeyMap& m, const std::string& key, bool def);

}  // namespace orv::config
