/*
 * Serves the HTTP side of Feishu: user authorisation and the event callback. AuthStart checks that
 * the caller owns the session or app, stores what the exchange will need under a state, and
 * returns the link; OAuthCallback gets that state back from the browser, trades the code for a
 * token and caches it. AuthStatus and AuthRefresh find the token again because they derive the
 * cache key from the same target fields. EventCallback just validates the channel id and hands the
 * request to Webhook with the shared Manager.
 */
#include "modules/agent/feishu/routes.h"

#include <charconv>
#include <ctime>
#include <optional>
#include <string>

#include "common/auth/request.h"
#include "common/response/response.h"
#include "common/secret/secret.h"
#include "modules/agent/feishu/manager.h"
#include "modules/agent/feishu/texts.h"
#include "modules/agent/feishu/user_oauth.h"
#include "modules/agent/feishu/webhook.h"
#include "modules/agent/feishuauth/oauth.h"
#include "modules/agent/feishuauth/redirect.h"
#include "modules/agent/feishuauth/token_cache.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/channel_credentials.h"
#include "modules/agent/model/session.h"
#include "platform/db/mapper.h"

namespace orv::agent::feishu {

namespace {

using ::orv::contract::Access;
using ::orv::contract::ModuleContext;
using ::orv::contract::User;

// SessionStillTheStarters recognises a session's cache key by this prefix and takes the rest as
// the session id, so the keys from SessionTokenCacheKey must begin with it.
constexpr std::string_view kSessionKeyPrefix = "session_";
constexpr std::string_view kFailureTitle = "飞书授权失败";
constexpr std::string_view kAccountMismatch = "授权账号与发起授权的账号不一致，请重新发起授权。";

// What start, status and refresh name: the app, the session or Feishu user, and the cache key.
struct AuthTarget {
  std::string app_id;
  std::string app_secret;
  std::string session_id;
  std::string feishu_user_id;

  // A session wins over a Feishu user: with session_id "s1" and feishu_user_id "u1", the key is
  // the one for "s1". Start, status and refresh must agree on this, or a stored token would not be
  // found.
  std::string CacheKey() const {
    return session_id.empty() ? feishu_user_id : feishuauth::SessionTokenCacheKey(session_id);
  }
};

// What the authorisation routes read and answer, for the API document.
// The target's members, as start and refresh read them.
template <class B>
db::RecordFields<B> TargetFields(std::initializer_list<typename db::RecordFields<B>::Entry> more) {
  // Works for any body type that has these four members under the same names; more adds the fields
  // a single route needs.
  std::vector<typename db::RecordFields<B>::Entry> entries = {
      {&B::app_id, {.doc = "the Feishu app of one of the caller's channels (needed without session_id)"}},
      {&B::app_secret, {.doc = "empty or \"********\": the stored one of the caller's channel of that app"}},
      {&B::session_id, {.doc = "the caller's session the authorisation is for"}},
      {&B::feishu_user_id, {.doc = "the Feishu user it is for, when no session is named"}}};
  entries.insert(entries.end(), more);
  return db::RecordFields<B>(entries);
}
// Describes the body for the API document. The handlers read the JSON by key instead, so a renamed
// member must be changed in AuthorizeBody as well.
struct AuthRefreshBody {
  std::string app_id, app_secret, session_id, feishu_user_id;
};
// Lists the members for reflection; a member added to the struct has to be added here too.
BOOST_DESCRIBE_STRUCT(AuthRefreshBody, (), (app_id, app_secret, session_id, feishu_user_id))
const db::RecordFields<AuthRefreshBody>& Fields(const AuthRefreshBody*) {
  static const auto f = TargetFields<AuthRefreshBody>({});
  return f;
}
struct AuthStartBody {
  std::string app_id, app_secret, session_id, feishu_user_id, scopes, redirect_uri;
};
BOOST_DESCRIBE_STRUCT(AuthStartBody, (), (app_id, app_secret, session_id, feishu_user_id, scopes, redirect_uri))
const db::RecordFields<AuthStartBody>& Fields(const AuthStartBody*) {
  using B = AuthStartBody;
  static const auto f = TargetFields<B>(
      {{&B::scopes, {.doc = "the scopes asked for, separated by blanks"}},
       {&B::redirect_uri, {.doc = "where Feishu sends the browser back; this server's callback when empty"}}});
  return f;
}
struct AuthStartAnswer {
  std::string auth_url, redirect_uri;
};
BOOST_DESCRIBE_STRUCT(AuthStartAnswer, (), (auth_url, redirect_uri))
struct AuthStatusAnswer {
  bool has_token = false, is_valid = false;
  std::string open_id, name;
};
BOOST_DESCRIBE_STRUCT(AuthStatusAnswer, (), (has_token, is_valid, open_id, name))
struct AuthRefreshAnswer {
  // Stays true in an answer, as AuthRefresh reports failures as errors instead.
  bool success = true;
  std::string open_id;
  // Empty, and null in the JSON, when the token reply carries no lifetime.
  std::optional<int64_t> expires_in;
};
BOOST_DESCRIBE_STRUCT(AuthRefreshAnswer, (), (success, open_id, expires_in))

bool OwnsSession(const ModuleContext& ctx, int64_t user_id, const std::string& session_id) {
  // The owner is part of the query, so another user's session looks the same as one that doesn't
  // exist. A failed query also counts as not owned.
  auto session = db::Query(*ctx.db, model::SessionModel())
                     .Where("session_id = ? AND user_id = ?", {db::V(session_id), db::V(user_id)})
                     .Take();
  return session && *session;
}

// The opened config of the caller's Feishu channel of this app.
std::optional<Json> CallerAppConfig(const ModuleContext& ctx, int64_t user_id, const std::string& app_id) {
  if (app_id.empty()) return std::nullopt;
  auto channels = db::Query(*ctx.db, model::ChannelModel())
                      .Where("user_id = ? AND channel_type = ?", {db::V(user_id), db::V("feishu")})
                      .All();
  if (!channels) return std::nullopt;
  // The first channel with the app wins. A config that can't be opened becomes {} and so matches
  // no app id, which lets the search go on to the next channel.
  for (const auto& channel : *channels) {
    Json config =
        model::OpenChannelConfig(ctx.Service<secret::KeyCache>(), channel.config_json).value_or(Json::object());
    if (StringValue(config, "app_id") == app_id) return config;
  }
  return std::nullopt;
}

// The caller may act on the target: its session, else one of its Feishu apps. A secret left
// empty or masked becomes the stored one of the caller's channel of that app.
Result<AuthTarget> Authorize(const ModuleContext& ctx, const User& user, AuthTarget target) {
  if (!target.session_id.empty()) {
    if (!OwnsSession(ctx, user.id, target.session_id)) return Fail(response::NotFound("会话不存在"));
  }
  // Looked up even when a session is named, because the channel may supply the secret. With a
  // session, finding no channel is fine and the submitted secret is kept; without one, the channel
  // is the caller's sole claim to the target, so its absence is a 404.
  const auto config = CallerAppConfig(ctx, user.id, target.app_id);
  if (target.session_id.empty() && !config) return Fail(response::NotFound("渠道不存在"));
  // For example, app_id "a1" sent with "********" takes the secret from the caller's "a1" channel,
  // while any other non-empty value is used as sent.
  if (config && (target.app_secret.empty() || target.app_secret == secret::kMask))
    target.app_secret = StringValue(*config, "app_secret");
  return target;
}

// An unreadable body, or one that is an array or a plain value, is treated as {}. Its fields then
// read as empty, so start and refresh answer 404 for the missing channel rather than a parse
// error.
Json BodyObject(const http::Request& r) {
  Json body = auth::ParseBody(r).value_or(Json::object());
  return body.is_object() ? body : Json::object();
}

// Token saving and validity checks both take their time from here, so replacing the clock service
// moves them together.
int64_t Now(const ModuleContext& ctx) { return ctx.Service<OAuthClock>().Now(); }

// The target a start or refresh body names, checked as the caller's.
Result<AuthTarget> AuthorizeBody(const ModuleContext& ctx, const User& user, const Json& body) {
  return Authorize(ctx, user,
                   {.app_id = StringValue(body, "app_id"),
                    .app_secret = StringValue(body, "app_secret"),
                    .session_id = StringValue(body, "session_id"),
                    .feishu_user_id = StringValue(body, "feishu_user_id")});
}

Result<Json> AuthStart(const ModuleContext& ctx, http::Request& r, const User& user) {
  const Json body = BodyObject(r);
  auto target = AuthorizeBody(ctx, user, body);
  if (!target) return Fail(target.error());
  const std::string scopes = StringValue(body, "scopes");
  std::string redirect = StringValue(body, "redirect_uri");
  // The address actually used is also returned to the caller, which matters when it was filled in
  // here.
  if (redirect.empty()) redirect = ctx.Service<feishuauth::RedirectAddress>().URI();
  // A Feishu user's key takes only that user's token.
  const std::string expected_open_id = target->session_id.empty() ? target->feishu_user_id : "";
  // The callback has no signed-in user, so whatever it needs is stored now: the app and its
  // secret, the cache key, the starter's id and the expected Feishu user. The link carries the
  // state but not the secret.
  auto state = ctx.Service<feishuauth::OAuthStates>().Create(target->app_id, target->app_secret, target->CacheKey(),
                                                             scopes, user.id, expected_open_id);
  if (!state) return Fail("创建飞书授权状态失败", ErrorCode::kIO);
  return Json{{"auth_url", feishuauth::OAuthURL(feishuauth::OpenBaseURL(ctx.settings), target->app_id, redirect,
                                                scopes, *state)},
              {"redirect_uri", redirect}};
}

// A state from a session key is honoured only while the session is still the starter's.
bool SessionStillTheStarters(const ModuleContext& ctx, const feishuauth::OAuthState& state) {
  // Keys of Feishu users have no session to check and pass; OAuthCallback compares their open_id
  // instead. For "session_ab12", ownership of "ab12" is looked up again, since the session may
  // have gone since the start.
  if (!state.token_cache_key.starts_with(kSessionKeyPrefix)) return true;
  return OwnsSession(ctx, state.user_id, state.token_cache_key.substr(kSessionKeyPrefix.size()));
}

void OAuthCallback(const ModuleContext& ctx, http::ResponseWriter& w, http::Request& r) {
  const auto fail = [&w](std::string_view message) { WriteOAuthHTML(w, kFailureTitle, message, false); };
  // A refusal comes back with a description and is reported before the code is looked at, so the
  // user sees the reason and not a complaint about a missing code.
  if (const std::string described = r.Query("error_description"); !described.empty())
    return fail("授权未完成：" + described);
  const std::string code = r.Query("code");
  // Checked before Consume, so a request without a code leaves the stored state untouched.
  if (code.empty()) return fail("缺少授权码 code。");
  auto state = ctx.Service<feishuauth::OAuthStates>().Consume(r.Query("state"));
  if (!state) return fail("授权状态已失效，请回到对话中重新发起授权。");
  // Comes before the exchange, so no token is requested for a session the starter no longer owns.
  if (!SessionStillTheStarters(ctx, *state)) return fail(kAccountMismatch);
  auto token = ExchangeCodeForToken(ctx, r.ctx, state->app_id, state->app_secret, code);
  if (!token) return fail(token.error().message);
  // Who authorised is known only from the token reply, so this check has to follow the exchange,
  // and it must precede the save or another account's token would land under this user's key. An
  // empty open_id, as set for sessions, accepts whichever account authorised.
  if (!state->open_id.empty() && StringValue(*token, "open_id") != state->open_id) return fail(kAccountMismatch);
  // The user authorised either way; a cache that cannot be written shows up when a tool asks.
  (void)feishuauth::SaveCachedToken(ctx.Service<secret::KeyCache>(), state->app_id, *token, state->token_cache_key,
                                    Now(ctx));
  WriteOAuthHTML(w, "飞书授权成功", "可以关闭此页面，回到对话中继续操作。", true);
}

Result<Json> AuthStatus(const ModuleContext& ctx, http::Request& r, const User& user) {
  auto target = Authorize(ctx, user,
                          {.app_id = r.Query("app_id"),
                           .app_secret = "",
                           .session_id = r.Query("session_id"),
                           .feishu_user_id = r.Query("feishu_user_id")});
  if (!target) return Fail(target.error());
  const auto cached = feishuauth::LoadCachedToken(ctx.Service<secret::KeyCache>(), target->app_id, target->CacheKey());
  const Json data = cached.value_or(Json::object());
  // The two flags differ for an expired token: has_token is true while is_valid is false. With
  // nothing cached, both are false and the texts are empty.
  return Json{{"has_token", cached.has_value()},
              {"is_valid", feishuauth::TokenValid(cached, Now(ctx))},
              {"open_id", StringValue(data, "open_id")},
              {"name", StringValue(data, "name")}};
}

Result<Json> AuthRefresh(const ModuleContext& ctx, http::Request& r, const User& user) {
  const Json body = BodyObject(r);
  auto target = AuthorizeBody(ctx, user, body);
  if (!target) return Fail(target.error());
  auto& keys = ctx.Service<secret::KeyCache>();
  const auto cached = feishuauth::LoadCachedToken(keys, target->app_id, target->CacheKey());
  // A missing cache entry and an entry without a refresh token end in the same 400, which asks the
  // user to authorise again.
  const std::string refresh_token = cached ? StringValue(*cached, "refresh_token") : "";
  if (refresh_token.empty()) return Fail(response::BadRequest("没有可刷新的飞书 refresh_token，请重新授权"));
  auto token = RefreshUserAccessToken(ctx, r.ctx, target->app_id, target->app_secret, refresh_token);
  // A failed renewal returns before the save, so the cached token stays as it was.
  if (!token) return Fail(response::BadRequest(token.error().message));
  (void)feishuauth::SaveCachedToken(keys, target->app_id, *token, target->CacheKey(), Now(ctx));
  // The new token was saved under the key the old one was read from, so status sees the renewal at
  // once.
  const Json* expires_in = FindMember(*token, "expires_in");
  return Json{{"success", true},
              {"open_id", StringValue(*token, "open_id")},
              {"expires_in", expires_in ? *expires_in : Json(nullptr)}};
}

void EventCallback(const ModuleContext& ctx, http::ResponseWriter& w, http::Request& r) {
  const std::string text = r.Param("channel_id");
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text must be a positive number: "12" passes, while "12x" stops early, "" and "+12"
  // fail to parse, "0" and "-3" are out of range, and a value beyond 64 bits sets an overflow
  // error.
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0)
    return response::WriteError(w, response::BadRequest("渠道ID无效"));
  Webhook(ctx, ctx.Service<Manager>(), w, r, id);
}

}  // namespace

// Uses now_unix if one is set, otherwise the system time in whole seconds.
int64_t OAuthClock::Now() const { return now_unix ? now_unix() : static_cast<int64_t>(std::time(nullptr)); }

void RegisterRoutes(::orv::contract::Group g, const ModuleContext& ctx) {
  (void)ctx;
  g.Post("/feishu/auth/start", Access::kSignedIn, AuthStart)
      .Does("AuthStart", "The link at which a Feishu user authorises the agent to act as them")
      .Fails(404, "The session is not the caller's, or no channel of the caller has the app")
      .Takes<AuthStartBody>()
      .Answers<AuthStartAnswer>();
  // Open because the browser arrives by redirect and the handler takes no User; the state
  // parameter ties the request to the person who started it.
  g.Get("/feishu/oauth/callback", Access::kOpen, OAuthCallback)
      .Does("OAuthCallback", "Where Feishu sends the browser back after the user authorised: stores the grant")
      .AnswersOther("text/html", "the page the browser shows after authorising")
      .Query({"code", "string", false, "the authorisation code"})
      .Query({"state", "string", false, "the state the authorisation started with"})
      .Query({"error_description", "string", false, "why Feishu did not authorise"});
  g.Get("/feishu/auth/status", Access::kSignedIn, AuthStatus)
      .Does("AuthStatus", "Whether a Feishu user's authorisation is held and still valid")
      .Fails(404, "The session is not the caller's, or no channel of the caller has the app")
      .Answers<AuthStatusAnswer>()
      .Query({"app_id", "string", false, "the Feishu app"})
      .Query({"session_id", "string", false, "the session whose authorisation is asked for"})
      .Query({"feishu_user_id", "string", false, "the Feishu user, when no session is named"});
  g.Post("/feishu/auth/refresh", Access::kSignedIn, AuthRefresh)
      .Does("AuthRefresh", "Renews a Feishu user's authorisation")
      .Fails(404, "The session is not the caller's, or no channel of the caller has the app")
      .Takes<AuthRefreshBody>()
      .Answers<AuthRefreshAnswer>();
  // The name in braces must match the one EventCallback passes to Param.
  g.Post("/feishu/events/{channel_id}", Access::kOpen, EventCallback)
      .Does("EventCallback", "Takes a Feishu event callback for a channel (signed and possibly encrypted by Feishu)")
      .TakesFree("a Feishu event callback, possibly encrypted")
      .AnswersFree("the challenge, a card toast, or the text \"success\"");
}

}  // namespace orv::agent::feishu
