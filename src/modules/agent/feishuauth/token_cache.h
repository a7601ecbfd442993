#pragma once
// Where a Feishu user authorisation is cached, and the cache files themselves:
// <StaticDir>/feishu/token_cache/<app>[_<key>].json. An authorisation granted inside a session
// uses the key "session_" followed by the session id; one granted for a Feishu user, that
// user's open id.
//
// A file holds the token data Feishu answered with, plus "cached_at" (Unix seconds of the
// save). Its "access_token" and "refresh_token" are sealed with the data key (common/secret);
// files written before sealing existed hold them in clear and still read. Files are written
// whole, 0600, through a temporary file and a rename, so a reader never sees half a file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret/secret.h"
#include "platform/core/confined.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::feishuauth {

// Characters other than ASCII letters, digits, "-" and "_" are dropped from the app id and the
// key; an app id or key left empty becomes "default" (an empty key gives no suffix). The folder
// is made on every call, readable by the owner alone (0700); the files in it are 0600.
std::string TokenCachePath(std::string_view app_id, std::string_view key);

// The folder of the files, made where missing; it holds users' access tokens, so it is the
// owner's alone.
Result<confined::Folder> TokenCacheFolder();
// The file's name in that folder, by the rule of TokenCachePath.
std::string TokenCacheName(std::string_view app_id, std::string_view key);

// The key of an authorisation made inside a session.
std::string SessionTokenCacheKey(std::string_view session_id);

// Seconds before its end at which a cached token no longer counts as valid.
inline constexpr int64_t kTokenValidityMarginSeconds = 300;

// Writes the token data under the app and key (the data's "open_id" when the key is empty),
// with "cached_at" = now_unix and both tokens sealed. Replaces any earlier file whole.
Result<> SaveCachedToken(secret::KeyCache& keys, std::string_view app_id, const Json& token_data,
                         std::string_view key, int64_t now_unix);

// The cached object with its tokens opened; nullopt when the file is missing, too large or no
// JSON object. A token that no longer opens (another data key) is left out.
std::optional<Json> LoadCachedToken(secret::KeyCache& keys, std::string_view app_id, std::string_view key);

// The file's object as stored (tokens still sealed); nullopt as above.
std::optional<Json> LoadCachedTokenFile(std::string_view app_id, std::string_view key);

// Expired once "expires_in" is above 0 and now is at or past "cached_at" + "expires_in" - 300;
// data without a lifetime never expires by this rule.
bool TokenExpired(const Json& token_data, int64_t now_unix);

// Valid while "expires_in" is above 0 and now is before "cached_at" + "expires_in" - 300.
bool TokenValid(const std::optional<Json>& token_data, int64_t now_unix);

}  // namespace orv::feishuauth
