#pragma once
// The pending Feishu user authorisations and the authorisation link. A state is 32 random
// bytes (43 characters of base64url), lives 600 seconds and works once; it remembers the app,
// the token-cache key and the local user who asked, so the callback caches the token only for
// that user. The store is a service of the module context (ctx.Service<OAuthStates>()).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace orv::feishuauth {

// The 165 user scopes asked for when a caller names none, joined by single blanks.
std::string_view DefaultScopes();

// How long a state stays valid.
inline constexpr int64_t kOAuthStateSeconds = 600;

struct OAuthState {
  std::string app_id;
  std::string app_secret;
  std::string token_cache_key;
  std::string scopes;
  double expires_at = 0;  // seconds on the store's clock
  int64_t user_id = 0;    // the local user whose session asked
  // The Feishu user who asked ("/feishu_auth" in a chat): the callback takes only that user's
  // token; "" when a local user asked.
  std::string open_id;
};

class OAuthStates {
 public:
  // now: whole seconds of elapsed time, which a correction of the wall clock leaves alone (tests
  // put a clock of their own in place).
  explicit OAuthStates(std::function<int64_t()> now = nullptr);
  // Replaces the clock (nullptr: the system's elapsed time).
  void SetClock(std::function<int64_t()> now);

  // Stores a new pending authorisation (the default scopes when scopes is empty), drops the
  // expired ones and returns its state text. Fails only when the random source does.
  std::optional<std::string> Create(std::string_view app_id, std::string_view app_secret,
                                    std::string_view token_cache_key, std::string_view scopes, int64_t user_id,
                                    std::string_view open_id = "");

  // The state's record, removed whether or not it is still valid; nullopt for a state never
  // issued, already used or expired.
  std::optional<OAuthState> Consume(std::string_view state);

 private:
  std::function<int64_t()> now_;
  std::mutex mu_;
  std::map<std::string, OAuthState, std::less<>> states_;
};

// The open platform's address: the [sys] setting "feishu_open_base_url" when present, else the
// build's; trimmed, without a trailing "/". The API and the authorisation link share it.
std::string OpenBaseURL(const config::Settings& settings);

// The authorisation link on the open platform's base: "/open-apis/authen/v1/authorize" with
// app_id, redirect_uri, response_type "code", scope (the default scopes when empty) and state,
// form-encoded in that order (a blank as "+").
std::string OAuthURL(std::string_view base_url, std::string_view app_id, std::string_view redirect_uri,
                     std::string_view scopes, std::string_view state);

}  // namespace orv::feishuauth
