// Message push routes: the owner's push settings of a session, and the inbound route on which
// relay programs of this machine deliver chat messages. The inbound address carries a secret
// of its own ("key"), made when push is first switched on and shown only to the owner; web
// pages (any request with an Origin) never get through.
#include "common/auth/request.h"
#include "common/response/response.h"
#include "common/secret/secret.h"
#include "modules/agent/session/hub.h"
#include "modules/agent/session/push_message.h"
#include "modules/agent/session/relay_reader.h"
#include "modules/agent/session/session.h"
#include "platform/core/loopback.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

using orv::contract::Access;
using identity::User;
using model::SessionMessagePushConfig;

// Written into new configuration rows, and also shown by ConfigResponse when no address is saved.
constexpr std::string_view kDefaultRelayURL = "http://127.0.0.1:5031/api/v1/push/messages";
// Must stay in step with the route MountMessagePush registers, or the push_url handed out would
// lead elsewhere.
constexpr std::string_view kInboundPath = "/api/agent/message-push/v1/";
// Applies to the trimmed token before it is sealed.
constexpr size_t kMaxTokenBytes = 4096;
constexpr size_t kPushKeyBytes = 32;

// A blank type counts as an AI chat. The same test decides what ConfigResponse calls supported,
// what UpdateConfig accepts and where PushTarget delivers.
bool IsPrivateAI(const model::Session& s) {
  std::string type = str::Trim(s.session_type);
  return type.empty() || type == "ai";
}

// A forwarding header may list several values, as in "https, http"; the first is taken. Without a
// comma, find gives npos and substr keeps the whole header.
std::string FirstElement(const std::string& header) { return str::Trim(header.substr(0, header.find(','))); }

// Scheme and host as the client reached us, proxies' forwarding headers first.
std::string PushBaseURL(const http::Request& r) {
  // The result is used only to write the address shown to the owner. No access decision rests on
  // these headers.
  std::string scheme = str::ToLower(FirstElement(r.Header("X-Forwarded-Proto")));
  if (scheme.empty()) scheme = "http";
  std::string host = FirstElement(r.Header("X-Forwarded-Host"));
  if (host.empty()) host = r.host;
  return scheme + "://" + host;
}

// No key and a key that will not open look the same to callers: ApplyChange makes a new one,
// PushTarget refuses the request and ConfigResponse leaves push_url empty.
std::optional<std::string> OpenPushKey(secret::KeyCache& keys, const SessionMessagePushConfig& c) {
  if (c.push_key.empty()) return std::nullopt;
  auto key = secret::Open(keys, c.push_key);
  if (!key || key->empty()) return std::nullopt;
  return *key;
}

// An empty c means push was never configured, which reads as everything off. The push key appears
// in clear inside push_url while push is on, whereas the relay token is answered only as a mask.
Json ConfigResponse(const Module& m, const http::Request& r, const model::Session& s,
                    const std::optional<SessionMessagePushConfig>& c) {
  Json j = Json::object();
  j["supported"] = IsPrivateAI(s);
  j["enabled"] = c && c->enabled;
  std::string push_url;
  if (c && c->enabled) {
    if (auto key = OpenPushKey(m.ctx.Service<secret::KeyCache>(), *c)) {
      push_url = PushBaseURL(r) + std::string(kInboundPath) + s.session_id + "?key=" + *key;
    }
  }
  j["push_url"] = push_url;
  j["sse_enabled"] = c && c->sse_enabled;
  std::string sse_url = c ? str::Trim(c->sse_url) : "";
  // The default is filled into the answer only; the row is not changed.
  j["sse_url"] = sse_url.empty() ? std::string(kDefaultRelayURL) : sse_url;
  // A client that sends this mask back leaves the token alone, see ApplyChange.
  j["sse_token"] = c && !c->sse_token.empty() ? std::string(secret::kMask) : "";
  j["max_batch_size"] = kMaxPushBatch;
  return j;
}

// The outer Result reports a failed query, the inner optional a missing row. Callers must test
// both.
Result<std::optional<SessionMessagePushConfig>> LoadConfig(db::Executor& db, const std::string& session_id,
                                                           int64_t user_id) {
  return db::Query(db, model::SessionMessagePushConfigModel())
      .Where("session_id = ? AND user_id = ?", {db::V(session_id), db::V(user_id)})
      .Take();
}

// The look-up and the insert belong in one transaction, as UpdateConfig has them, so that two
// first requests do not both create a row. A new row already has the default relay address, so the
// stream can be switched on without naming one.
Result<SessionMessagePushConfig> EnsureConfig(db::Executor& db, const model::Session& s) {
  auto found = LoadConfig(db, s.session_id, s.user_id);
  if (!found) return Fail(found.error());
  if (*found) return std::move(**found);
  SessionMessagePushConfig c;
  c.session_id = s.session_id;
  c.user_id = s.user_id;
  c.sse_url = std::string(kDefaultRelayURL);
  if (auto ok = db::Insert(db, model::SessionMessagePushConfigModel(), c); !ok) return Fail(ok.error());
  return c;
}

// The body's value of key when it has the type; nothing when absent or null; an error when it
// is there with another type.
template <class T>
Result<std::optional<T>> Optional(const Json& body, const char* key) {
  auto v = body.find(key);
  if (v == body.end() || v->is_null()) return std::optional<T>();
  // Everything other than bool is checked as a string, so a further type needs its own branch
  // here.
  if constexpr (std::is_same_v<T, bool>) {
    if (!v->is_boolean()) return Fail(response::BadRequest("请求参数错误"));
  } else {
    if (!v->is_string()) return Fail(response::BadRequest("请求参数错误"));
  }
  return std::optional<T>(v->get<T>());
}

// An empty member leaves the setting as it is. An empty string is a change: it clears the address
// or the token.
struct ConfigChange {
  std::optional<bool> enabled;
  std::optional<bool> sse_enabled;
  std::optional<std::string> sse_url;
  std::optional<std::string> sse_token;
};

Result<ConfigChange> ReadChange(const http::Request& r) {
  auto body = auth::ParseBody(r);
  if (!body || !body->is_object()) return Fail(response::BadRequest("请求参数错误"));
  ConfigChange c;
  auto enabled = Optional<bool>(*body, "enabled");
  auto sse_enabled = Optional<bool>(*body, "sse_enabled");
  auto sse_url = Optional<std::string>(*body, "sse_url");
  auto sse_token = Optional<std::string>(*body, "sse_token");
  // One member of the wrong type refuses the whole request, so no part of it is applied.
  if (!enabled || !sse_enabled || !sse_url || !sse_token) return Fail(response::BadRequest("请求参数错误"));
  return ConfigChange{*enabled, *sse_enabled, *sse_url, *sse_token};
}

// Applies the change to the row; the secrets are sealed here and a new push key is made when
// push is on without one that opens.
Result<> ApplyChange(const Module& m, SessionMessagePushConfig& c, const ConfigChange& change) {
  // Changes only the row in memory, and may have changed part of it when it fails; the caller must
  // then not save it.
  auto& keys = m.ctx.Service<secret::KeyCache>();
  if (change.enabled) c.enabled = *change.enabled;
  if (change.sse_url) {
    // An empty address passes this rule, so it can be cleared while the stream is off; the check
    // further down catches it when the stream is on.
    auto url = NormalizeRelayURL(*change.sse_url);
    if (!url) return Fail(response::BadRequest(url.error().message));
    c.sse_url = *url;
  }
  if (change.sse_enabled) c.sse_enabled = *change.sse_enabled;
  if (change.sse_token && *change.sse_token != secret::kMask) {
    std::string token = str::Trim(*change.sse_token);
    if (token.size() > kMaxTokenBytes) return Fail(response::BadRequest("SSE Token 过长"));
    // A blank token removes the stored one, since nothing is sealed in its place.
    c.sse_token.clear();
    if (!token.empty()) {
      auto sealed = secret::Seal(keys, token);
      if (!sealed) return Fail(sealed.error());
      c.sse_token = *sealed;
    }
  }
  // Tested after all members are applied, so a single request may give the address and switch the
  // stream on.
  if (c.sse_enabled && str::Trim(c.sse_url).empty()) return Fail(response::BadRequest("请先填写 SSE 地址"));
  // A key that still opens is kept, so switching push off and on again leaves the relay's address
  // valid.
  if (c.enabled && !OpenPushKey(keys, c)) {
    auto random = crypto::RandomBytes(kPushKeyBytes);
    if (!random) return Fail(random.error());
    auto sealed = secret::Seal(keys, crypto::Base64URLRaw(*random));
    if (!sealed) return Fail(sealed.error());
    c.push_key = *sealed;
  }
  return {};
}

// Reading creates no row; a session without one is answered from defaults.
Result<Json> GetConfig(const Module& m, http::Request& r, const User& user) {
  auto s = OwnedSession(m, r, user);
  if (!s) return Fail(s.error());
  auto c = LoadConfig(*m.ctx.db, s->session_id, user.id);
  if (!c) return Fail(c.error());
  return ConfigResponse(m, r, *s, *c);
}

Result<Json> UpdateConfig(const Module& m, http::Request& r, const User& user) {
  auto s = OwnedSession(m, r, user);
  if (!s) return Fail(s.error());
  if (!IsPrivateAI(*s)) return Fail(response::BadRequest("只有私聊 AI 会话可以接收消息推送"));
  // The body is read before the transaction, so a malformed request does not open one.
  auto change = ReadChange(r);
  if (!change) return Fail(change.error());
  SessionMessagePushConfig c;
  // Finding or creating the row, changing it and saving it succeed or fail together: a refused
  // change also takes back the row that EnsureConfig has just inserted.
  auto done = m.ctx.db->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    // A session deleted meanwhile gets no configuration back.
    auto live = db::Query(tx, model::SessionModel()).Where("id = ?", {db::V(s->id)}).Exists();
    if (!live) return Fail(live.error());
    if (!*live) return Fail(response::NotFound("会话不存在"));
    auto made = EnsureConfig(tx, *s);
    if (!made) return Fail(made.error());
    c = std::move(*made);
    if (auto ok = ApplyChange(m, c, *change); !ok) return ok;
    return db::Update(tx, model::SessionMessagePushConfigModel(), c);
  });
  if (!done) return Fail(done.error());
  // Comes after the commit, so the relay reader does not start on settings that were rolled back.
  if (m.readers) m.readers->Configure(*s, c);
  return ConfigResponse(m, r, *s, c);
}

// Only programs of this machine: the socket's own peer, never an address from a header. A
// request dispatched inside the process has no peer and counts as local.
bool FromThisMachine(const http::Request& r) { return r.peer_addr.empty() || IsLoopbackAddress(r.PeerIP()); }

// The order matters: first where the request comes from, then the configuration, then the key.
// Details about the session and its owner are answered only once the key has matched.
Result<model::Session> PushTarget(const Module& m, const http::Request& r) {
  if (!FromThisMachine(r)) return Fail(response::Forbidden("消息推送接口仅允许本机访问"));
  if (r.headers.Has("Origin")) return Fail(response::Forbidden("消息推送接口不接受网页请求"));
  std::string session_id = str::Trim(r.Param("session_id"));
  if (session_id.empty()) return Fail(response::NotFound("消息推送地址不存在"));
  // Nobody is signed in on this route, so the row is found by session id alone and its user_id
  // then narrows the session query below.
  auto c = db::Query(*m.ctx.db, model::SessionMessagePushConfigModel())
               .Where("session_id = ? AND enabled = ?", {db::V(session_id), db::V(true)})
               .Take();
  if (!c) return Fail(c.error());
  if (!*c) return Fail(response::NotFound("消息推送地址不存在或已关闭"));
  auto key = OpenPushKey(m.ctx.Service<secret::KeyCache>(), **c);
  // The missing-key test must come first, as it guards *key. The comparison takes constant time so
  // that its duration does not tell how much of a guess was right.
  if (!key || !crypto::EqualConstantTime(r.Query("key"), *key)) {
    return Fail(response::Forbidden("消息推送密钥无效"));
  }
  auto s = db::Query(*m.ctx.db, model::SessionModel())
               .Where("session_id = ? AND user_id = ?", {db::V(session_id), db::V((*c)->user_id)})
               .Take();
  if (!s) return Fail(s.error());
  if (!*s) return Fail(response::NotFound("目标会话不存在"));
  // Refuses early, before the body is decoded; StorePushedMessages asks again inside its
  // transaction.
  if (auto takes = OwnerTakesPushes(*m.ctx.db, (*s)->user_id); !takes) return Fail(takes.error());
  if (!IsPrivateAI(**s)) return Fail(response::BadRequest("目标会话不支持消息推送"));
  return std::move(**s);
}

// index counts from 0 in the list as it was sent.
Json ErrorsJson(const std::vector<PushRejection>& rejected) {
  Json errors = Json::array();
  for (const auto& e : rejected) errors.push_back(Json{{"index", e.index}, {"reason", e.reason}});
  return errors;
}

Result<Json> Receive(const Module& m, http::Request& r) {
  auto s = PushTarget(m, r);
  if (!s) return Fail(s.error());
  // The size is checked before parsing, so an oversized body costs no JSON work.
  if (r.body.size() > kMaxPushBodyBytes) return Fail(response::BadRequest("推送内容过大或读取失败"));
  auto items = DecodePushedMessages(r.body);
  if (!items) return Fail(response::BadRequest(items.error().message));
  if (items->empty()) return Fail(response::BadRequest("消息列表不能为空"));
  // A batch that is too long is refused as a whole, not cut, so the sender has to split it.
  if (items->size() > kMaxPushBatch) {
    return Fail(response::BadRequest("单次最多推送 " + std::to_string(kMaxPushBatch) + " 条消息"));
  }
  // Bad items do not fail the request. Three items, one new, one already stored and one without a
  // sender, answer success with received 3, inserted 1, duplicated 1 and failed 1.
  auto stored = StorePushedMessages(*m.ctx.db, *s, *items);
  if (!stored) return Fail(stored.error());
  // After the commit, so a window that reloads on the event finds the messages.
  AnnouncePushedMessages(m.events.get(), *s, *stored);
  Json j = Json::object();
  j["success"] = true;
  j["session_id"] = s->session_id;
  j["received"] = items->size();
  j["inserted"] = stored->inserted;
  j["duplicated"] = stored->duplicated;
  j["failed"] = stored->rejected.size();
  j["errors"] = ErrorsJson(stored->rejected);
  return j;
}

}  // namespace

void MountMessagePush(orv::contract::Group& g, const Module& m) {
  // Adapts the signed-in handlers to the router's signature. The module is captured by value,
  // because the handlers outlive this call and a reference could dangle.
  auto bind = [m](auto fn) {
    return [m, fn](const orv::contract::ModuleContext&, http::Request& r, const User& u) { return fn(m, r, u); };
  };
  // Open access because relays have no login; PushTarget makes the checks instead.
  g.Post("/message-push/v1/{session_id}", Access::kOpen,
         [m](const orv::contract::ModuleContext&, http::Request& r) { return Receive(m, r); })
      .Does("Push", "Stores messages an outside relay pushes into a session (its push key in the header)")
      .TakesFree("one message object or a list of them, each with the outside sender's own members (its id, "
                 "sender, text or content, sent_at), stored as the sender wrote them")
      .Answers<PushAnswer>()
      .Query({"key", "string", true, "the session's push key, as push_url carries it"});
  g.Get("/sessions/{session_id}/message-push", Access::kSignedIn, bind(GetConfig))
      .Does("PushConfig", "A session's message-push settings and its push address")
      .Answers<PushConfigAnswer>();
  g.Put("/sessions/{session_id}/message-push", Access::kSignedIn, bind(UpdateConfig))
      .Does("UpdatePushConfig", "Changes a session's message-push settings")
      .Takes<PushConfigBody>()
      .Answers<PushConfigAnswer>();
}

}  // namespace orv::agent::session
