#include "modules/agent/feishuauth/token_cache.h"

#include <sys/stat.h>

#include <filesystem>

#include "config/paths.h"

namespace orv::feishuauth {

namespace {

std::string SafePart(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (ok) out.push_back(c);
  }
  return out.empty() ? std::string("default") : out;
}

}  // namespace

std::string TokenCachePath(std::string_view app_id, std::string_view key) {
  std::filesystem::path dir = std::filesystem::path(paths::StaticDir()) / "feishu" / "token_cache";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The files hold users' access tokens: the folder is the owner's alone.
  ::chmod(dir.c_str(), 0700);
  std::string name = SafePart(app_id);
  if (!key.empty()) name += "_" + SafePart(key);
  return (dir / (name + ".json")).string();
}

std::string SessionTokenCacheKey(std::string_view session_id) { return "session_" + std::string(session_id); }

}  // namespace orv::feishuauth
