// Session records: create, show, change and delete one session.
#include <cmath>

#include "common/auth/request.h"
#include "common/record/answers.h"
#include "common/response/response.h"
#include "modules/agent/kit/registry.h"
#include "modules/agent/kit/run_slots.h"
#include "modules/agent/model/role.h"
#include "modules/agent/profiles/profiles.h"
#include "modules/agent/model/session_removal.h"
#include "modules/agent/role/role.h"
#include "modules/agent/session/api_types.h"
#include "modules/agent/session/records_body.h"
#include "modules/agent/session/records_config.h"
#include "modules/agent/session/relay_reader.h"
#include "modules/agent/session/session.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/json/set_members.h"
#include "modules/agent/session/api_types.h"

namespace orv::agent::session {

namespace {

using orv::contract::Access;
using identity::User;
using model::Session;

std::optional<model::Role> FindRole(db::Executor& ex, const std::string& role_id) {
  auto role = db::Query(ex, model::RoleModel()).Where("\"role_id\" = ?", {db::V(role_id)}).Take();
  if (!role || !*role) return std::nullopt;
  return std::move(**role);
}

// A session may name a role the user may use, or one that does not exist (kept as given, like
// any other text); another user's private role never: its prompt would reach this user's model.
Result<> CheckRoleAllowed(db::Executor& ex, int64_t user_id, const std::string& role_id) {
  if (role_id.empty()) return {};
  auto role = FindRole(ex, role_id);
  if (!role || role::CanUseRole(*role, user_id)) return {};
  return Fail(response::Forbidden("无权使用此角色"));
}

// Copies the role's face into the session and fills what the request left open.
void ApplyRole(Session& s, Json& config, const model::Role& role) {
  s.role_name = role.name;
  s.role_avatar_url = role.avatar_url;
  s.role_color = role.color;
  const Json own = config.contains("enabled_skills") ? config["enabled_skills"] : Json();
  config["enabled_skills"] = MergeEnabledSkills({SkillNames(own), SkillNamesFromText(role.enabled_skills_json)});
  if (s.runtime.empty()) s.runtime = role.runtime;
  if (s.system_prompt.empty()) s.system_prompt = role.prompt;
}

// A runtime the body names is one that exists: the built-in one (also by an empty name) or an
// external agent's, available in this mode or not. Any other name would fail every later turn.
Result<> CheckRuntimeName(const Json& body) {
  auto name = BodyText(body, "runtime");
  if (!name || name->empty() || *name == kit::kBuiltinName || acp::FindProfile(*name)) return Ok();
  return Fail(response::BadRequest("未知的 Agent Runtime: " + *name));
}

Result<Json> Create(const Module& m, http::Request& r, const User& user) {
  auto decoded = auth::DecodeJSONBody(r, auth::AbsentBody::kEmptyObject);
  if (!decoded) return Fail(decoded.error());
  Json body = std::move(*decoded);
  if (auto known = CheckRuntimeName(body); !known) return Fail(known.error());
  // Keys that only the system writes (group, flow, LAN and channel links) are not the
  // client's to set, on create as on update.
  Json config = BuildInitialConfig(m.ctx, TakeClientConfig(body));

  Session s;
  s.session_id = crypto::RandomUUID();
  s.user_id = user.id;
  auto type = BodyText(body, "type");
  s.session_type = type && !type->empty() ? *type : "ai";
  s.role_id = BodyText(body, "role_id").value_or("");
  s.runtime = BodyText(body, "runtime").value_or("");
  s.system_prompt = BodyText(body, "system_prompt").value_or("");
  if (auto allowed = CheckRoleAllowed(*m.ctx.db, user.id, s.role_id); !allowed) return Fail(allowed.error());
  if (!s.role_id.empty()) {
    if (auto role = FindRole(*m.ctx.db, s.role_id)) ApplyRole(s, config, *role);
  }
  s.name = BodyText(body, "name").value_or("新会话");
  s.max_turns = ClientMaxTurns(body).value_or(model::kDefaultMaxTurns);
  if (s.runtime.empty()) s.runtime = model::kDefaultRuntime;
  s.config_json = json::Dump(config);
  s.last_activity = Time::Now();
  if (auto ok = model::InsertSession(*m.ctx.db, s); !ok) return Fail(ok.error());
  return SessionResponse(s, std::move(config));
}

Result<Json> Detail(const Module& m, http::Request& r, const User& user) {
  auto s = OwnedSession(m, r, user);
  if (!s) return Fail(s.error());
  return SessionResponse(*s);
}

void ApplyTexts(Session& s, const Json& body) {
  if (auto v = BodyText(body, "name")) s.name = *v;
  if (auto v = BodyText(body, "runtime")) s.runtime = *v;
  if (body.contains("system_prompt")) s.system_prompt = BodyText(body, "system_prompt").value_or("");
  if (body.contains("role_id")) s.role_id = BodyText(body, "role_id").value_or("");
  if (auto turns = ClientMaxTurns(body)) s.max_turns = *turns;
}

void ApplyFlags(Session& s, const Json& body, const Time& now) {
  if (auto pin = body.find("is_pinned"); pin != body.end() && pin->is_boolean()) {
    const bool pinned = pin->get<bool>();
    if (!pinned) s.pinned_at.reset();
    else if (!s.is_pinned) s.pinned_at = now;
    s.is_pinned = pinned;
  }
  if (auto primary = body.find("is_primary"); primary != body.end() && primary->is_boolean()) {
    s.is_primary = primary->get<bool>();
  }
}

// Merges the client's keys into the stored configuration, the system-only keys left out; the
// merged configuration when there was one to merge.
std::optional<Json> MergeConfig(Session& s, Json& body) {
  auto given = body.find("config");
  if (given == body.end() || !given->is_object()) return std::nullopt;
  Json config = s.Config();
  json::SetMembers(config, TakeClientConfig(body));
  s.config_json = json::Dump(config);
  return config;
}

bool IsPureFlagChange(const Json& body) {
  return body.size() == 1 && (body.contains("is_pinned") || body.contains("is_primary"));
}

struct Updated {
  Session session;
  std::optional<Json> config;  // the stored configuration, when the body changed it
};

// Reads the row, applies the body and writes it back in one immediate transaction, so a
// concurrent writer of the configuration (or of the primary flags) is never overwritten with
// an older copy.
Result<Updated> ApplyUpdate(db::Database& db, int64_t id, Json body) {
  Updated out;
  auto done = db.ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto s = db::Modify<Session>(tx, model::SessionModel(), "\"id\" = ?", {db::V(id)}, [&](Session& rec) -> Result<> {
      const Time now = Time::Now();
      ApplyTexts(rec, body);
      if (body.contains("role_id")) {
        if (auto allowed = CheckRoleAllowed(tx, rec.user_id, rec.role_id); !allowed) return Fail(allowed.error());
      }
      ApplyFlags(rec, body, now);
      out.config = MergeConfig(rec, body);
      if (!IsPureFlagChange(body)) rec.last_activity = now;
      if (body.contains("is_primary") && rec.is_primary) {
        auto cleared = db::UpdateWhere(tx, model::SessionModel(), {{"is_primary", db::V(false)}},
                                       "\"user_id\" = ? AND \"session_id\" <> ? AND \"is_primary\" = ?",
                                       {db::V(rec.user_id), db::V(rec.session_id), db::V(true)});
        if (!cleared) return Fail(cleared.error());
      }
      return {};
    });
    if (!s) return Fail(s.error());
    out.session = std::move(*s);
    return {};
  });
  // A session deleted meanwhile stays deleted.
  if (!done && db::IsRowMissing(done.error())) return Fail(response::NotFound("会话不存在"));
  if (!done) return Fail(done.error());
  return out;
}

Result<Json> Update(const Module& m, http::Request& r, const User& user) {
  auto s = OwnedSession(m, r, user);
  if (!s) return Fail(s.error());
  auto body = auth::DecodeJSONBody(r, auth::AbsentBody::kEmptyObject);
  if (!body) return Fail(body.error());
  if (auto known = CheckRuntimeName(*body); !known) return Fail(known.error());
  auto updated = ApplyUpdate(*m.ctx.db, s->id, std::move(*body));
  if (!updated) return Fail(updated.error());
  if (updated->config) return SessionResponse(updated->session, std::move(*updated->config));
  return SessionResponse(updated->session);
}

// Stops the session's relay stream reader before its rows go.
void StopMessagePushReader(const Module& m, const std::string& session_id) {
  if (m.readers) m.readers->Stop(session_id);
}

// How long a delete waits for the session's runs to end once it has ended them.
constexpr std::chrono::seconds kRunEndWait{5};
constexpr const char* kDeleteWhileStopping = "会话的任务仍在停止中，请稍后再删除";

Result<Json> Delete(const Module& m, http::Request& r, const User& user) {
  auto s = OwnedSession(m, r, user);
  if (!s) return Fail(s.error());
  const Json config = s->Config();
  if (auto lan = config.find("lan_enabled"); lan != config.end() && lan->is_boolean() && lan->get<bool>()) {
    return Fail(response::BadRequest("局域网会话请使用局域网删除接口"));
  }
  // The session's runs end first (a wait for an answer as refused) and the slot is held alone
  // while the rows go, so no turn writes into the session as it is deleted or after.
  auto slot = m.ctx.Service<kit::SessionRunSlots>().EndRunsAndHold(s->session_id, kRunEndWait);
  if (!slot) return Fail(response::HTTPError(409, kDeleteWhileStopping));
  StopMessagePushReader(m, s->session_id);
  // Its messages, stored events, push configuration and scheduled tasks (which would otherwise
  // keep firing at a session that no longer exists) go with it. The workspace folder stays: it
  // holds the user's files.
  if (auto ok = model::RemoveSessionInSteps(*m.ctx.db, s->id, s->session_id); !ok) return Fail(ok.error());
  m.ctx.Service<kit::RuntimeRegistry>().CloseSession(s->session_id);  // its external agent, if any
  return Json{{"success", true}};
}

}  // namespace

void MountRecords(orv::contract::Group& g, const Module& m) {
  auto bind = [m](auto fn) {
    return [m, fn](const orv::contract::ModuleContext&, http::Request& r, const User& u) { return fn(m, r, u); };
  };
  AnswersSession(g.Post("/sessions", Access::kSignedIn, bind(Create))
      .Does("Create", "Creates a session of the caller")
      ).Takes<SessionBody>().TakesEmptyBody();
  AnswersSession(g.Get("/sessions/{session_id}", Access::kSignedIn, bind(Detail))
      .Does("Detail", "One session of the caller, with its config")
      );
  AnswersSession(g.Put("/sessions/{session_id}", Access::kSignedIn, bind(Update))
      .Does("Update", "Changes a session: name, prompt, role, runtime, pins, config keys")
      ).Takes<SessionUpdateBody>().TakesEmptyBody();
  g.Delete("/sessions/{session_id}", Access::kSignedIn, bind(Delete))
      .Does("Delete", "Deletes a session with its messages and workspace; its run ends first")
      .Answers<record::Success>()
      .Fails(409, "The session's run did not end in time, or its messages are being cleared");
}

}  // namespace orv::agent::session
