#include "modules/agent/feishuapi/user_token.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "modules/agent/feishuauth/token_cache.h"

namespace orv::agent::feishuapi {

namespace {

// Files larger than this are no token file.
constexpr std::streamsize kMaxCacheFileBytes = 1 << 20;

int64_t WholeSeconds(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  const double d = it->get<double>();
  if (!std::isfinite(d) || std::fabs(d) > 1e15) return 0;
  return static_cast<int64_t>(d);
}

std::string AccessTokenText(const Json& object) {
  auto it = object.find("access_token");
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<Json> ReadCachedUserToken(std::string_view app_id, std::string_view key, int64_t now_unix) {
  if (app_id.empty() || key.empty()) return std::nullopt;
  std::ifstream in(feishuauth::TokenCachePath(app_id, key), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<size_t>(kMaxCacheFileBytes) + 1, '\0');
  in.read(text.data(), kMaxCacheFileBytes + 1);
  if (in.gcount() > kMaxCacheFileBytes) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  auto object = json::Parse(text);
  if (!object || !object->is_object()) return std::nullopt;
  const int64_t cached_at = WholeSeconds(*object, "cached_at");
  const int64_t expires_in = WholeSeconds(*object, "expires_in");
  if (expires_in > 0 && now_unix >= cached_at + expires_in - kUserTokenMarginSeconds) return std::nullopt;
  return std::move(*object);
}

std::string UserAccessToken(secret::KeyCache& keys, std::string_view app_id, std::string_view session_id,
                            std::string_view open_id, int64_t now_unix) {
  std::optional<Json> cached;
  if (!session_id.empty()) cached = ReadCachedUserToken(app_id, feishuauth::SessionTokenCacheKey(session_id), now_unix);
  if (!cached || AccessTokenText(*cached).empty()) cached = ReadCachedUserToken(app_id, open_id, now_unix);
  if (!cached) return "";
  const std::string stored = AccessTokenText(*cached);
  if (stored.empty()) return "";
  auto opened = secret::Open(keys, stored);
  return opened ? *opened : std::string();
}

}  // namespace orv::agent::feishuapi
