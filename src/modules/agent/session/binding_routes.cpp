// IM channel binding routes: what a session's settings show of its binding, and the move of the
// binding (with a Feishu authorisation cached for the session) to another of the user's
// ordinary AI sessions. Moves run one at a time under a process-wide lock; the database part is
// one transaction that re-reads both sessions, and the cache file follows its outcome.
#include <mutex>

#include "common/auth/request.h"
#include "common/response/response.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/session/binding.h"
#include "modules/agent/session/session.h"
#include "platform/core/keyed_locks.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

using orv::contract::Access;
using identity::User;
using model::Session;

// A binding moves between sessions of one user: one move at a time per user (a service of the
// module context).
struct BindingLocks : KeyedLocks<int64_t> {};

// The type is trimmed first, so " ai " passes, and a session with no stored type counts as an AI
// session. The comparison is case sensitive.
bool IsOrdinaryAI(const Session& s) {
  std::string type = str::Trim(s.session_type);
  return type.empty() || type == "ai";
}

Result<Json> Info(const Module& m, http::Request& r, const User& user) {
  auto s = OwnedSession(m, r, user);
  if (!s) return Fail(s.error());
  return ChannelBindingInfo(m.ctx, *s);
}

// Takes either the database or an open transaction, so the same lookup serves the checks before a
// move, those inside it and the re-read afterwards. A session of another user gives the same
// NotFound as an absent one, with the caller's text saying which side was missing.
Result<Session> FindUserSession(db::Executor& ex, const std::string& session_id, int64_t user_id,
                                const char* missing) {
  auto s = db::Query(ex, model::SessionModel())
               .Where("session_id = ? AND user_id = ?", {db::V(session_id), db::V(user_id)})
               .Take();
  if (!s) return Fail(s.error());
  if (!*s) return Fail(response::NotFound(missing));
  return std::move(**s);
}

// Another session of the user (neither source nor target) holding the same binding.
Result<> CheckNoOtherHolder(db::Tx& tx, const Session& source, const std::string& target_id, const Json& config) {
  // A binding is spread over several configuration keys, so the user's other sessions are loaded
  // and compared in code. Source and target are left out: the source holds this binding by
  // definition, and the target is checked by the caller.
  auto others = db::Query(tx, model::SessionModel())
                    .Where("user_id = ? AND session_id NOT IN (?, ?)",
                           {db::V(source.user_id), db::V(source.session_id), db::V(target_id)})
                    .All();
  if (!others) return Fail(others.error());
  for (const auto& o : *others)
    if (SameChannelBinding(config, o.Config())) return Fail(response::BadRequest("该渠道会话已绑定到其他会话"));
  return {};
}

// The binding's keys: taken from the source's configuration, set on the target's.
Json TakeBindingKeys(Json& source_config, const std::string& platform) {
  Json moved = Json::object();
  for (auto it = source_config.begin(); it != source_config.end(); ++it)
    if (IsChannelBindingKey(it.key(), platform)) moved[it.key()] = it.value();
  // Erasing waits for a second loop over the copy, because erasing from source_config while
  // iterating it would invalidate the iterator.
  for (auto it = moved.begin(); it != moved.end(); ++it) source_config.erase(it.key());
  return moved;
}

// The database part of a move, all in one transaction.
Result<> MoveBindingRows(db::Database& db, const Session& loaded, const Json& loaded_config,
                         const std::string& target_id, const std::string& platform) {
  // The lookups and checks use tx like the two updates, so the decision and the writes belong to
  // one transaction. The conditions MoveBinding checked earlier are tested again here, since the
  // rows may have changed in between.
  return db.ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto source = FindUserSession(tx, loaded.session_id, loaded.user_id, "源会话不存在");
    if (!source) return Fail(source.error());
    auto target = FindUserSession(tx, target_id, source->user_id, "目标会话不存在");
    if (!target) return Fail(target.error());
    if (!IsOrdinaryAI(*target)) return Fail(response::BadRequest("目标必须是普通 AI 会话"));
    const Json source_config = source->Config();
    // loaded_config was read before the lock was taken. A source that has since been bound to
    // another chat, or lost its binding, no longer matches and the move is refused.
    if (!SameChannelBinding(loaded_config, source_config)) {
      return Fail(response::BadRequest("渠道绑定已发生变化，请刷新后重试"));
    }
    if (ActiveChannelBinding(target->Config()).Active()) {
      return Fail(response::BadRequest("目标会话已经绑定其他渠道会话"));
    }
    if (auto ok = CheckNoOtherHolder(tx, *source, target_id, source_config); !ok) return ok;
    // Filled by the first update and read by the second, so the source must be updated before the
    // target.
    Json moved;
    auto from = db::UpdateJSONColumn(tx, "agent_sessions", "config_json", source->id, [&](Json& config) -> Result<> {
      moved = TakeBindingKeys(config, platform);
      return {};
    });
    if (!from) return Fail(from.error());
    auto to = db::UpdateJSONColumn(tx, "agent_sessions", "config_json", target->id, [&](Json& config) -> Result<> {
      // Keys of the target outside the moved set stay as they are; a leftover key with the same
      // name is overwritten.
      for (auto it = moved.begin(); it != moved.end(); ++it) config[it.key()] = it.value();
      return {};
    });
    if (!to) return Fail(to.error());
    return {};
  });
}

Result<Json> MoveBinding(const Module& m, const Session& source, const std::string& target_id) {
  // Held until the function returns, so the cache file steps, the transaction and the re-read of
  // both sessions all finish before the same user's next move starts.
  auto hold = m.ctx.Service<BindingLocks>().Lock(source.user_id);
  const Json config = source.Config();
  ChannelBinding b = ActiveChannelBinding(config);
  if (!b.Active()) return Fail(response::BadRequest("当前会话没有渠道绑定"));
  if (!IsOrdinaryAI(source)) return Fail(response::BadRequest("仅普通 AI 会话支持迁移渠道绑定"));
  // The channel must still exist, belong to the same user and be of the binding's platform. A
  // failed query gets the same answer as a missing channel.
  auto channel = db::Query(*m.ctx.db, model::ChannelModel())
                     .Where("id = ? AND user_id = ? AND channel_type = ?",
                            {db::V(b.channel_id), db::V(source.user_id), db::V(b.platform)})
                     .Take();
  if (!channel || !*channel) {
    return Fail(response::BadRequest(ChannelPlatformName(b.platform) + "渠道已不存在，无法迁移"));
  }
  // The target's cache file is written below: only for a target of the caller's own.
  auto target = FindUserSession(*m.ctx.db, target_id, source.user_id, "目标会话不存在");
  if (!target) return Fail(target.error());
  if (!IsOrdinaryAI(*target)) return Fail(response::BadRequest("目标必须是普通 AI 会话"));

  // Stays empty for platforms other than feishu and when Prepare finds nothing to move; then only
  // the rows change.
  std::optional<FeishuAuthorizationMove> cache;
  if (b.platform == "feishu") {
    // A channel configuration that does not parse, or is not an object, yields an empty app id,
    // for which Prepare has nothing to move.
    Json channel_config = json::Parse((*channel)->config_json).value_or(Json::object());
    std::string app_id = channel_config.is_object() ? json::GetString(channel_config, "app_id") : "";
    auto prepared = FeishuAuthorizationMove::Prepare(app_id, source.session_id, target_id);
    if (!prepared) return Fail(response::BadRequest("迁移飞书授权失败: " + prepared.error().message));
    cache = std::move(*prepared);
    if (cache) {
      // The file is outside the database transaction, so it is changed first, while it can still
      // be undone: a refused row move rolls it back, and Commit waits until the rows have moved.
      if (auto applied = cache->Apply(); !applied) {
        return Fail(response::BadRequest("迁移飞书授权失败: " + applied.error().message));
      }
    }
  }

  if (auto moved = MoveBindingRows(*m.ctx.db, source, config, target_id, b.platform); !moved) {
    if (cache) cache->Rollback();
    return Fail(moved.error());
  }
  if (cache) cache->Commit();

  // source and target still hold the configurations from before the move, so both are read again
  // for the answer. The move is already committed here: an error from this point on reports a
  // failed read and undoes nothing.
  auto new_source = FindUserSession(*m.ctx.db, source.session_id, source.user_id, "源会话不存在");
  if (!new_source) return Fail(new_source.error());
  auto new_target = FindUserSession(*m.ctx.db, target_id, source.user_id, "目标会话不存在");
  if (!new_target) return Fail(new_target.error());
  auto info = ChannelBindingInfo(m.ctx, *new_target);
  if (!info) return Fail(info.error());
  Json j = Json::object();
  j["success"] = true;
  j["source"] = SessionResponse(*new_source);
  j["target"] = SessionResponse(*new_target);
  j["binding"] = std::move(*info);
  return j;
}

Result<Json> Transfer(const Module& m, http::Request& r, const User& user) {
  auto s = OwnedSession(m, r, user);
  if (!s) return Fail(s.error());
  auto body = auth::ParseBody(r);
  if (!body || !body->is_object()) return Fail(response::BadRequest("请求参数无效"));
  auto given = body->find("target_session_id");
  // A value of another type, such as 5, is a malformed request. A missing or null id passes on as
  // an empty string and gets the "choose another session" answer below.
  if (given != body->end() && !given->is_string() && !given->is_null()) {
    return Fail(response::BadRequest("请求参数无效"));
  }
  std::string target_id = given != body->end() && given->is_string() ? str::Trim(given->get<std::string>()) : "";
  // The id is compared after trimming, so the source's own id with blanks around it is refused
  // too.
  if (target_id.empty() || target_id == s->session_id) return Fail(response::BadRequest("请选择另一个目标会话"));
  return MoveBinding(m, *s, target_id);
}

}  // namespace

void MountChannelBinding(orv::contract::Group& g, const Module& m) {
  // Adapts a function taking (module, request, user) to the route handler's signature. Each
  // handler keeps its own copy of m, so none refers to this function's parameter after mounting
  // ends.
  auto bind = [m](auto fn) {
    return [m, fn](const orv::contract::ModuleContext&, http::Request& r, const User& u) { return fn(m, r, u); };
  };
  g.Get("/sessions/{session_id}/channel-binding", Access::kSignedIn, bind(Info))
      .Does("ChannelBinding", "The IM chat a session answers, and the sessions that may take it over")
      .Answers<BindingInfo>();
  g.Post("/sessions/{session_id}/channel-binding/transfer", Access::kSignedIn, bind(Transfer))
      .Does("TransferChannelBinding", "Moves a session's IM chat to another session of the caller")
      .Takes<TransferBody>()
      .RefusesBodyWith("请求参数无效")
      .Answers<TransferAnswer>();
}

}  // namespace orv::agent::session
