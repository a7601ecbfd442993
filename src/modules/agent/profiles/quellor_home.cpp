/*
 * Finds the agent's configuration folder by trying environment variables in turn and then the
 * account's password entry, and derives the key file's path from it; nothing is created or checked
 * on disk.
 */
#include "modules/agent/profiles/quellor_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/core/strings.h"

namespace orv::agent::acp {

namespace fs = std::filesystem;

namespace {

// An unset variable and a blank one both read as "", so either moves the search on.
std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? str::Trim(v) : std::string();
}

}  // namespace

Result<std::string> QuellorHomeDir() {
  if (const std::string home = EnvText("QUELLOR_HOME"); !home.empty()) {
    // Normalising keeps a trailing slash, so the loop strips it: "/srv/q/" becomes "/srv/q", while
    // "/" stays.
    std::string cleaned = fs::path(home).lexically_normal().string();
    while (cleaned.size() > 1 && cleaned.ends_with('/')) cleaned.pop_back();
    return cleaned;
  }
  if (const std::string appdata = EnvText("APPDATA"); !appdata.empty())
    return (fs::path(appdata) / "quellor").lexically_normal().string();
  std::string user_home = EnvText("HOME");
  if (user_home.empty()) {
    // The entry's strings live in this buffer, so pw_dir must be copied before it goes.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
      user_home = found->pw_dir;
  }
  if (user_home.empty()) return Fail("无法确定 Quellor 配置目录: 当前用户没有主目录");
  return (fs::path(user_home) / ".quellor").lexically_normal().string();
}

Result<std::string> QuellorKeyFile() {
  auto home = QuellorHomeDir();
  if (!home) return Fail(home.error());
  return (fs::path(*home) / ".env").string();
}

}  // namespace orv::agent::acp
