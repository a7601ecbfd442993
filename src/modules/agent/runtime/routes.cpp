#include "modules/agent/runtime/routes.h"


#include "common/auth/request.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/model/role.h"
#include "modules/agent/runtime/acp/native.h"
#include "modules/agent/runtime/acp/profiles/profiles.h"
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
  static const db::RecordFields<Preference> f = {
      {&Preference::runtime_id, {.doc = "an external-agent runtime's id, e.g. \"acp:quellor\"; not \"zede\""}},
  };
  return f;
}
struct Preferences {
  Json preferences;
};
BOOST_DESCRIBE_STRUCT(Preferences, (), (preferences))
const db::RecordFields<Preferences>& Fields(const Preferences*) {
  static const db::RecordFields<Preferences> f = {
      {&Preferences::preferences, {.doc = "runtime id to whether its role is shown, for every runtime"}},
  };
  return f;
}


Json Items(std::vector<Json> items) {
  Json out = Json::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

Result<Json> ListRuntimes(const ::orv::contract::ModuleContext& ctx, http::Request&) {
  return Items(RuntimeList(ctx));
}

Result<Json> DetectRuntimes(const ::orv::contract::ModuleContext& ctx, http::Request&, const identity::User&) {
  return Items(StartLocalAgentDetection(ctx));
}

Result<Json> NativeSessions(const ::orv::contract::ModuleContext& ctx, http::Request& r, const identity::User&) {
  if (!LocalAgentsAvailable(ctx)) return Fail(response::Forbidden("本机 Agent 会话仅在本地桌面模式可用"));
  auto page = acp::ListNativeSessions(r.ctx, str::Trim(r.Param("runtime_name")), r.Query("cwd"), r.Query("cursor"));
  if (!page) return Fail(response::BadRequest(page.error().message));
  return page->ToJson();
}

// "zede" and "acp:quellor" shown, every other profile hidden, then the user's own rows.
Json RuntimeRolePreferences(db::Database& db, int64_t user_id) {
  Json prefs = Json::object();
  prefs[std::string(kBuiltinName)] = true;
  for (const auto& p : acp::Profiles()) prefs[p.ID] = p.ID == "acp:quellor";
  Json defaults = prefs;
  auto rows = db::Query(db, model::RuntimeRolePreferenceModel()).Where("user_id = ?", {db::V(user_id)}).All();
  if (!rows) return json::SortedKeys(defaults);
  for (const auto& row : *rows) prefs[row.runtime_id] = row.visible;
  return json::SortedKeys(prefs);
}

Result<Json> GetPreferences(const ::orv::contract::ModuleContext& ctx, http::Request&, const identity::User& user) {
  return record::ToJson(Preferences{RuntimeRolePreferences(*ctx.db, user.id)});
}

Result<> SavePreference(db::Database& db, int64_t user_id, const std::string& runtime_id, bool visible) {
  const auto& m = model::RuntimeRolePreferenceModel();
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
  auto body = json::Parse(r.body);
  auto bad = [] { return Fail(response::BadRequest(std::string(auth::kBadBody))); };
  if (!body || !body->is_object()) return bad();
  auto member = [&](const char* key) { return body->contains(key) ? (*body)[key] : Json(nullptr); };
  Json runtime_id = member("runtime_id"), visible = member("visible");
  if (!(runtime_id.is_string() || runtime_id.is_null()) || !(visible.is_boolean() || visible.is_null())) return bad();
  std::string id = str::Trim(runtime_id.is_string() ? runtime_id.get<std::string>() : "");
  bool shown = visible.is_boolean() && visible.get<bool>();
  if (id == kBuiltinName) return Fail(response::BadRequest("内置 Zede 角色始终显示"));
  if (!acp::FindProfile(id)) return Fail(response::BadRequest("未知的 Agent Runtime"));
  if (!SavePreference(*ctx.db, user.id, id, shown))
    return Fail(response::HTTPError(500, "保存 Agent 角色显示设置失败"));
  return record::ToJson(Preference{id, shown});
}

}  // namespace

void Register(::orv::contract::Group g, const ::orv::contract::ModuleContext& ctx) {
  // "local_agent_warmup = off" keeps test servers from looking for the agents installed here.
  SetLocalAgentWarmup(ctx, ctx.settings.Sys.Setting("local_agent_warmup") != "off");
  ConfigureLocalAgents(ctx, ctx.local_mode);
  g.AddLifecycle(
      {.name = "runtime.local-agent-warmup", .start = nullptr, .stop = [&ctx] { CancelLocalAgentWarmup(ctx); }});
  g.Get("/runtimes", Access::kOpen, ListRuntimes).AnswersFree("a list of each runtime's own status object");
  // Both start programs on this machine: only for a signed-in user.
  g.Post("/runtimes/detect", Access::kSignedIn, DetectRuntimes)
      .TakesNothing()
      .AnswersFree("a list of each external agent's detection result, as the agent reports it");
  g.Get("/runtimes/{runtime_name}/sessions", Access::kSignedIn, NativeSessions)
      .AnswersFree("the external agent's own page of its sessions")
      .Query({"cwd", "string", false, "the project folder, an absolute path"})
      .Query({"cursor", "string", false, "where the previous page ended"});
  g.Get("/runtime-role-preferences", Access::kSignedIn, GetPreferences).Answers<Preferences>();
  g.Put("/runtime-role-preferences", Access::kSignedIn, PutPreference).Takes<Preference>().Answers<Preference>();
}

}  // namespace orv::agent::runtime
