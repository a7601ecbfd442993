/*
 * Builds the address where a user authorises an app and keeps pending authorisations under random
 * state values. Create stores the app's credentials and the user's details and returns the state,
 * which goes into OAuthURL; Consume later trades the state for the record, at most once and only
 * before it has expired. One mutex guards both the records and the clock function that dates them.
 */
#include "modules/agent/feishuauth/oauth.h"

#include <chrono>
#include <utility>
#include <vector>

#include "build_settings.h"
#include "platform/core/clock.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/httpclient/httpclient.h"

namespace orv::feishuauth {

namespace {

// Used by OAuthURL and Create when no scopes are given, and by the app registration as its user
// scopes, so a name added here is asked for in both places. Each literal but the last must end in
// a space, or two names would run together. "offline_access" is the scope that asks for a refresh
// token.
constexpr std::string_view kDefaultScopes =
    "approval:approval:readonly approval:instance:read approval:instance:write approval:task:read "
    "approval:task:write bitable:app bitable:app:readonly bitable:bitable base:agent:execute base:app:copy "
    "base:app:create base:app:read base:app:update base:block:create base:block:delete base:block:read "
    "base:block:update base:collaborator:create base:collaborator:delete base:collaborator:read "
    "base:dashboard:copy base:dashboard:create base:dashboard:delete base:dashboard:read base:dashboard:update "
    "base:field:create base:field:delete base:field:read base:field:update base:field_group:create "
    "base:form:create base:form:delete base:form:read base:form:update base:history:read base:record:create "
    "base:record:delete base:record:read base:record:retrieve base:record:update base:role:create "
    "base:role:delete base:role:read base:role:update base:table:create base:table:delete base:table:read "
    "base:table:update base:view:read base:view:write_only base:workspace:create base:workspace:list "
    "base:workspace:read base:workspace:update board:whiteboard:node:create board:whiteboard:node:delete "
    "board:whiteboard:node:read board:whiteboard:node:update calendar:calendar.event:create "
    "calendar:calendar.event:delete calendar:calendar.event:read calendar:calendar.event:reply "
    "calendar:calendar.event:update calendar:calendar.free_busy:read calendar:calendar:read "
    "contact:contact.base:readonly contact:user.base:readonly contact:user.employee_id:readonly "
    "contact:user:search docs:doc docs:doc:readonly docs:document.comment:create docs:document.comment:delete "
    "docs:document.comment:read docs:document.comment:update docs:document.comment:write_only "
    "docs:document.content:read docs:document.media:download docs:document.media:upload docs:document:copy "
    "docs:document:export docs:document:import docs:permission.member docs:permission.member:apply "
    "docs:permission.member:auth docs:permission.member:create docs:permission.member:delete "
    "docs:permission.member:readonly docs:permission.member:retrieve docs:permission.member:transfer "
    "docs:permission.member:update docs:permission.setting docs:permission.setting:read "
    "docs:permission.setting:readonly docs:permission.setting:write_only docx:document "
    "docx:document.block:convert docx:document:create docx:document:readonly docx:document:write_only "
    "drive:drive drive:drive.metadata:readonly drive:drive.search:readonly drive:drive:readonly "
    "drive:drive:version drive:drive:version:readonly drive:export:readonly drive:file drive:file:download "
    "drive:file.like:readonly drive:file:readonly drive:file:upload drive:file:view_record:readonly "
    "drive:quota_detail:read_one im:chat im:chat.group_info:readonly im:chat.members:read im:chat:read "
    "im:message im:message.group_msg:get_as_user im:message.pins:read im:message.pins:write_only "
    "im:message.p2p_msg:get_as_user im:message:readonly offline_access search:docs:read search:message "
    "sheets:spreadsheet sheets:spreadsheet.meta:read sheets:spreadsheet.meta:write_only "
    "sheets:spreadsheet:create sheets:spreadsheet:read sheets:spreadsheet:readonly "
    "sheets:spreadsheet:write_only slides:presentation:create slides:presentation:read "
    "slides:presentation:screenshot slides:presentation:update slides:presentation:write_only task:comment:read "
    "task:comment:write task:personnel:writeonly task:task:delete task:task:read task:task:write "
    "task:task:writeonly task:tasklist:read task:tasklist:write task:tasklist:writeonly wiki:member:create "
    "wiki:member:retrieve wiki:member:update wiki:node:copy wiki:node:create wiki:node:move wiki:node:read "
    "wiki:node:retrieve wiki:node:update wiki:setting:read wiki:setting:write_only wiki:space:read "
    "wiki:space:retrieve wiki:space:write_only wiki:wiki wiki:wiki:readonly";

// Whole seconds, with the fraction cut. Readings are only compared with other readings of the
// clock in now_, so they need not be calendar time.
int64_t ElapsedSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(ElapsedClock().Now().time_since_epoch()).count();
}

}  // namespace

// The view points at static storage, so callers may keep it.
std::string_view DefaultScopes() { return kDefaultScopes; }

// An empty function is replaced by ElapsedSeconds, here and in SetClock, so now_ can be called
// without a test.
OAuthStates::OAuthStates(std::function<int64_t()> now) : now_(now ? std::move(now) : ElapsedSeconds) {}

// Takes the lock because Create and Consume read now_ under it. Records already stored keep the
// expiry worked out from the former clock and are then judged by the new one.
void OAuthStates::SetClock(std::function<int64_t()> now) {
  std::lock_guard lock(mu_);
  now_ = now ? std::move(now) : ElapsedSeconds;
}

// Returns nullopt only when no random bytes could be had, and then nothing is stored. The secret
// stays in the record, while the caller gets just the state to put in the address.
std::optional<std::string> OAuthStates::Create(std::string_view app_id, std::string_view app_secret,
                                               std::string_view token_cache_key, std::string_view scopes,
                                               int64_t user_id, std::string_view open_id) {
  auto bytes = crypto::RandomBytes(32);
  if (!bytes) return std::nullopt;
  // 32 bytes are 256 bits, which at 6 bits a character make 43 characters without padding. The URL
  // alphabet lets the state travel in a query unchanged.
  std::string state = crypto::Base64URLRaw(*bytes);
  // Built before the lock is taken, so the copying doesn't hold up other callers. The expiry of 0
  // is a filler until the clock can be read under the lock. Empty scopes are stored as the default
  // list, matching what OAuthURL sends for empty scopes.
  OAuthState record{.app_id = std::string(app_id),
                    .app_secret = std::string(app_secret),
                    .token_cache_key = std::string(token_cache_key),
                    .scopes = std::string(scopes.empty() ? DefaultScopes() : scopes),
                    .expires_at = 0,
                    .user_id = user_id,
                    .open_id = std::string(open_id)};
  std::lock_guard lock(mu_);
  const int64_t now = now_();
  record.expires_at = static_cast<double>(now + kOAuthStateSeconds);
  states_[state] = std::move(record);
  // Logins that are never finished leave the map only through this sweep, so it grows no further
  // than the states made within one lifetime plus those expired since the last Create. The new
  // record is stored already but expires later than now, so it stays.
  std::erase_if(states_, [now](const auto& entry) { return entry.second.expires_at < static_cast<double>(now); });
  return state;
}

// An unknown, used or expired state gives nullopt, and the caller can't tell which it was.
std::optional<OAuthState> OAuthStates::Consume(std::string_view state) {
  std::lock_guard lock(mu_);
  auto it = states_.find(state);
  if (it == states_.end()) return std::nullopt;
  // The record is moved out and erased before its expiry is tested, so a state works once at most
  // and a late one is removed as well. Holding the lock throughout keeps two callers from both
  // getting the same record.
  OAuthState record = std::move(it->second);
  states_.erase(it);
  // The comparison is strict, as in Create's sweep: a state is still good at a reading equal to
  // expires_at and is refused one second later.
  if (record.expires_at < static_cast<double>(now_())) return std::nullopt;
  return record;
}

// Also supplies the registration client's Feishu open-platform base, so both follow one setting.
std::string OpenBaseURL(const config::Settings& settings) {
  return settings.Sys.ServiceAddress("feishu_open_base_url", build::kFeishuOpenBaseURL);
}

// The base must not end in a slash, because the appended path starts with one. The state should be
// one from Create, or Consume won't find it when the user comes back.
std::string OAuthURL(std::string_view base_url, std::string_view app_id, std::string_view redirect_uri,
                     std::string_view scopes, std::string_view state) {
  // A vector keeps the parameters in the order written. The pairs only view the arguments, which
  // is enough because the address is finished before the function returns.
  const std::vector<std::pair<std::string_view, std::string_view>> query = {
      {"app_id", app_id},
      {"redirect_uri", redirect_uri},
      {"response_type", "code"},
      {"scope", scopes.empty() ? DefaultScopes() : scopes},
      {"state", state},
  };
  std::string url(base_url);
  url.append("/open-apis/authen/v1/authorize?");
  for (size_t i = 0; i < query.size(); ++i) {
    if (i > 0) url.push_back('&');
    url.append(query[i].first).push_back('=');
    // Values are escaped but the names aren't, as those are plain letters and underscores. Without
    // this, a "&" in the redirect address would end its value early; "a&b" becomes "a%26b".
    url.append(httpclient::FormEscape(query[i].second));
  }
  return url;
}

}  // namespace orv::feishuauth
