// Group chats: creating a group of AI roles and replacing its members.
#include <array>
#include <map>
#include <set>

#include "common/auth/request.h"
#include "common/response/response.h"
#include "modules/agent/role/role.h"
#include "modules/agent/session/content.h"
#include "modules/agent/session/records_body.h"
#include "modules/agent/session/records_config.h"
#include "modules/agent/session/stream_runtime.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

using ::orv::contract::Access;
using identity::User;

// Maps in the group's configuration that are keyed by role id. ReplaceMembers clears a departed
// member from each of them; a new map of this kind belongs here too, or a member who is added
// again would meet its old entry.
constexpr std::array<std::string_view, 3> kMemberKeys = {"flow_sessions", "group_flow_states", "group_read_cursors"};

// The checked form of a member list, used both for creating a group and for replacing its members,
// so that both store the same shape.
struct ResolvedMembers {
  Json participants = Json::array();
  std::vector<std::string> skills;  // sorted, each once
};

// The requested roles in order of first request; each must be active and one the user may use.
Result<ResolvedMembers> ResolveGroupParticipants(db::Executor& ex, int64_t user_id, const std::vector<std::string>& ids) {
  ResolvedMembers out;
  std::set<std::string> seen, skills;
  for (const auto& raw : ids) {
    const std::string id = str::Trim(raw);
    // Ids are trimmed before comparison, so "r1" and " r1 " make one member. Blank ids are skipped
    // without an error.
    if (id.empty() || !seen.insert(id).second) continue;
    auto role = role::FindUsableRole(ex, user_id, id);
    // One unusable role refuses the whole list, so callers write either all requested members or
    // none.
    if (!role || !*role || !(*role)->is_active) return Fail(response::NotFound("角色不存在或不可用: " + id));
    const model::Role& r = **role;
    // The entry copies the role's fields as they are now. For a run, GroupTurn loads the role
    // again and uses the participant entry mainly to find it.
    out.participants.push_back(Json{{"role_id", r.role_id},
                                    {"name", r.name},
                                    {"runtime", str::Trim(r.runtime).empty() ? std::string("zede") : r.runtime},
                                    {"avatar_url", r.avatar_url},
                                    {"color", r.color},
                                    {"mention_key", r.name},
                                    {"enabled", true}});
    for (auto& skill : SkillNamesFromText(r.enabled_skills_json)) skills.insert(std::move(skill));
  }
  // Also catches a list made up of blank ids, and the empty list that MemberIDs returns when
  // "role_ids" is absent.
  if (out.participants.empty()) return Fail(response::BadRequest("群聊至少需要一个 AI 成员"));
  out.skills.assign(skills.begin(), skills.end());
  return out;
}

// Starting from an array keeps a group without skills at [] rather than null.
Json SkillsJson(const std::vector<std::string>& skills) {
  Json out = Json::array();
  for (const auto& s : skills) out.push_back(s);
  return out;
}

Result<Json> CreateGroup(const Module& m, http::Request& r, const User& user) {
  // An absent body is read as an empty object, so it is answered with the missing-roles message
  // below.
  auto decoded = auth::DecodeJSONBody(r, auth::AbsentBody::kEmptyObject);
  if (!decoded) return Fail(decoded.error());
  Json& body = *decoded;
  const std::vector<std::string> ids = StringSlice(body.contains("role_ids") ? body["role_ids"] : Json());
  if (ids.empty()) return Fail(response::BadRequest("请选择至少一个 AI 角色"));
  auto members = ResolveGroupParticipants(*m.ctx.db, user.id, ids);
  if (!members) return Fail(members.error());

  // The client's own keys survive, except the links only the system writes.
  Json config = BuildInitialConfig(m.ctx, TakeClientConfig(body));
  // Members and skills are set after the client's configuration is taken over, so the checked
  // values replace any the client sent under these keys.
  config["group_participants"] = members->participants;
  config["enabled_skills"] = SkillsJson(members->skills);
  // The body's "avatar_url" wins, then a text already in the client's configuration, then an empty
  // text.
  if (auto avatar = BodyText(body, "avatar_url")) config["group_avatar_url"] = *avatar;
  else if (!json::HasString(config, "group_avatar_url")) config["group_avatar_url"] = "";
  // These defaults repeat the fallbacks in GroupMaxHandoffs and GroupUnreadContextLimit and should
  // stay equal to them. A client's own number is stored unclamped; the bounds apply when it is
  // read.
  if (!config.contains("group_max_handoffs")) config["group_max_handoffs"] = 6;
  if (!config.contains("group_unread_context_max_messages")) config["group_unread_context_max_messages"] = 1000;
  if (!config.contains("flow_sessions")) config["flow_sessions"] = Json::object();

  model::Session s;
  s.session_id = crypto::RandomUUID();
  s.user_id = user.id;
  s.session_type = "group";
  // The group record carries the default runtime, but replies come from the members' flow
  // sessions, each run through its own session's runtime.
  s.runtime = model::kDefaultRuntime;
  s.name = BodyText(body, "name").value_or("AI 群聊");
  s.system_prompt = "AI 群聊会话";
  // This limit also reaches the members: PrepareFlow copies it into each flow session before a
  // run.
  s.max_turns = ClientMaxTurns(body).value_or(model::kDefaultMaxTurns);
  s.config_json = json::Dump(config);
  s.last_activity = Time::Now();
  if (auto ok = model::InsertSession(*m.ctx.db, s); !ok) return Fail(ok.error());
  return SessionResponse(s);
}

// {"role_ids": [texts]}: anything else is a malformed request.
Result<std::vector<std::string>> MemberIDs(const http::Request& r) {
  auto body = auth::ParseBody(r);
  const Error malformed = response::BadRequest("请求参数格式错误");
  if (!body || !body->is_object()) return Fail(malformed);
  std::vector<std::string> ids;
  auto list = body->find("role_ids");
  // An absent or null list is well formed here and comes back empty; ResolveGroupParticipants then
  // refuses it with its own message.
  if (list == body->end() || list->is_null()) return ids;
  if (!list->is_array()) return Fail(malformed);
  for (const auto& item : *list) {
    // A single item that is not text rejects the whole request instead of being dropped.
    if (!item.is_string()) return Fail(malformed);
    ids.push_back(item.get<std::string>());
  }
  return ids;
}

// Role ids of the members that are not among the kept ones, with their flow session ids.
std::map<std::string, std::string> DepartedFlows(const Json& config, const std::set<std::string>& kept) {
  std::map<std::string, std::string> departed;
  auto flows = config.find("flow_sessions");
  for (const auto& p : GroupParticipantsFromConfig(config)) {
    const std::string role_id = json::GetString(p, "role_id");
    if (kept.contains(role_id)) continue;
    std::string flow;
    if (flows != config.end() && flows->is_object()) flow = json::GetString(*flows, role_id);
    // A member that has no flow session yet is listed with an empty id: there is nothing to
    // interrupt or delete, but its other entries still have to be erased.
    departed[role_id] = flow;
  }
  return departed;
}

void InterruptFlows(const Module& m, const model::Session& group, const std::map<std::string, std::string>& departed) {
  for (const auto& [role_id, flow_id] : departed) {
    if (flow_id.empty()) continue;
    auto flow = db::Query(*m.ctx.db, model::SessionModel())
                    .Where("session_id = ? AND user_id = ?", {db::V(flow_id), db::V(group.user_id)})
                    .Take();
    // The result of the interrupt is ignored, so a run that cannot be stopped does not block the
    // change of members. A flow session that is not found for the group's owner is passed over.
    if (flow && *flow) (void)SessionRuntime(m, **flow)->Interrupt(flow_id);
  }
}

// The new members and, in the same transaction, the departed members' flow sessions with
// their messages and stored events. The departed are taken from the configuration as it is
// at the write, so a flow session made meanwhile goes too.
Result<std::map<std::string, std::string>> ReplaceMembers(db::Database& db, const model::Session& group,
                                                          const ResolvedMembers& members,
                                                          const std::set<std::string>& kept) {
  std::map<std::string, std::string> departed;
  auto done = db.ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto written = model::UpdateSessionConfig(tx, group.id, [&](Json& config) -> Result<> {
      // Filled while the configuration is being updated and used by the deletes below, so both
      // work from the same list.
      departed = DepartedFlows(config, kept);
      for (auto key : kMemberKeys) {
        Json& entries = config[std::string(key)];
        // Missing maps are created here as well, so after a change of members all three exist as
        // objects.
        if (!entries.is_object()) entries = Json::object();
        for (const auto& [role_id, flow] : departed) entries.erase(role_id);
      }
      config["group_participants"] = members.participants;
      config["enabled_skills"] = SkillsJson(members.skills);
      return {};
    });
    if (!written) return Fail(written.error());
    for (const auto& [role_id, flow_id] : departed) {
      if (flow_id.empty()) continue;
      const db::Args id = {db::V(flow_id)};
      // Messages and events refer to the flow by its session id and are deleted before the session
      // row. Any delete that fails ends the transaction body with its error.
      if (auto n = db::DeleteWhere(tx, model::MessageModel(), "session_id = ?", id); !n) return Fail(n.error());
      if (auto n = db::DeleteWhere(tx, model::EventModel(), "session_id = ?", id); !n) return Fail(n.error());
      // The type and owner conditions limit this delete to a flow session of the group's own user.
      auto n = db::DeleteWhere(tx, model::SessionModel(), "session_id = ? AND user_id = ? AND session_type = ?",
                               {db::V(flow_id), db::V(group.user_id), db::V("flow")});
      if (!n) return Fail(n.error());
    }
    auto touched = db::UpdateById(tx, model::SessionModel(), group.id, {{"last_activity", db::V(Time::Now().DBText())}});
    if (!touched) return Fail(touched.error());
    return {};
  });
  if (!done) return Fail(done.error());
  return departed;
}

// All checks come before the first effect: a wrong session type, a malformed list or an unusable
// role returns before any run is interrupted or row changed.
Result<Json> UpdateGroupMembers(const Module& m, http::Request& r, const User& user) {
  auto group = OwnedSession(m, r, user);
  if (!group) return Fail(group.error());
  if (group->session_type != "group") return Fail(response::BadRequest("仅群聊会话支持成员管理"));
  auto ids = MemberIDs(r);
  if (!ids) return Fail(ids.error());
  auto members = ResolveGroupParticipants(*m.ctx.db, user.id, *ids);
  if (!members) return Fail(members.error());
  // Built from the resolved members rather than the raw ids, so a request for " r1 " keeps the
  // flow session of r1.
  std::set<std::string> kept;
  for (const auto& p : members->participants) kept.insert(p["role_id"].get<std::string>());

  // Runs of departing members stop before their sessions go.
  InterruptFlows(m, *group, DepartedFlows(group->Config(), kept));
  // The departed are worked out again inside the transaction; the list used for the interrupts
  // came from the record read earlier.
  auto departed = ReplaceMembers(*m.ctx.db, *group, *members, kept);
  if (!departed) return Fail(departed.error());
  // The group in hand still holds the configuration from before the change, so the answer is built
  // from a fresh read.
  auto fresh = db::FindById(*m.ctx.db, model::SessionModel(), group->id);
  if (!fresh) return Fail(fresh.error());
  return SessionResponse(*fresh);
}

}  // namespace

// Creating accepts an empty body and leaves the refusal to CreateGroup. For the member route, the
// declared refusal text is the one MemberIDs returns, and the two should stay the same.
void MountGroup(::orv::contract::Group& g, const Module& m) {
  AnswersSession(g.Post("/sessions/group", Access::kSignedIn, On(m, CreateGroup))
      .Does("CreateGroup", "Creates a group chat of roles")
      ).Takes<GroupBody>().TakesEmptyBody().Fails(404, "A member role that does not exist or is not active");
  AnswersSession(g.Put("/sessions/{session_id}/members", Access::kSignedIn, On(m, UpdateGroupMembers))
      .Does("UpdateGroupMembers", "Replaces a group chat's member roles")
      )
      .Takes<MembersBody>()
      .RefusesBodyWith("请求参数格式错误");
}

}  // namespace orv::agent::session
