// Flow sessions and the four flow routes: the flow task list of a group, one member's flow
// history, a direct message to one member and the flow state stream.
#include "modules/agent/session/flow_session.h"

#include <array>
#include <algorithm>

#include "common/auth/request.h"
#include "common/response/response.h"
#include "modules/agent/role/role.h"
#include "modules/agent/session/content.h"
#include "modules/agent/session/group_context.h"
#include "modules/agent/session/group_workspace.h"
#include "modules/agent/kit/run_slots.h"
#include "modules/agent/model/counters.h"
#include "modules/agent/session/records_body.h"
#include "modules/agent/session/records_config.h"
#include "modules/agent/session/stream_runtime.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"
#include "platform/db/scope.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

using ::orv::contract::Access;
using ::orv::contract::ModuleContext;
using identity::User;

// The keys a flow session takes from its group: the model choice and the skills. Links,
// cursors, flow lists and LAN keys stay the group's.
constexpr std::array<std::string_view, 9> kInheritedKeys = {
    "model_source",     "model_config_id",   "model_name",       "model_id",       "thinking_enabled",
    "thinking_effort",  "reasoning_effort",  "thinking_budget_tokens", "enabled_skills"};

// Builds the config of a new flow session: the inherited keys the group really has go through
// BuildInitialConfig, then the links back to the group and role are laid over the result. The
// participants stored here are those of the caller's copy of the group; GetOrCreateFlowSession
// replaces them with the list read inside its transaction.
Json FlowConfig(const ModuleContext& ctx, const model::Session& group, const Json& group_config,
                const model::Role& role) {
  Json wanted = Json::object();
  for (auto key : kInheritedKeys)
    if (auto it = group_config.find(key); it != group_config.end()) wanted[std::string(key)] = *it;
  Json config = BuildInitialConfig(ctx, wanted);
  // Without a mode from the group, whatever BuildInitialConfig chose stays in place.
  if (auto mode = FlowPermissionMode(group_config, false)) config["permission_mode"] = *mode;
  config["parent_group_session_id"] = group.session_id;
  config["flow_role_id"] = role.role_id;
  config["group_role_id"] = role.role_id;
  config["role_name"] = role.name;
  auto participants = group_config.find("group_participants");
  config["group_participants"] = participants != group_config.end() ? *participants : Json(nullptr);
  return config;
}

// Only fills the object; the caller inserts it and records its id in the group. User and turn
// limit come from the group, runtime, prompt and face from the role. A group "Team" with the role
// "Writer" gives the name "Team / Writer".
model::Session NewFlowSession(const model::Session& group, const Json& config, const model::Role& role) {
  model::Session s;
  s.session_id = crypto::RandomUUID();
  s.user_id = group.user_id;
  s.session_type = "flow";
  s.runtime = RoleRuntime(role);
  s.name = group.name + " / " + role.name;
  s.system_prompt = BuildFlowRolePrompt(role);
  s.max_turns = group.max_turns;
  s.config_json = json::Dump(config);
  s.role_id = role.role_id;
  s.role_name = role.name;
  s.role_avatar_url = role.avatar_url;
  s.role_color = role.color;
  s.last_activity = Time::Now();
  return s;
}

// The group's config maps role ids to flow session ids under "flow_sessions". The result is empty
// when the map is absent or not an object, which FindFlowSession takes as not found.
std::string FlowSessionIDOf(const Json& config, const std::string& role_id) {
  auto flows = config.find("flow_sessions");
  if (flows == config.end() || !flows->is_object()) return {};
  return json::GetString(*flows, role_id);
}

// The group's flow session with this id: the group's user's, of type "flow".
std::optional<model::Session> FindFlowSession(db::Executor& ex, const model::Session& group, const std::string& id) {
  if (id.empty()) return std::nullopt;
  // The id comes from the group's config and may be out of date, so user and type are checked
  // along with it. An id that names a deleted session, another user's or one that is not a flow
  // counts as missing, and so does a failed query; GetOrCreateFlowSession then goes on to its
  // creating path.
  auto found = db::Query(ex, model::SessionModel())
                   .Where("session_id = ? AND user_id = ? AND session_type = ?",
                          {db::V(id), db::V(group.user_id), db::V("flow")})
                   .Take();
  if (!found || !*found) return std::nullopt;
  return std::move(**found);
}

// The workspace hook is optional, and its result is dropped on purpose: a flow session is handed
// out even when the folder access could not be synced.
void SyncAccess(const ModuleContext& ctx, const model::Session& flow, const model::Session& group) {
  auto sync = ctx.Service<GroupWorkspaceSlot>().Get().sync_access;
  if (sync) (void)sync(flow.session_id, group.session_id);
}

// A found flow session follows its role's runtime and keeps its access to the group's folders.
model::Session Reconcile(const ModuleContext& ctx, model::Session flow, const model::Session& group,
                         const model::Role& role) {
  const std::string wanted = RoleRuntime(role);
  // This runs on every lookup of an existing flow session, so the row is written only when the
  // runtime differs. The returned copy carries the wanted runtime even if that write fails.
  if (flow.runtime != wanted) {
    (void)db::UpdateById(*ctx.db, model::SessionModel(), flow.id, {{"runtime", db::V(wanted)}});
    flow.runtime = wanted;
  }
  SyncAccess(ctx, flow, group);
  return flow;
}

// ---- routes ----

struct FlowMember {
  Json participant;
  model::Session group;
};

// The common entry check of the three routes that name one member: the session must be the user's
// own, be a group and list the role. When a role is listed twice, the first entry wins. It says
// nothing about whether the role still exists or may be used; UsableMemberRole answers that.
Result<FlowMember> FlowParticipant(const Module& m, const http::Request& r, const User& user) {
  auto group = OwnedSession(m, r, user);
  if (!group) return Fail(group.error());
  if (group->session_type != "group") return Fail(response::BadRequest("仅群聊会话支持心流消息"));
  const std::string role_id = r.Param("role_id");
  for (auto& p : GroupParticipantsFromConfig(group->Config()))
    if (json::GetString(p, "role_id") == role_id) return FlowMember{std::move(p), std::move(*group)};
  return Fail(response::NotFound("群聊成员不存在"));
}

// The member's role when the user may run it: an active role the user may use; a role that
// is gone, inactive or another user's private one answers alike.
Result<model::Role> UsableMemberRole(db::Executor& ex, int64_t user_id, const Json& participant) {
  auto role = role::FindUsableRole(ex, user_id, json::GetString(participant, "role_id"));
  if (!role) return Fail(role.error());
  if (!*role || !(*role)->is_active) return Fail(response::NotFound("AI 角色不存在或无权限"));
  return std::move(**role);
}

Json TextOrNull(const Json& state, std::string_view key) {
  std::string v = json::GetString(state, key);
  return v.empty() ? Json(nullptr) : Json(v);
}

Json ValueOrNull(const Json& object, std::string_view key) {
  auto it = object.is_object() ? object.find(key) : object.end();
  return object.is_object() && it != object.end() ? *it : Json(nullptr);
}

// Merges a normalised participant with the state stored for its role. A member without a state is
// passed as null and still gets a complete item: status "idle", null texts, no artifacts, zero
// turns. The flow key joins both ids, so group "g1" and role "r1" give "g1:r1".
Json FlowTaskItem(const model::Session& group, const Json& p, const std::string& flow_session_id, const Json& state) {
  const std::string role_id = json::GetString(p, "role_id");
  auto artifacts = state.is_object() ? state.find("artifacts") : state.end();
  auto turns = state.is_object() ? state.find("turns") : state.end();
  auto notify = state.is_object() ? state.find("notify_group") : state.end();
  auto background = state.is_object() ? state.find("background_running") : state.end();
  const bool has = state.is_object();
  Json item = Json::object();
  item["flow_key"] = group.session_id + ":" + role_id;
  item["flow_session_id"] = flow_session_id;
  item["role_id"] = role_id;
  item["role_name"] = ValueOrNull(p, "name");
  item["avatar_url"] = ValueOrNull(p, "avatar_url");
  item["color"] = ValueOrNull(p, "color");
  item["status"] = has && json::HasString(state, "status") ? json::GetString(state, "status") : std::string("idle");
  item["title"] = TextOrNull(state, "title");
  item["goal"] = TextOrNull(state, "goal");
  item["summary"] = TextOrNull(state, "summary");
  item["artifacts"] = has && artifacts != state.end() && artifacts->is_array() ? *artifacts : Json::array();
  // Read as a double because the stored number may be a fraction; the cast cuts it, so 3.7 becomes
  // 3.
  item["turns"] = has && turns != state.end() && turns->is_number() ? static_cast<int64_t>(turns->get<double>()) : 0;
  // The two flags have opposite defaults: notify_group is true unless a boolean false is stored,
  // background_running is false unless a boolean true is stored.
  item["notify_group"] = !(has && notify != state.end() && notify->is_boolean() && !notify->get<bool>());
  item["background_running"] = has && background != state.end() && background->is_boolean() && background->get<bool>();
  item["started_at"] = ValueOrNull(state, "started_at");
  item["updated_at"] = ValueOrNull(state, "updated_at");
  return item;
}

// Lists one item for each group member and, although a GET route, creates the flow sessions that
// are still missing. A session that is no group answers an empty list, not an error.
Result<Json> FlowTasks(const Module& m, http::Request& r, const User& user) {
  auto group = OwnedSession(m, r, user);
  if (!group) return Fail(group.error());
  Json items = Json::array();
  if (group->session_type == "group") {
    const Json config = group->Config();
    const Json states = config.contains("group_flow_states") ? config["group_flow_states"] : Json::object();
    for (const auto& p : GroupParticipantsFromConfig(config)) {
      // Each call may refresh the config inside *group, so the next member starts from the newest
      // flow map; `config` and `states` are copies and stay as read at the start. If one flow
      // session cannot be made, its member is still listed, with an empty flow_session_id.
      auto flow = GetOrCreateFlowSession(m.ctx, *group, RoleFromParticipant(p));
      const std::string role_id = json::GetString(p, "role_id");
      const Json state = states.is_object() && states.contains(role_id) ? states[role_id] : Json(nullptr);
      items.push_back(FlowTaskItem(*group, p, flow ? flow->session_id : std::string(), state));
    }
  }
  return Json{{"session_id", group->session_id}, {"items", std::move(items)}};
}

Result<Json> FlowMessages(const Module& m, http::Request& r, const User& user) {
  auto member = FlowParticipant(m, r, user);
  if (!member) return Fail(member.error());
  // Reading the history needs a role the user may run, just as sending does. The check comes
  // before the lookup below, so a refused request creates no flow session.
  if (auto usable = UsableMemberRole(*m.ctx.db, user.id, member->participant); !usable) return Fail(usable.error());
  auto flow = GetOrCreateFlowSession(m.ctx, member->group, RoleFromParticipant(member->participant));
  if (!flow) return Fail(flow.error());
  // Out-of-range values are pulled in, not refused: limit 500 becomes 200, 0 becomes 1, and text
  // that is no number gives 100. A negative offset becomes 0.
  const int64_t limit = std::clamp<int64_t>(QueryInt(r, "limit", 100), 1, 200);
  const int64_t offset = std::max<int64_t>(QueryInt(r, "offset", 0), 0);
  auto& db = *m.ctx.db;
  auto total = model::SessionMessageCount(db, flow->session_id);
  if (!total) return Fail(total.error());
  auto page = db::Query(db, model::MessageModel())
                  .Where("session_id = ?", {db::V(flow->session_id)})
                  .Order("id ASC")  // the order of writing
                  .Offset(offset)
                  .Limit(limit)
                  .All();
  if (!page) return Fail(page.error());
  Json messages = Json::array();
  for (const auto& message : *page) messages.push_back(model::MessageResponse(message));
  // With offset 100, a page of 50 and a total of 180, 150 < 180 means more. An offset beyond the
  // end gives an empty page and false.
  const bool has_more = offset + static_cast<int64_t>(page->size()) < *total;
  return Json{{"session_id", flow->session_id},
              {"parent_session_id", member->group.session_id},
              {"role_id", member->participant["role_id"]},
              {"messages", std::move(messages)},
              {"has_more", has_more},
              {"total", *total}};
}

Json FlowAssistantMeta(const model::Role& role) {
  return Json{{"role_id", role.role_id},
              {"name", role.name},
              {"runtime", RoleRuntime(role)},
              {"avatar_url", role.avatar_url},
              {"color", role.color}};
}

// Everything that can be refused is checked before the event headers are set, because until then
// an error can go out as an ordinary HTTP answer. After that point failures are sent as an "error"
// event followed by "done". New checks belong above SetHeaders.
void FlowMessageStream(const Module& m, http::ResponseWriter& w, http::Request& r, const User& user) {
  auto member = FlowParticipant(m, r, user);
  if (!member) return response::WriteError(w, member.error());
  auto decoded = auth::DecodeJSONBody(r, auth::AbsentBody::kEmptyObject);
  if (!decoded) return response::WriteError(w, decoded.error());
  Json payload = std::move(*decoded);
  // The run does not see the request, so the header's value travels inside the payload. A missing
  // or blank header leaves the payload as sent.
  if (std::string token = str::Trim(r.Header("X-Vantrel-Remote-Authorization")); !token.empty())
    payload["_hybrid_remote_authorization"] = token;

  auto& db = *m.ctx.db;
  auto role = UsableMemberRole(db, user.id, member->participant);
  if (!role) return response::WriteError(w, role.error());
  auto flow = GetOrCreateFlowSession(m.ctx, member->group, *role);
  if (!flow) return response::WriteError(w, flow.error());
  // Rebuilt from the loaded role for each message. A flow session first made by the task list or
  // the history route came from RoleFromParticipant, which carries no prompt. The run uses the
  // in-memory copy, so it gets the present prompt even if the update of the row fails.
  flow->system_prompt = BuildFlowRolePrompt(*role);
  (void)db::UpdateById(db, model::SessionModel(), flow->id, {{"system_prompt", db::V(flow->system_prompt)}});

  SSEStream sse(w, r.ctx);
  sse.SetHeaders();
  const Json meta = FlowAssistantMeta(*role);
  sse.Event(Json{{"type", "assistant_meta"}, {"assistant_meta", meta}});
  auto slot =
      m.ctx.Service<kit::SessionRunSlots>().TryRun(flow->session_id, flow->user_id, nullptr, kit::SignInOf(user));
  // The slot is keyed by the flow session, not the group, so a busy member does not block the
  // others. A second message to the same member is turned away with an error event.
  if (!slot) {
    sse.Event(Json{{"type", "error"}, {"message", kit::kSlotBusy}});
    sse.Event(Json{{"type", "done"}});
    return;
  }
  db::OwnerScope waits(m.ctx.db, slot->RunContext());  // the run's writes outlive the client too
  // Events without an assistant_meta, or with a null one, get this member's; an event that brings
  // its own keeps it. The lambda refers to the local stream and meta, so it must not be called
  // after this function has returned.
  auto emit = [&sse, &meta](const contract::Event& event) {
    Json e = event;
    if (e.is_object() && (!e.contains("assistant_meta") || e["assistant_meta"].is_null())) e["assistant_meta"] = meta;
    sse.Event(e);
  };
  // The run is not the request's: it goes on when the client leaves.
  auto ran = SessionRuntime(m, *flow)->Run(slot->RunContext(),
                                            contract::RunInput{flow->session_id, std::move(payload)}, emit);
  // After a successful or cancelled run nothing is added to the stream here; other failures are
  // reported and the stream is closed with "done".
  if (ran || ran.error().Is(ErrorCode::kCancelled)) return;
  sse.Event(Json{{"type", "error"}, {"message", ran.error().Text()}});
  sse.Event(Json{{"type", "done"}});
}

void FlowEvents(const Module& m, http::ResponseWriter& w, http::Request& r, const User& user) {
  auto member = FlowParticipant(m, r, user);
  if (!member) return response::WriteError(w, member.error());
  SSEStream sse(w, r.ctx);
  sse.SetHeaders();
  sse.Event(Json{{"type", "flow_state"},
                 {"session_id", member->group.session_id},
                 {"role_id", member->participant["role_id"]},
                 {"status", "idle"}});
  sse.Event(Json{{"type", "done"}});
}

}  // namespace

// Builds a partial role from the group's own member entry without reading the roles table: enough
// to find, name and make a flow session. The prompt is not filled, and the result is no proof that
// the role exists or is active.
model::Role RoleFromParticipant(const Json& participant) {
  model::Role role;
  role.role_id = json::GetString(participant, "role_id");
  role.name = json::GetString(participant, "name");
  role.runtime = json::GetString(participant, "runtime");
  role.avatar_url = json::GetString(participant, "avatar_url");
  role.color = json::GetString(participant, "color");
  return role;
}

// Only tests the trimmed text: a blank runtime gives the default, any other is returned untrimmed.
std::string RoleRuntime(const model::Role& role) {
  return str::Trim(role.runtime).empty() ? std::string(model::kDefaultRuntime) : role.runtime;
}

// The group's own mode comes first, even for a peer turn. Without one, peer turns and groups with
// LAN enabled get "default", and nullopt tells the caller to leave its mode alone.
std::optional<std::string> FlowPermissionMode(const Json& group_config, bool peer_turn) {
  if (group_config.is_object() && json::HasString(group_config, "permission_mode"))
    return json::GetString(group_config, "permission_mode");
  if (peer_turn || GroupLANEnabled(group_config)) return std::string("default");
  return std::nullopt;
}

// Finds the role's flow session through the group's config, or makes it. The first lookup uses the
// caller's copy of the group and takes no write transaction, which serves the usual case; only a
// miss goes on to the transaction, where the lookup is repeated on the config read there. `group`
// is also an output: after the slow path its config_json holds what was stored.
Result<model::Session> GetOrCreateFlowSession(const ModuleContext& ctx, model::Session& group, const model::Role& role) {
  if (str::Trim(role.role_id).empty()) return Fail(response::BadRequest("角色ID为空"));
  auto& db = *ctx.db;
  if (auto found = FindFlowSession(db, group, FlowSessionIDOf(group.Config(), role.role_id)))
    return Reconcile(ctx, std::move(*found), group, role);

  // Checked again and made under the group's row write, so that two callers at the same time
  // make one flow session between them.
  // The model choice may ask the model gateway: decided before the write starts.
  Json flow_config = FlowConfig(ctx, group, group.Config(), role);
  // Filled inside the transaction and read after it. On success either `existing` holds the
  // session another caller made in the meantime, or `made` holds the new one.
  std::optional<model::Session> existing;
  model::Session made;
  Json written;
  auto done = db.ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto config = model::UpdateSessionConfig(tx, group.id, [&](Json& config) -> Result<> {
      existing = FindFlowSession(tx, group, FlowSessionIDOf(config, role.role_id));
      if (existing) return {};
      auto participants = config.find("group_participants");
      // The member list may have changed since flow_config was built outside the transaction, so
      // it is taken again from the config being updated.
      flow_config["group_participants"] = participants != config.end() ? *participants : Json(nullptr);
      made = NewFlowSession(group, flow_config, role);
      if (auto inserted = model::InsertSession(tx, made); !inserted) return Fail(inserted.error());
      // A missing key appears as null, which like any other non-object is replaced by an empty
      // map. The session row and its entry here belong to one transaction: an entry without a row
      // would point nowhere, and a row without an entry would not be found again.
      Json& flows = config["flow_sessions"];
      if (!flows.is_object()) flows = Json::object();
      flows[role.role_id] = made.session_id;
      return {};
    });
    if (!config) return Fail(config.error());
    written = std::move(*config);
    return {};
  });
  if (!done) return Fail(done.error());
  // Gives the caller the new flow map, so its next call with this group finds the session by the
  // first lookup.
  group.config_json = json::Dump(written);
  if (existing) return Reconcile(ctx, std::move(*existing), group, role);
  SyncAccess(ctx, made, group);
  return made;
}

// The two plain routes return a JSON result through On, whereas handlers under Streaming write
// their errors and events to the response themselves.
void MountFlow(::orv::contract::Group& g, const Module& m) {
  g.Get("/sessions/{session_id}/flow-tasks", Access::kSignedIn, On(m, FlowTasks))
      .Does("FlowTasks", "The flow tasks of a group chat's members")
      .Answers<FlowTaskList>();
  g.Get("/sessions/{session_id}/flow/{role_id}/messages", Access::kSignedIn, On(m, FlowMessages))
      .Does("FlowMessages", "A page of one member's flow session messages")
      .Answers<FlowMessagesAnswer>()
      .Query({"limit", "integer", false, "messages, 1 to 200 (default 100), oldest first"})
      .Query({"offset", "integer", false, "messages to skip (default 0)"});
  g.Post("/sessions/{session_id}/flow/{role_id}/messages/stream", Access::kSignedIn, Streaming(m, FlowMessageStream))
      .Does("FlowMessageStream", "Sends a message to a member's flow session and streams its run")
      .Takes<MessageBody>().TakesEmptyBody()
      .Streams<RunEvent>();
  g.Get("/sessions/{session_id}/flow/{role_id}/events", Access::kSignedIn, Streaming(m, FlowEvents))
      .Does("FlowEvents", "The state of a member's flow session, as events")
      .Streams<RunEvent>();
}

}  // namespace orv::agent::session
