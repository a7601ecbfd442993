/*
 * Finds a user's access token in the cache, treating a missing or expired entry as no token.
 * UserAccessToken tries the session's entry and then the open id's through ReadCachedUserToken,
 * which loads the object and tests its age against the time the caller passes in.
 */
#include "modules/agent/feishuapi/user_token.h"

#include "modules/agent/feishuauth/token_cache.h"

namespace orv::agent::feishuapi {

namespace {

std::string AccessTokenText(const Json& object) {
  auto it = object.find("access_token");
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<Json> ReadCachedUserToken(std::string_view app_id, std::string_view key, int64_t now_unix) {
  if (app_id.empty() || key.empty()) return std::nullopt;
  auto object = feishuauth::LoadCachedTokenFile(app_id, key);
  if (!object || feishuauth::TokenExpired(*object, now_unix)) return std::nullopt;
  return object;
}

std::optional<Json> ReadCachedUserToken(secret::KeyCache& keys, std::string_view app_id, std::string_view key,
                                        int64_t now_unix) {
  if (app_id.empty() || key.empty()) return std::nullopt;
  auto object = feishuauth::LoadCachedToken(keys, app_id, key);
  if (!object || feishuauth::TokenExpired(*object, now_unix)) return std::nullopt;
  return object;
}

std::string UserAccessToken(secret::KeyCache& keys, std::string_view app_id, std::string_view session_id,
                            std::string_view open_id, int64_t now_unix) {
  std::optional<Json> cached;
  if (!session_id.empty())
    cached = ReadCachedUserToken(keys, app_id, feishuauth::SessionTokenCacheKey(session_id), now_unix);
  // An unexpired session entry whose "access_token" is missing, empty or no text also falls back
  // to the open id. If that id is empty too, the lookup gives nullopt and the result is "".
  if (!cached || AccessTokenText(*cached).empty()) cached = ReadCachedUserToken(keys, app_id, open_id, now_unix);
  return cached ? AccessTokenText(*cached) : std::string();
}

}  // namespace orv::agent::feishuapi
