#pragma once
// Where a Feishu user authorisation is cached: <StaticDir>/feishu/token_cache/<app>[_<key>].json.
// An authorisation granted inside a session uses the key "session_" followed by the session id.
#include <string>
#include <string_view>

namespace orv::feishuauth {

// Characters other than ASCII letters, digits, "-" and "_" are dropped from the app id and the
// key; an app id or key left empty becomes "default" (an empty key gives no suffix). The folder
// is made on every call, readable by the owner alone (0700); the files in it are 0600.
std::string TokenCachePath(std::string_view app_id, std::string_view key);

// The key of an authorisation made inside a session.
std::string SessionTokenCacheKey(std::string_view session_id);

}  // namespace orv::feishuauth
