/*
 * Serves the runtime list, the detection, the agents' own sessions and the per-user role
 * preferences through small handlers that Register binds to their routes. The described structs
 * and their Fields functions give the shape and documentation of bodies and answers. Runtime items
 * pass through as ready JSON, while preferences are computed as defaults overlaid with the user's
 * rows and saved by an update that falls back to an insert. Register sets the warm-up switch
 * before the local-agent mode, because switching the mode on reads it.
 */
#include "modules/agent/runtime/routes.h"


#include "common/auth/request.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "config/switch.h"
#include "modules/agent/model/role.h"
#include "modules/agent/runtime/acp/native.h"
#include "modules/agent/profiles/profiles.h"
#include "modules/agent/runtime/local_agents.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::runtime {

namespace {

using ::orv::contract::Access;

// One runtime's visibility among the roles, as a body and as the answer.
struct Preference {
  std::string runtime_id;
  bool visible = false;
};
BOOST_DESCRIBE_STRUCT(Preference, (), (runtime_id, visible))
const db::RecordFields<Preference>& Fields(const Preference*) {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const db::RecordFields<Preference> f = {
      {&Preference::runtime_id, {.doc = "an external-agent runtime's id, e.g. \"acp:quellor\"; not \"zede\""}},
  };
  return f;
}
struct Preferences {
  // A free JSON object, because its keys are runtime ids and not a fixed set of members.
  Json preferences;
};
BOOST_DESCRIBE_STRUCT(Preferences, (), (preferences))
const db::RecordFields<Preferences>& Fields(const Preferences*) {
  static const db::RecordFields<Preferences> f = {
      {&Preferences::preferences, {.doc = "runtime id to whether its role is shown, for every runtime"}},
  };
  return f;
}

// One runtime as the list shows it: the built-in one, or an external agent's profile with what
// its last detection found.
struct RuntimeItem {
  // Describes the answer without producing it: the handlers return the JSON items made by the
  // detection code. A key added there needs a member here to show up in the route's description.
  std::string name, label, description;
  bool is_default = false, checked = false;
  // Optional because an item not yet checked has neither key; the built-in item has "available"
  // but no "checking".
  std::optional<bool> available, checking;
  Json capabilities;
  std::optional<std::string> logo, install_guide, homepage, status, version, error, checked_at;
  std::optional<Json> protocol_version, agent_info;
};
BOOST_DESCRIBE_STRUCT(RuntimeItem, (),
                      (name, label, description, is_default, checked, available, checking, capabilities, logo,
                       install_guide, homepage, status, version, error, checked_at, protocol_version, agent_info))
const db::RecordFields<RuntimeItem>& Fields(const RuntimeItem*) {
  using R = RuntimeItem;
  // Shorthand for a documented field that is left out of the answer when it has no value, instead
  // of appearing as null.
  auto kept = [](std::string doc) { return db::Field{.omit_absent = true, .doc = std::move(doc)}; };
  static const db::RecordFields<R> f = {
      {&R::name, {.doc = "the runtime's id: \"zede\" (built in) or \"acp:<agent>\""}},
      {&R::checked, {.doc = "whether the external agent was looked for on this machine"}},
      {&R::available, kept("the agent was found and answered (when checked)")},
      {&R::checking, kept("a look for it is under way")},
      {&R::capabilities, {.doc = "what the agent said it can do; null before it was checked"}},
      {&R::logo, kept("the agent's logo")},
      {&R::install_guide, kept("how to install the agent")},
      {&R::homepage, kept("the agent's homepage")},
      {&R::status,
       {.omit_absent = true,
        .doc = "when checked: \"checking\" while a detection looks at a command it found",
        .values = {"available", "unavailable", "checking"}}},
      {&R::version, kept("the agent's version, when it said")},
      {&R::error, kept("why it is unavailable")},
      {&R::checked_at, kept("when it was last looked for")},
      {&R::protocol_version, kept("the protocol version it speaks")},
      {&R::agent_info, kept("its name and version, as it said them")},
  };
  return f;
}

// An external agent's own sessions, one page.
struct NativeSessionItem {
  std::string session_id, cwd, title, updated_at;
};
BOOST_DESCRIBE_STRUCT(NativeSessionItem, (), (session_id, cwd, title, updated_at))
struct NativeSessionList {
  std::vector<NativeSessionItem> sessions;
  std::optional<std::string> next_cursor;
};
BOOST_DESCRIBE_STRUCT(NativeSessionList, (), (sessions, next_cursor))
const db::RecordFields<NativeSessionList>& Fields(const NativeSessionList*) {
  static const db::RecordFields<NativeSessionList> f = {
      {&NativeSessionList::next_cursor, {.omit_absent = true, .doc = "the cursor of the next page; absent on the last"}},
  };
  return f;
}

// Starts from an array, so that an empty list goes out as [] and not as null.
Json Items(std::vector<Json> items) {
  Json out = Json::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

Result<Json> ListRuntimes(const ::orv::contract::ModuleContext& ctx, http::Request&) {
  return Items(RuntimeList(ctx));
}

// Answers at once with the items of the command lookup; the client sees the full checks by reading
// the list again. With local-agent mode off the answer is an empty array, where NativeSessions
// answers forbidden.
Result<Json> DetectRuntimes(const ::orv::contract::ModuleContext& ctx, http::Request&, const identity::User&) {
  return Items(StartLocalAgentDetection(ctx));
}

Result<Json> NativeSessions(const ::orv::contract::ModuleContext& ctx, http::Request& r, const identity::User&) {
  if (!LocalAgentsAvailable(ctx)) return Fail(response::Forbidden("本机 Agent 会话仅在本地桌面模式可用"));
  // The runtime name is trimmed, while the folder and the cursor are passed on as they came. Any
  // failure of the listing becomes a bad request carrying its message.
  auto page = acp::ListNativeSessions(r.ctx, str::Trim(r.Param("runtime_name")), r.Query("cwd"), r.Query("cursor"));
  if (!page) return Fail(response::BadRequest(page.error().message));
  return page->ToJson();
}

// "zede" and "acp:quellor" shown, every other profile hidden, then the user's own rows.
Json RuntimeRolePreferences(db::Database& db, int64_t user_id) {
  Json prefs = Json::object();
  prefs[std::string(kBuiltinName)] = true;
  for (const auto& p : acp::Profiles()) prefs[p.ID] = p.ID == "acp:quellor";
  // Taken before any row is applied. When the query fails, the caller gets these defaults instead
  // of an error.
  Json defaults = prefs;
  auto rows = db::Query(db, model::RuntimeRolePreferenceModel()).Where("user_id = ?", {db::V(user_id)}).All();
  if (!rows) return json::SortedKeys(defaults);
  // A row wins over the default: one hiding "acp:quellor" turns its true into false. A row whose
  // runtime has no profile any more still adds its key.
  for (const auto& row : *rows) prefs[row.runtime_id] = row.visible;
  return json::SortedKeys(prefs);
}

Result<Json> GetPreferences(const ::orv::contract::ModuleContext& ctx, http::Request&, const identity::User& user) {
  return record::ToJson(Preferences{RuntimeRolePreferences(*ctx.db, user.id)});
}

// Updates the user's row for the runtime, or inserts it when there is none. If two first saves run
// at once, both find no row and one insert can fail; that request updates the row the other made.
// When the second update finds no row either, the insert failed for another reason and the save is
// reported as failed.
Result<> SavePreference(db::Database& db, int64_t user_id, const std::string& runtime_id, bool visible) {
  const auto& m = model::RuntimeRolePreferenceModel();
  // True means a row was updated and false that none exists; a database failure is kept apart as
  // an error, so it never leads to an insert.
  auto update = [&]() -> Result<bool> {
    auto existing = db::Query(db, m).Where("user_id = ? AND runtime_id = ?", {db::V(user_id), db::V(runtime_id)}).Take();
    if (!existing) return Fail(existing.error());
    if (!*existing) return false;
    auto updated = db::UpdateById(db, m, (*existing)->id, {{"visible", db::V(visible)}});
    if (!updated) return Fail(updated.error());
    return true;
  };
  auto done = update();
  if (!done) return Fail(done.error());
  if (*done) return Ok();
  model::RuntimeRolePreference row;
  row.user_id = user_id;
  row.runtime_id = runtime_id;
  row.visible = visible;
  if (db::InsertColumns(db, m, row, {"user_id", "runtime_id", "visible"})) return Ok();
  // Another request inserted the same row meanwhile.
  done = update();
  if (!done) return Fail(done.error());
  return *done ? Ok() : Fail("runtime role preference not saved");
}

Result<Json> PutPreference(const ::orv::contract::ModuleContext& ctx, http::Request& r, const identity::User& user) {
  auto body = auth::ParseBody(r);
  auto bad = [] { return Fail(response::BadRequest(std::string(auth::kBadBody))); };
  if (!body || !body->is_object()) return bad();
  // A missing key reads as null, and null is accepted below: as an empty id, or as visible =
  // false. So {"runtime_id": " acp:quellor "} hides that agent's role, with the id trimmed.
  auto member = [&](const char* key) { return body->contains(key) ? (*body)[key] : Json(nullptr); };
  Json runtime_id = member("runtime_id"), visible = member("visible");
  // No conversion between types: "true" as a string or 1 as a number makes the whole body bad.
  if (!(runtime_id.is_string() || runtime_id.is_null()) || !(visible.is_boolean() || visible.is_null())) return bad();
  std::string id = str::Trim(runtime_id.is_string() ? runtime_id.get<std::string>() : "");
  bool shown = visible.is_boolean() && visible.get<bool>();
  // Tested before the profile lookup, so that the built-in runtime gets its own message and no row
  // that could hide it is stored.
  if (id == kBuiltinName) return Fail(response::BadRequest("内置 Zede 角色始终显示"));
  if (!acp::FindProfile(id)) return Fail(response::BadRequest("未知的 Agent Runtime"));
  // The cause of a database failure stays out of the answer; the client gets a fixed message.
  if (!SavePreference(*ctx.db, user.id, id, shown))
    return Fail(response::HTTPError(500, "保存 Agent 角色显示设置失败"));
  return record::ToJson(Preference{id, shown});
}

}  // namespace

void Register(::orv::contract::Group g, const ::orv::contract::ModuleContext& ctx) {
  // "local_agent_warmup = off" keeps test servers from looking for the agents installed here.
  SetLocalAgentWarmup(ctx, config::Switch(ctx.settings.Sys, "local_agent_warmup", true));
  // Has to follow the warm-up switch: in local mode this call schedules the warm-up straight away,
  // which is also why the lifecycle entry below has no start function.
  ConfigureLocalAgents(ctx, ctx.local_mode);
  // The stop function refers to ctx, so the context must outlive the lifecycle entry.
  g.AddLifecycle(
      {.name = "runtime.local-agent-warmup", .start = nullptr, .stop = [&ctx] { CancelLocalAgentWarmup(ctx); }});
  // Open to callers without a session, because it reads profiles and the cache and starts no
  // detection.
  g.Get("/runtimes", Access::kOpen, ListRuntimes)
      .Does("List", "Every agent runtime with its status")
      .AnswersList<RuntimeItem>();
  // Both start programs on this machine: only for a signed-in user.
  g.Post("/runtimes/detect", Access::kSignedIn, DetectRuntimes)
      .Does("Detect", "Looks for the external coding agents installed on this machine")
      .TakesNothing()
      .AnswersList<RuntimeItem>();
  g.Get("/runtimes/{runtime_name}/sessions", Access::kSignedIn, NativeSessions)
      .Does("NativeSessions", "An external agent's own sessions, a page at a time")
      .Answers<NativeSessionList>()
      .Query({"cwd", "string", false, "the project folder, an absolute path"})
      .Query({"cursor", "string", false, "where the previous page ended"});
  g.Get("/runtime-role-preferences", Access::kSignedIn, GetPreferences)
      .Does("Preferences", "Whether each runtime's role is shown to the caller")
      .Answers<Preferences>();
  g.Put("/runtime-role-preferences", Access::kSignedIn, PutPreference)
      .Does("SetPreference", "Shows or hides one external agent's role for the caller")
      .Takes<Preference>().Answers<Preference>();
}

}  // namespace orv::agent::runtime
