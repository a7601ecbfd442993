/*
 * Checks the session routes for create, read, update and delete over HTTP, and the step-by-step
 * removal of a session's rows by calling the model directly. A route test stores a row or posts a
 * body, sends requests as a user, and compares the JSON answer with the stored row, because a
 * refused request must also leave the data as it was. The removal tests work on message ids and on
 * notes in agent_session_removals, which bound what a delete may take. The last test needs no
 * server and checks the key rule that the config tests depend on.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "modules/agent/model/role.h"
#include "modules/agent/model/scheduled_task.h"
#include "modules/agent/model/session_removal.h"
#include "modules/agent/modelsource/modelsource.h"
#include "modules/agent/session/records_body.h"
#include "records_fixture.h"
#include "support/many_messages.h"

namespace orv::test {
namespace {

using agent::model::Session;

class SessionRecordsTest : public SessionRoutesTest {
 protected:
  // Goes through As, which expects status 200, so a body that should be refused has to be sent
  // with Call instead.
  Json Create(const Json& body) { return Mine("POST", "/api/agent/sessions", body); }

  // Enables the catalogue's default provider with a key, as an administrator does.
  Json EnableDefaultProvider() {
    // Returns the answer to the PUT, whose models the caller searches. When no provider is the
    // default, the failure is recorded but the test goes on with an empty object, so the caller
    // must check that it found a model.
    for (const auto& p : Ok("GET", "/api/agent/providers")) {
      if (p["is_default"] == true) {
        return Ok("PUT", "/api/agent/providers/" + std::to_string(p["id"].get<int64_t>()),
                  {{"api_key", "sk-test"}, {"is_enabled", true}});
      }
    }
    ADD_FAILURE() << "no default provider";
    return Json::object();
  }

  // A personal role of `owner` (the signed-in user unless given).
  void AddRole(const std::string& role_id, const std::string& skills_json, int64_t owner = 0) {
    // ASSERT_TRUE needs a function that returns void, and it leaves only this helper: a failed
    // insert marks the test as failed but does not stop the caller.
    agent::model::Role role;
    role.role_id = role_id;
    // Owner 0 stands for "not given", so a role cannot be stored here with the owner id 0.
    role.created_by = owner ? owner : user_id_;
    role.name = "Helper";
    role.prompt = "Be helpful.";
    role.avatar_url = "/a.png";
    role.color = "#123456";
    role.runtime = "acp:custom";
    role.enabled_skills_json = skills_json;
    ASSERT_TRUE(db::Insert(DB(), agent::model::RoleModel(), role));
  }
};

TEST_F(SessionRecordsTest, CreateWithoutBodyOrProviderGivesTheDefaults) {
  // The length 3 keeps the NUL byte in the last body. Without it the string would end at the NUL
  // and become "{}", which is a valid body and is accepted below.
  for (const std::string& body : std::vector<std::string>{"not json", "[1]", "{}x", std::string("{}\0", 3)}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Call("POST", "/api/agent/sessions", user_, body).status, 400);
  }
  for (const std::string body : {"", "{}"}) {
    SCOPED_TRACE(body);
    auto r = Call("POST", "/api/agent/sessions", user_, body);
    ASSERT_EQ(r.status, 200) << r.body;
    Json s = Parse(r);
    EXPECT_EQ(s["name"], "新会话");
    EXPECT_EQ(s["type"], "ai");
    EXPECT_EQ(s["runtime"], "zede");
    EXPECT_EQ(s["max_turns"], 2000);
    EXPECT_EQ(s["user_id"], user_id_);
    EXPECT_EQ(s["system_prompt"], nullptr);
    EXPECT_EQ(s["config"], Json({{"permission_mode", "bypassPermissions"}}));
    // The text form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(s["session_id"].get<std::string>().size(), 36u);
    // The workspace folder name is given on insert, no folder is made.
    const Session stored = Stored(s["session_id"]);
    EXPECT_EQ(stored.workspace_dir.size(), 17u) << stored.workspace_dir;
  }
}

TEST_F(SessionRecordsTest, ABodyOfMoreValuesThanAClientMaySendIsRefusedAndStoresNothing) {
  // 600,000 empty arrays are 1.8 MB, well within the body's bytes.
  std::string arrays = "[[]";
  // Starts at 1 because the first array is already in the string. That makes 600,000 arrays in 3 +
  // 599,999 * 3 + 1 = 1,800,001 bytes, over the limit of 500,000 values.
  for (int i = 1; i < 600'000; ++i) arrays += ",[]";
  arrays += "]";
  const Session s = AddSession(user_id_);
  struct Case {
    std::string method, path;
  } cases[] = {{"POST", "/api/agent/sessions"}, {"PUT", SessionPath(s.session_id)}};
  for (const auto& c : cases) {
    // The name is valid in itself, so it marks a partial write: after the POST no row may be
    // called "crowded", and after the PUT the stored session must still be called "s".
    auto r = Call(c.method, c.path, user_, R"({"name":"crowded","config":{"a":)" + arrays + "}}");
    EXPECT_EQ(r.status, 413) << c.method;
    EXPECT_EQ(Detail(r), "请求体中的 JSON 值过多：最多 500000 个") << c.method;
  }
  EXPECT_EQ(*db::Query(DB(), agent::model::SessionModel()).Where("name = 'crowded'").Count(), 0);
  EXPECT_EQ(Stored(s.session_id).name, "s");
}

// Seconds the call takes, with its answer's status.
std::pair<double, int> Timed(const std::function<HttpResponse()>& call) {
  // The steady clock never jumps when the system time is set. The status is taken in its own
  // statement, so the call has ended before the clock is read again.
  const auto start = std::chrono::steady_clock::now();
  const int status = call().status;
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), status};
}

TEST_F(SessionRecordsTest, AConfigOfManyMembersCostsAboutWhatTheSameBytesInOneMemberDo) {
  Json members = Json::object();
  for (int i = 0; i < 40'000; ++i) members["k" + std::to_string(i)] = i;
  const std::string crowded = json::Dump(Json{{"config", members}});
  // Written without spaces, the wrapper around the value takes 19 bytes, so 20 letters fewer than
  // the crowded body has bytes bring both bodies to nearly the same size. The two times then
  // differ by the number of members, not by the amount of data.
  const std::string single = json::Dump(Json{{"config", {{"k", std::string(crowded.size() - 20, 'a')}}}});
  const Session s = AddSession(user_id_);
  struct Case {
    std::string method, path;
  } cases[] = {{"POST", "/api/agent/sessions"}, {"PUT", SessionPath(s.session_id)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The single member goes first and its time sets the bound for the crowded body.
    const auto [plain, plain_status] = Timed([&] { return Call(c.method, c.path, user_, single); });
    const auto [many, many_status] = Timed([&] { return Call(c.method, c.path, user_, crowded); });
    ASSERT_EQ(plain_status, 200);
    // The floor of 0.1 s keeps noise on a fast machine from failing the test: if the single member
    // takes 0.01 s, the bound is 10 * 0.1 = 1 s, not 0.1 s.
    ASSERT_EQ(many_status, 200);
    // Loose: a search of the members in order took thirty times the single member's time.
    EXPECT_LT(many, 10 * std::max(plain, 0.1)) << "one member: " << plain << " s";
  }
  // The two PUTs sent different keys, and both are there because an update merges into the stored
  // config instead of replacing it.
  const Json config = Stored(s.session_id).Config();
  EXPECT_EQ(config["k39999"], 39999);
  EXPECT_EQ(config["k"].get_ref<const std::string&>().size(), crowded.size() - 20);
}

TEST_F(SessionRecordsTest, CreateTakesTheDefaultProvidersModel) {
  Json provider = EnableDefaultProvider();
  int64_t config_id = 0;
  for (const auto& m : provider["models"]) {
    if (m["is_default"] == true) config_id = m["id"];
  }
  // Stops here if no default model was found, which also covers the empty object that
  // EnableDefaultProvider returns on failure.
  ASSERT_NE(config_id, 0);
  Json s = Create(Json::object());
  EXPECT_EQ(s["name"], "新会话");
  EXPECT_EQ(s["runtime"], "zede");
  EXPECT_EQ(s["config"]["permission_mode"], "bypassPermissions");
  EXPECT_EQ(s["config"]["model_source"], "local");
  EXPECT_EQ(s["config"]["model_config_id"], config_id);
  EXPECT_FALSE(s["config"].contains("model_name"));
}

TEST_F(SessionRecordsTest, CreateReadsEachKeyOnlyInItsType) {
  struct Case {
    Json body;
    const char* key;
    Json want;
  };
  // Fractions are cut toward zero, so 12.9 gives 12. A max_turns of 0 or less falls back to 2000,
  // and so does -0.5. An empty type or runtime falls back to its default, but an empty name is
  // kept as given.
  const Case cases[] = {
      {{{"type", ""}}, "type", "ai"},
      {{{"type", "group"}}, "type", "group"},
      {{{"name", ""}}, "name", ""},
      {{{"max_turns", 12.9}}, "max_turns", 12},
      {{{"max_turns", 0}}, "max_turns", 2000},
      {{{"max_turns", -5}}, "max_turns", 2000},
      {{{"max_turns", -0.5}}, "max_turns", 2000},
      {{{"runtime", "acp:codex"}}, "runtime", "acp:codex"},
      {{{"runtime", ""}}, "runtime", "zede"},
      {{{"system_prompt", "p"}}, "system_prompt", "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::Dump(c.body));
    EXPECT_EQ(Create(c.body)[c.key], c.want);
  }
  // A member of another type is refused by name, and nothing is created.
  auto sessions = [&] { return DB().Query("SELECT COUNT(*) AS n FROM agent_sessions", {})->front().Int("n"); };
  // Counted after the creates above, so that only a row added by a refused body can change the
  // number.
  const int64_t before = sessions();
  // The second value is the body and the name the answer must give; a member inside config is
  // named by its dotted path.
  const std::pair<Json, std::string> wrong[] = {
      {{{"name", 5}}, "name"},
      {{{"name", Json::array({Json::array({Json::array()})})}}, "name"},
      {{{"max_turns", "50"}}, "max_turns"},
      {{{"config", "not an object"}}, "config"},
      {{{"config", {{"permission_mode", 7}}}}, "config.permission_mode"},
  };
  for (const auto& [body, member] : wrong) {
    SCOPED_TRACE(json::Dump(body));
    auto r = Call("POST", "/api/agent/sessions", user_, body);
    EXPECT_EQ(r.status, 400);
    // The quotes make the search match the whole name: "config" is not found inside
    // "config.permission_mode".
    EXPECT_NE(Detail(r).find("\"" + member + "\""), std::string::npos) << r.body;
  }
  EXPECT_EQ(sessions(), before);
}

TEST_F(SessionRecordsTest, CreateKeepsTheCallersConfiguration) {
  Json plan = Create({{"config", {{"permission_mode", "plan"}, {"x", {1, 2}}}}})["config"];
  EXPECT_EQ(plan["permission_mode"], "plan");
  EXPECT_EQ(plan["x"], Json({1, 2}));
  // The source is trimmed and put in lower case before it is stored.
  EXPECT_EQ(Create({{"config", {{"model_source", " Remote "}}}})["config"]["model_source"], "remote");
  // Links that only the system sets cannot be planted at creation either.
  Json linked = Create({{"config", {{"parent_group_session_id", "someone-elses"}, {"lan_conversation_id", "c"},
                                   {"acp_binding", {{"x", 1}}}, {"y", 1}}}})["config"];
  // An ordinary key beside the refused ones is kept, so the system keys are dropped one by one and
  // not the whole config with them.
  EXPECT_EQ(linked["y"], 1);
  for (const char* key : {"parent_group_session_id", "lan_conversation_id", "acp_binding"})
    EXPECT_FALSE(linked.contains(key)) << key;
}

TEST_F(SessionRecordsTest, ConfiguredModelOfTheRemoteProviderCountsAsLocal) {
  auto remote = agent::modelsource::SyncRemoteManaged(DB(), {"m-one", "m-two"}, "m-one");
  ASSERT_TRUE(remote) << remote.error().message;
  // Takes the second model, m-two, while the sync was given m-one as its last argument. The
  // model_name checked below can therefore only come from looking up this id.
  const int64_t id = remote->models.at(1).id;
  Json config = Create({{"config", {{"model_config_id", id}}}})["config"];
  EXPECT_EQ(config["model_source"], "local");
  EXPECT_EQ(config["model_config_id"], id);
  EXPECT_EQ(config["model_name"], "m-two");
}

TEST_F(SessionRecordsTest, RoleGivesItsFaceRuntimePromptAndSkills) {
  AddRole("helper", R"([" a ", "b", "", 3])");
  Json s = Create({{"role_id", "helper"}, {"config", {{"enabled_skills", {"b", "c"}}}}});
  EXPECT_EQ(s["role_id"], "helper");
  EXPECT_EQ(s["role_name"], "Helper");
  EXPECT_EQ(s["role_avatar_url"], "/a.png");
  EXPECT_EQ(s["role_color"], "#123456");
  EXPECT_EQ(s["runtime"], "acp:custom");
  EXPECT_EQ(s["system_prompt"], "Be helpful.");
  // The request's skills come first in their order, then those of the role that are not yet
  // listed. From " a ", "b", "" and 3 the role gives "a" and "b": text is trimmed, and empty or
  // non-text entries are dropped. With the request's b and c the result is b, c, a.
  EXPECT_EQ(s["config"]["enabled_skills"], Json({"b", "c", "a"}));

  // The request's own runtime and prompt win over the role's.
  Json own = Create({{"role_id", "helper"}, {"runtime", "zede"}, {"system_prompt", "mine"}});
  EXPECT_EQ(own["runtime"], "zede");
  EXPECT_EQ(own["system_prompt"], "mine");

  // A skill list that cannot be parsed counts as empty and does not make the create fail.
  AddRole("bare", "not json");
  EXPECT_EQ(Create({{"role_id", "bare"}})["config"]["enabled_skills"], Json::array());

  // Another user's private role is not this user's to take, on create or on update.
  AddRole("theirs", "[]", user_id_ + 1000);
  // The owner id only has to differ from the caller's; no user with that id is made here.
  auto refused = Call("POST", "/api/agent/sessions", user_, Json{{"role_id", "theirs"}});
  EXPECT_EQ(refused.status, 403) << refused.body;
  auto changed = Call("PUT", SessionPath(own["session_id"]), user_, Json{{"role_id", "theirs"}});
  EXPECT_EQ(changed.status, 403) << changed.body;

  // A role id that matches no role is not refused, unlike another user's private role. The id is
  // stored, but face, runtime and skills stay as they are without a role; enabled_skills is absent
  // here, while the "bare" role gave an empty list.
  Json missing = Create({{"role_id", "nobody"}});
  EXPECT_EQ(missing["role_id"], "nobody");
  EXPECT_EQ(missing["role_name"], nullptr);
  EXPECT_EQ(missing["runtime"], "zede");
  EXPECT_FALSE(missing["config"].contains("enabled_skills"));
}

TEST_F(SessionRecordsTest, PureFlagChangesKeepTheLastActivity) {
  // A time years back makes a refresh plain to see, however coarse the stored time is.
  const Session s = AddSession(user_id_, [](Session& s) { s.last_activity = *Time::Parse("2020-01-02T03:04:05Z"); });
  const std::string path = SessionPath(s.session_id);
  // Read back from the row, so that the later comparisons are between values that took the same
  // way through the database.
  const std::string old_activity = Stored(s.session_id).last_activity.RFC3339Nano();

  Json pinned = Mine("PUT", path, {{"is_pinned", true}});
  EXPECT_EQ(pinned["is_pinned"], true);
  ASSERT_TRUE(pinned["pinned_at"].is_string());
  EXPECT_EQ(Stored(s.session_id).last_activity.RFC3339Nano(), old_activity);
  // Pinning again keeps the pin time.
  EXPECT_EQ(Mine("PUT", path, {{"is_pinned", true}})["pinned_at"], pinned["pinned_at"]);

  // One ordinary key beside the flag is enough for the update to count as activity.
  Json named = Mine("PUT", path, {{"is_pinned", true}, {"name", "x"}});
  EXPECT_EQ(named["name"], "x");
  EXPECT_NE(Stored(s.session_id).last_activity.RFC3339Nano(), old_activity);

  Json unpinned = Mine("PUT", path, {{"is_pinned", false}});
  EXPECT_EQ(unpinned["is_pinned"], false);
  EXPECT_EQ(unpinned["pinned_at"], nullptr);

  // The update with a name moved the time, so it is set back to the first instant; otherwise the
  // next check would pass whatever the update did.
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET last_activity = '2020-01-02 03:04:05+00:00' WHERE id = ?",
                        {db::V(s.id)}));
  // An empty body changes no flag, so it is not a pure flag change and does move the time.
  Mine("PUT", path, Json::object());
  EXPECT_NE(Stored(s.session_id).last_activity.RFC3339Nano(), old_activity);
}

TEST_F(SessionRecordsTest, UpdateReadsEachKeyOnlyInItsType) {
  const Session s = AddSession(user_id_, [](Session& s) {
    s.name = "keep";
    s.system_prompt = "prompt";
    s.role_id = "r1";
    s.role_name = "Role";
    s.runtime = "zede";
    s.max_turns = 40;
  });
  const std::string path = SessionPath(s.session_id);
  // Null means different things by key: it leaves the name as it is but clears the system prompt.
  // Keys that are not sent, such as max_turns, keep their values.
  Json a = Mine("PUT", path, {{"name", nullptr}, {"system_prompt", nullptr}});
  EXPECT_EQ(a["name"], "keep");
  EXPECT_EQ(a["system_prompt"], nullptr);
  EXPECT_EQ(a["runtime"], "zede");
  EXPECT_EQ(a["max_turns"], 40);
  // A member of another type is refused by name and changes nothing.
  for (const auto& [body, member] : std::vector<std::pair<Json, std::string>>{
           {{{"runtime", 3}, {"name", "changed"}}, "runtime"},
           {{{"max_turns", "9"}}, "max_turns"},
           {{{"role_id", false}}, "role_id"},
           {{{"is_pinned", "yes"}}, "is_pinned"}}) {
    auto r = Call("PUT", path, user_, body);
    EXPECT_EQ(r.status, 400) << json::Dump(body);
    EXPECT_NE(Detail(r).find("\"" + member + "\""), std::string::npos) << r.body;
  }
  // The first refused body also held a valid name. That it was not stored shows that one bad
  // member stops the whole update.
  EXPECT_EQ(Stored(s.session_id).name, "keep");

  // No role "r2" exists in this test, and the update still takes the id. The 7.8 is cut to 7, as
  // on create.
  Json b = Mine("PUT", path, {{"role_id", "r2"}, {"max_turns", 7.8}, {"runtime", "acp:pi"}});
  EXPECT_EQ(b["role_id"], "r2");
  EXPECT_EQ(b["role_name"], "Role");  // the copied face stays
  EXPECT_EQ(b["max_turns"], 7);
  EXPECT_EQ(b["runtime"], "acp:pi");

  // A value of 0 or less resets to the default; it does not leave the 7 stored above in place.
  for (const Json& turns : {Json(0), Json(-3)}) EXPECT_EQ(Mine("PUT", path, {{"max_turns", turns}})["max_turns"], 2000);
}

TEST_F(SessionRecordsTest, ConfigMergesKeyByKeyAndLeavesSystemKeysAlone) {
  // Serves twice: as the config stored beforehand and as the list of keys the request tries to
  // overwrite. None of the values is "changed", so an overwrite would show.
  const Json system_keys = {{"parent_group_session_id", "g1"}, {"flow_role_id", "r"},  {"group_role_id", "r"},
                            {"flow_sessions", {{"r", "f"}}},    {"group_flow_states", {}}, {"group_read_cursors", {}},
                            {"lan_enabled", false},             {"lan_conversation_id", "c"}, {"acp_binding", {}},
                            {"source", "feishu"},               {"channel_id", 3},     {"peer_id", "p"},
                            {"receive_id", "rid"},              {"chat_name", "n"},    {"feishu_open_id", "o"},
                            {"qq_scope", "q"}};
  const Session s = AddSession(user_id_, [&](Session& s) {
    Json config = system_keys;
    config["a"] = 0;
    config["b"] = 2;
    s.config_json = json::Dump(config);
  });
  Json attack = {{"a", 1}, {"c", nullptr}};
  for (auto it = system_keys.begin(); it != system_keys.end(); ++it) attack[it.key()] = "changed";
  // Stored a=0 and b=2 with a request of a=1 and c=null give a=1, b=2 and c=null: a key not sent
  // stays, and null is stored as a value and does not remove the key.
  Json config = Mine("PUT", SessionPath(s.session_id), {{"config", attack}})["config"];
  EXPECT_EQ(config["a"], 1);
  EXPECT_EQ(config["b"], 2);
  EXPECT_TRUE(config.contains("c") && config["c"].is_null());
  for (auto it = system_keys.begin(); it != system_keys.end(); ++it) EXPECT_EQ(config[it.key()], it.value()) << it.key();
  EXPECT_EQ(Stored(s.session_id).Config(), config);
  // A value that is not an object is refused and changes nothing.
  EXPECT_EQ(Call("PUT", SessionPath(s.session_id), user_, Json{{"config", "x"}}).status, 400);
  EXPECT_EQ(Stored(s.session_id).Config(), config);
}

TEST_F(SessionRecordsTest, ConcurrentConfigChangesAllLand) {
  const Session s = AddSession(user_id_);
  std::vector<std::thread> writers;
  for (int i = 0; i < 12; ++i) {
    // Each writer sends its own key, so if two updates read the same old config and wrote it back
    // in turn, one key would be missing at the end. The index is captured by value because the
    // loop goes on changing i while the threads run.
    writers.emplace_back([&, i] {
      auto r = Call("PUT", SessionPath(s.session_id), user_, Json{{"config", {{"k" + std::to_string(i), i}}}});
      EXPECT_EQ(r.status, 200) << r.body;
    });
  }
  for (auto& t : writers) t.join();
  const Json config = Stored(s.session_id).Config();
  // The fallback -1 equals no index, so a lost key fails the comparison.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(config.value("k" + std::to_string(i), -1), i);
}

TEST_F(SessionRecordsTest, OnePrimarySessionPerUser) {
  const Session a = AddSession(user_id_);
  const Session b = AddSession(user_id_);
  const Session theirs = AddSession(other_id_, [](Session& s) { s.is_primary = true; });
  EXPECT_EQ(Mine("PUT", SessionPath(a.session_id), {{"is_primary", true}})["is_primary"], true);
  EXPECT_EQ(Mine("PUT", SessionPath(b.session_id), {{"is_primary", true}})["is_primary"], true);
  // Making b primary took the mark from a, but the other user's primary session is left alone.
  EXPECT_FALSE(Stored(a.session_id).is_primary);
  EXPECT_TRUE(Stored(theirs.session_id).is_primary);

  // Gives the user two primary sessions, which the route itself would not leave behind. Only so
  // can the next step show that clearing the mark on b does not touch a.
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET is_primary = 1 WHERE id = ?", {db::V(a.id)}));
  EXPECT_EQ(Mine("PUT", SessionPath(b.session_id), {{"is_primary", false}})["is_primary"], false);
  EXPECT_TRUE(Stored(a.session_id).is_primary);
}

TEST_F(SessionRecordsTest, DeleteRemovesTheSessionsRowsButNotItsFolder) {
  const Session s = AddSession(user_id_);
  const Session kept = AddSession(user_id_);
  // Both sessions get one row in every table checked below, so the counts must come out as 0 for
  // the deleted one and 1 for the other. A delete without a session condition would fail the
  // second.
  for (const auto* x : {&s, &kept}) {
    AddMessage(x->session_id, "user", R"([{"type":"text","text":"hi"}])");
    agent::model::Event e;
    e.session_id = x->session_id;
    e.type = "done";
    e.payload = "{}";
    ASSERT_TRUE(db::Insert(DB(), agent::model::EventModel(), e));
    agent::model::ScheduledTask t;
    t.session_id = x->session_id;
    t.trigger_message = "ping";
    ASSERT_TRUE(db::Insert(DB(), agent::model::ScheduledTaskModel(), t));
    agent::model::SessionMessagePushConfig push;
    push.session_id = x->session_id;
    push.user_id = user_id_;
    ASSERT_TRUE(db::Insert(DB(), agent::model::SessionMessagePushConfigModel(), push));
  }
  const std::string folder = server_.StaticDir() + "/workspaces/" + s.workspace_dir;
  // Made by hand because storing a session makes no folder, and the check after the delete needs
  // one to find.
  std::filesystem::create_directories(folder);

  EXPECT_EQ(Mine("DELETE", SessionPath(s.session_id)), Json({{"success", true}}));
  for (const char* table : {"agent_sessions", "agent_messages", "agent_events", "agent_scheduled_tasks",
                            "agent_session_message_push_configs"}) {
    EXPECT_EQ(Count(table, s.session_id), 0) << table;
    EXPECT_EQ(Count(table, kept.session_id), 1) << table;
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(Call("GET", SessionPath(s.session_id), user_).status, 404);
}

using test::AddManyMessages;

// A long delete goes in steps: other writes take their turns between them, and whoever reads
// sees the session whole or not at all, never a session with part of its messages. Many short
// messages and a few of 20 KB (where one row costs a hundred times more) alike.
TEST_F(SessionRecordsTest, ALongDeleteGoesInStepsAndNoReaderSeesItHalfDone) {
  struct Case {
    int messages;
    int random_bytes;
  };
  // A message is twice random_bytes long: 6000 messages of 400 bytes are 2.4 MB, and 200 of 20,000
  // bytes are 4 MB. Steps measured only by rows would be far heavier in the second case.
  for (const Case c : {Case{6000, 200}, Case{200, 10000}}) {
    SCOPED_TRACE(fmt::format("{} messages of {} bytes", c.messages, 2 * c.random_bytes));
    const Session s = AddSession(user_id_);
    AddManyMessages(DB(), s.session_id, c.messages, c.random_bytes);
    ASSERT_EQ(Count("agent_messages", s.session_id), c.messages);
    // Both cases use the same database, so the rows seen in the first must not be counted in the
    // second.
    ASSERT_TRUE(DB().Exec("DROP TABLE IF EXISTS seen"));
    ASSERT_TRUE(DB().Exec("CREATE TABLE seen (session integer, messages integer)"));

    std::atomic<bool> deleting{true};
    auto writer = std::async(std::launch::async, [&] {
      int written = 0;
      // The cap ends the loop even if the flag is never cleared. The future from std::async waits
      // for its thread when destroyed, so without a cap an early exit from the test could hang.
      while (deleting && written < 100000) {
        // What a write sees as it commits, in one statement.
        auto r = DB().Exec(
            "INSERT INTO seen (session, messages) SELECT "
            "(SELECT count(*) FROM agent_sessions WHERE session_id = ?), "
            "(SELECT count(*) FROM agent_messages WHERE session_id = ?)",
            {db::V(s.session_id), db::V(s.session_id)});
        if (!r) return false;
        ++written;
      }
      return true;
    });
    // Gives the writer time to start, so that it is already writing when the delete begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Mine("DELETE", SessionPath(s.session_id)), Json({{"success", true}}));
    // Must come before get(), which waits for the writer; otherwise the writer would go on up to
    // its cap.
    deleting = false;
    EXPECT_TRUE(writer.get());

    auto rows = DB().Query("SELECT session, messages FROM seen");
    ASSERT_TRUE(rows);
    int between_steps = 0;
    for (const auto& row : *rows) {
      const int64_t session = row.Int("session"), messages = row.Int("messages");
      if (session == 1) {
        EXPECT_EQ(messages, c.messages) << "a listed session lost part of its messages";
      }
      // The session row goes first and its messages follow. With 6000 messages a write may see (1,
      // 6000) before, (0, 3500) between two steps and (0, 0) after; only the middle kind proves
      // that a write got its turn.
      if (session == 0 && messages > 0 && messages < c.messages) ++between_steps;
    }
    EXPECT_GT(between_steps, 0) << "no write went between two steps of the delete";
    EXPECT_EQ(Count("agent_messages", s.session_id), 0);
    // The note that guides the removal has to go too, or a later finish would take it up again.
    EXPECT_EQ(Count("agent_session_removals", s.session_id), 0);
    EXPECT_EQ(Call("GET", SessionPath(s.session_id), user_).status, 404);
  }
}

// A delete the server did not finish (it stopped between two steps) is finished later: what it
// noted goes, and nothing else, not even a message of the same session id written after the note.
TEST_F(SessionRecordsTest, ADeleteCutShortIsFinishedFromItsNote) {
  const Session kept = AddSession(user_id_);
  AddMessage(kept.session_id, "user", "[]");
  const std::string gone = crypto::RandomUUID();
  // There is no row in agent_sessions for this id, which is the state after the session row has
  // gone and its messages have not.
  AddManyMessages(DB(), gone, 1200);
  auto last = DB().Query("SELECT max(id) AS n FROM agent_messages WHERE session_id = ?", {db::V(gone)});
  ASSERT_TRUE(last);
  ASSERT_TRUE(DB().Exec("INSERT INTO agent_session_removals (session_id, last_message_id, last_event_id) VALUES (?, ?, 0)",
                        {db::V(gone), db::V(last->front().Int("n"))}));
  // Gets an id above the noted last_message_id, so of the 1201 messages this one must stay.
  AddMessage(gone, "user", "[]");

  ASSERT_TRUE(agent::model::FinishSessionRemovals(DB()));
  EXPECT_EQ(Count("agent_messages", gone), 1) << "only what was noted goes";
  EXPECT_EQ(Count("agent_messages", kept.session_id), 1);
  // The note is done once the noted messages are gone, even though a message with this session id
  // remains.
  EXPECT_EQ(Count("agent_session_removals", gone), 0);
}

// A note raised while it is being finished (a session of the same id made again and deleted
// meanwhile: here a trigger raises it as the finisher's last batch goes) is not taken for done:
// the note stays, and its rest goes at the next finish.
TEST_F(SessionRecordsTest, ANoteRaisedWhileBeingFinishedStays) {
  const std::string gone = crypto::RandomUUID();
  AddManyMessages(DB(), gone, 10);
  auto last = DB().Query("SELECT max(id) AS n FROM agent_messages WHERE session_id = ?", {db::V(gone)});
  ASSERT_TRUE(last);
  const int64_t first_last = last->front().Int("n");
  ASSERT_TRUE(DB().Exec("INSERT INTO agent_session_removals (session_id, last_message_id, last_event_id) VALUES (?, ?, 0)",
                        {db::V(gone), db::V(first_last)}));
  // Nothing else adds messages here, so these ten take the ids right after first_last. If the
  // first ten are 1 to 10, the note starts at 10 and the trigger raises it to 20.
  for (int i = 0; i < 10; ++i) AddMessage(gone, "user", "[]");
  // In SQLite a TEMP trigger belongs to the connection that made it, so this works only while the
  // finisher deletes over that same connection.
  ASSERT_TRUE(DB().Exec(fmt::format(
      "CREATE TEMP TRIGGER raise_note AFTER DELETE ON agent_messages WHEN OLD.id = {0} BEGIN "
      "UPDATE agent_session_removals SET last_message_id = {1} WHERE session_id = OLD.session_id; END",
      first_last, first_last + 10)));

  // Deletes up to the bound it read, and the last of those deletes raises the note. Ten messages
  // are left, so removing the note now would strand them.
  ASSERT_TRUE(agent::model::FinishSessionRemovals(DB()));
  EXPECT_EQ(Count("agent_messages", gone), 10);
  EXPECT_EQ(Count("agent_session_removals", gone), 1) << "the raised note was taken for done";
  // The row that fires the trigger is gone, so the note is not raised again and this finish can
  // complete it.
  ASSERT_TRUE(agent::model::FinishSessionRemovals(DB()));
  EXPECT_EQ(Count("agent_messages", gone), 0);
  EXPECT_EQ(Count("agent_session_removals", gone), 0);
}

TEST_F(SessionRecordsTest, LanSessionIsNotDeletedHere) {
  // Written straight into the row, because lan_ keys sent through the routes are not taken.
  const Session s = AddSession(user_id_, [](Session& s) { s.config_json = R"({"lan_enabled":true})"; });
  AddMessage(s.session_id, "user", "[]");
  auto r = Call("DELETE", SessionPath(s.session_id), user_);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Detail(r), "局域网会话请使用局域网删除接口");
  // The refusal comes before any removal, so both the message and the session are still there.
  EXPECT_EQ(Count("agent_messages", s.session_id), 1);
  EXPECT_EQ(Count("agent_sessions", s.session_id), 1);
}

TEST_F(SessionRecordsTest, ForeignAndMissingSessionsAreNotFound) {
  const Session theirs = AddSession(other_id_);
  struct Route {
    const char* method;
    Json body;
  };
  const Route routes[] = {{"GET", nullptr}, {"PUT", {{"name", "x"}}}, {"DELETE", nullptr}};
  // Another user's session and one that does not exist must give the same status and body, so the
  // answer does not tell whether an id is in use.
  for (const std::string& id : {theirs.session_id, std::string("no-such-session")}) {
    for (const auto& route : routes) {
      SCOPED_TRACE(std::string(route.method) + " " + id);
      auto r = route.body.is_null() ? Call(route.method, SessionPath(id), user_)
                                    : Call(route.method, SessionPath(id), user_, route.body);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(Parse(r), Json({{"detail", "会话不存在"}}));
    }
  }
  // The refused PUT and DELETE left the other user's row with its name.
  EXPECT_EQ(Stored(theirs.session_id).name, "s");
  EXPECT_EQ(Call("GET", SessionPath(theirs.session_id), "").status, 401);
  // The same route answers the owner, so the 404s above come from ownership and not from a broken
  // path.
  EXPECT_EQ(Mine("GET", SessionPath(AddSession(user_id_).session_id))["user_id"], user_id_);
}

TEST(SessionRecordsKeys, SystemOnlyConfigKeys) {
  using agent::session::IsSystemOnlyConfigKey;
  // "lan_" alone counts, so that rule goes by the prefix, whereas "source" and
  // "group_participants" are matched as whole names.
  for (const char* key : {"parent_group_session_id", "lan_", "lan_node_id", "acp_binding", "source", "chat_type",
                          "feishu_history_version", "qq_target_id", "weixin_user_id", "group_participants"}) {
    EXPECT_TRUE(IsSystemOnlyConfigKey(key)) << key;
  }
  // Near misses: "lane" lacks the underscore of the prefix, "sources" and "group_participants_x"
  // only begin with a listed name, and "chat_with" shows that chat_ is no prefix although
  // "chat_type" is refused.
  for (const char* key : {"model_name", "permission_mode", "enabled_skills", "group_participants_x", "lane",
                          "chat_with", "sources"}) {
    EXPECT_FALSE(IsSystemOnlyConfigKey(key)) << key;
  }
}

}  // namespace
}  // namespace orv::test
