#pragma once
// The Feishu user access token a session may call as: read from the token-cache files the
// Feishu bot channel writes after a user authorised the app, under "session_" + the session's
// id first, then under the user's open id. Never from a file without a key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret/secret.h"
#include "platform/json/json.h"

namespace orv::agent::feishuapi {

// Seconds before its end at which a cached user token counts as expired.
inline constexpr int64_t kUserTokenMarginSeconds = 300;

// The cache file's object (feishuauth::LoadCachedToken, its tokens opened), or nullopt when the
// app id or key is empty, the file is missing or no JSON object, or the token expired:
// "expires_in" above 0 and now at or past "cached_at" + "expires_in" - 300 (a file without
// "expires_in" stays valid whatever its age).
std::optional<Json> ReadCachedUserToken(secret::KeyCache& keys, std::string_view app_id, std::string_view key,
                                        int64_t now_unix);
// The same with the tokens as stored (sealed), for callers that only look at the other members.
std::optional<Json> ReadCachedUserToken(std::string_view app_id, std::string_view key, int64_t now_unix);

// The session's user access token, opened ("" when none is cached and valid).
std::string UserAccessToken(secret::KeyCache& keys, std::string_view app_id, std::string_view session_id,
                            std::string_view open_id, int64_t now_unix);

}  // namespace orv::agent::feishuapi
