// Around an external agent's turns, through the real server and the fake agent: the session's
// configuration options listed and set, and the agent's own sessions listed and restored.
#include <gtest/gtest.h>

#include "modules/agent/kit/contract.h"
#include "modules/agent/runtime/acp/turns/acp_fixture.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/uuid.h"

namespace orv::agent::acp {
namespace {

// Each test scripts the fake agent first, then drives the server and checks up to three places
// against each other: the HTTP answer, the calls the agent logged, and the session state or
// message rows in the database. The options tests follow one list from the agent's "session/new"
// answer through a set, a refused set or an update by the agent into the stored state. The restore
// tests replay an agent's own session into message rows, then check its ids, times and refusals.
// Objects are mostly compared through Sorted, so the order of their members does not matter.
std::string Sorted(const Json& v) { return json::Dump(json::SortedKeys(v)); }

// The tests read the answer by position, so "model" must stay first. It offers only "quick" and
// "deep", which is why the value "zzz" is refused.
Json Select(const std::string& current) {
  return Json::array({Json{{"id", "model"}, {"category", "model"}, {"type", "select"}, {"currentValue", current},
                           {"options", Json::array({Json{{"value", "quick"}}, Json{{"value", "deep"}}})}},
                      Json{{"id", "web"}, {"type", "boolean"}, {"currentValue", false}}});
}

// For an agent that reports models instead of options. "m,thinking" is the current model and "m"
// its plain twin, so setting the built "thinking" option to "off" has to select "m".
Json Models() {
  return {{"currentModelId", "m,thinking"},
          {"availableModels", Json::array({Json{{"modelId", "m"}, {"name", "M"}}, Json{{"modelId", "m,thinking"}}})}};
}

TEST_F(AcpRuntimeTest, OptionsAreListedAndSetThroughTheRoutes) {
  struct Case {
    std::string name;
    Json session_result;  // what "session/new" answers besides the id
    Json set_reply;       // what "session/set_config_option" answers
    Json body;            // the PUT body
    std::string method;   // what the agent got
    Json params;          // with it (without "sessionId")
    // Read from the first option, whichever one was set: the second case sets "web" and still
    // expects the model's "quick", the third sets "thinking" and expects the model "m".
    std::string current;  // the set option's value in the answer
  };
  const std::vector<Case> cases = {
      {"agent options", {{"configOptions", Select("quick")}}, {{"configOptions", Select("deep")}},
       {{"config_id", "model"}, {"value", "deep"}}, "session/set_config_option",
       {{"configId", "model"}, {"value", "deep"}}, "deep"},
      {"a reply without a list keeps the list", {{"configOptions", Select("quick")}}, Json::object(),
       {{"config_id", "web"}, {"value", true}}, "session/set_config_option",
       {{"configId", "web"}, {"value", true}, {"type", "boolean"}}, "quick"},
      {"built from models", {{"models", Models()}}, nullptr, {{"config_id", "thinking"}, {"value", "off"}},
       "session/set_model", {{"modelId", "m"}}, "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one log, and a call left over from the case before would break the check for
    // no call and the count of one below.
    std::filesystem::remove(LogPath());
    Json new_result = c.session_result;
    new_result["sessionId"] = "acp-opt";
    Agent({{"methods", {{"session/new", {{"result", new_result}}},
                        {"session/set_config_option", {{"result", c.set_reply}}},
                        {"session/set_model", {{"result", nullptr}}}}}});
    const std::string id = NewSession();
    const std::string path = Path(id, "/runtime-config-options");

    // No turn has run yet, so this request itself has to start the agent and open its session to
    // get a list.
    auto listed = Call("GET", path, user_);
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(Parse(listed)["runtime"], "acp:opencode");
    EXPECT_EQ(Parse(listed)["config_options"][0]["id"], "model") << "the agent was bound to list them";

    // Must come before the valid set: the log is still empty of the method here, and the single
    // entry expected later then belongs to the valid set alone.
    auto bad = Call("PUT", path, user_, Json{{"config_id", "model"}, {"value", "zzz"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(Detail(bad), "配置项 \"model\" 不支持值 zzz");
    EXPECT_TRUE(Read(c.method).empty()) << "a refused value never reaches the agent";

    auto set = Call("PUT", path, user_, c.body);
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(Parse(set)["config_options"][0]["currentValue"], c.current);
    auto sent = Read(c.method);
    ASSERT_EQ(sent.size(), 1u);
    Json expected = c.params;
    expected["sessionId"] = "acp-opt";
    EXPECT_EQ(Sorted(sent[0]["params"]), Sorted(expected));
    EXPECT_EQ(Sorted(StoredAcp(id)["config_options"]), Sorted(Parse(set)["config_options"])) << "the list is stored";
    // Asked again, the route has to give the list as changed by the set, not the one "session/new"
    // first returned.
    EXPECT_EQ(Sorted(Parse(Call("GET", path, user_))["config_options"]), Sorted(Parse(set)["config_options"]));
    // Only this case sets the "model" option itself, so only here must the next reply carry the
    // value just set.
    if (c.name == "agent options") {
      auto events = Turn(id, "hi");
      EXPECT_EQ((*Find(events, "message_completed"))["message"]["model"], "deep") << "the reply's model follows the set";
    }
  }
}

TEST_F(AcpRuntimeTest, ASetDuringATurnIsRefusedAndACancelledListingAnswersTheStoredList) {
  // The script holds the turn open after one chunk until a cancel arrives, which gives the refused
  // set a running turn to meet.
  Agent({{"methods", {{"session/new", {{"result", {{"sessionId", "acp-b"}, {"configOptions", Select("quick")}}}}}}},
         {"prompts", Json::array({Json::array({TextChunk("a"), Json{{"wait_cancel", true}}, Json{{"stop", "cancelled"}}})})}});
  const std::string id = NewSession();
  auto turn = TurnAsync(id, "go");
  // Waits up to 10 seconds (500 times 20 ms) for the prompt to reach the agent; a set sent earlier
  // could arrive before the turn runs.
  for (int i = 0; i < 500 && Read("session/prompt").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto busy = Call("PUT", Path(id, "/runtime-config-options"), user_, Json{{"config_id", "model"}, {"value", "deep"}});
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(Detail(busy), "消息生成中暂时无法修改 Runtime 配置");
  // The interrupt lets the script go on past its wait; without it the turn would not end by itself
  // and get() would block.
  Call("POST", Path(id, "/interrupt"), user_);
  turn.get();
  EXPECT_TRUE(Read("session/set_config_option").empty());

  // A caller that gave up before the agent was bound: the stored list, else the failure.
  auto runtime = server_.server().Context().Service<kit::RuntimeRegistry>().Get("acp:opencode");
  // The runtime is called directly because the test needs to hand it a context that is already
  // cancelled. The raw pointer is borrowed from `runtime`, which has to stay in scope while it is
  // used.
  auto* configurator = dynamic_cast<contract::SessionConfigurator*>(runtime.get());
  ASSERT_TRUE(configurator);
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  const std::string fresh = NewSession();
  EXPECT_FALSE(configurator->SessionConfigOptions(cancelled, fresh)) << "nothing stored yet";
  auto s = db::Query(DB(), model::SessionModel()).Where("session_id = ?", {db::V(fresh)}).First();
  ASSERT_TRUE(model::UpdateSessionRuntimeState(DB(), s->id, [](Json& st) -> Result<> {
    // "deep" differs from the "quick" the scripted agent would report, so the answer below can
    // only come from the stored state.
    st["acp"] = Json{{"config_options", Select("deep")}};
    return {};
  }));
  auto stored = configurator->SessionConfigOptions(cancelled, fresh);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ((*stored)[0]["currentValue"], "deep");
}

TEST_F(AcpRuntimeTest, AnAgentsOptionUpdateWithoutAListEmptiesIt) {
  Agent({{"methods", {{"session/new", {{"result", {{"sessionId", "acp-u"}, {"configOptions", Select("quick")}}}}}}},
         {"prompts", Json::array({Json::array({Json{{"update", {{"sessionUpdate", "config_option_update"}}}},
                                               Json{{"stop", "end_turn"}}})})}});
  const std::string id = NewSession();
  // Binds the agent and shows that two options were there, so the empty list after the turn is a
  // real change.
  ASSERT_EQ(Parse(Call("GET", Path(id, "/runtime-config-options"), user_))["config_options"].size(), 2u);
  Turn(id, "hi");
  // An empty array is stored, not a missing member. A reply to a set that has no list keeps the
  // old one; an update without a list clears it.
  EXPECT_EQ(StoredAcp(id)["config_options"], Json::array());
  EXPECT_EQ(Parse(Call("GET", Path(id, "/runtime-config-options"), user_))["config_options"], Json::array());
}

// An agent that lists and loads its own sessions: n1 in `folder` with four messages.
Json NativeAgent(const std::string& folder) {
  // The message id may be empty and the agent's chunks carry none, so the replay covers both
  // messages with a source id and messages without.
  auto user = [](const std::string& id, const std::string& text) {
    return Json{{"sessionUpdate", "user_message_chunk"}, {"messageId", id}, {"content", {{"type", "text"}, {"text", text}}}};
  };
  auto agent = [](const std::string& text) {
    return Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
  };
  return {{"initialize", {{"protocolVersion", 1},
                          {"agentInfo", {{"name", "fake"}, {"version", "1"}}},
                          {"agentCapabilities", {{"loadSession", true}, {"sessionCapabilities", {{"list", Json::object()}}}}}}},
          {"pages", {{"", {{"sessions", Json::array({Json{{"sessionId", "n1"}, {"cwd", folder}, {"title", "旧会话"}}})}}}}},
          {"replay", Json::array({user("", "q1"), agent("a1"), user("u2", "q2"), agent("a2")})}};
}

TEST_F(AcpRuntimeTest, AnAgentsOwnSessionIsListedRestoredOnceAndContinued) {
  test::TempDir project;
  Agent(NativeAgent(project.path()));
  auto listed = Call("GET", "/api/agent/runtimes/acp:opencode/sessions?cwd=" + project.path(), user_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(Parse(listed)["sessions"][0]["session_id"], "n1");
  EXPECT_EQ(Parse(listed)["sessions"][0]["cwd"], project.path());

  // The blank after the runtime's name is deliberate: the answer must show it trimmed. A limit of
  // 3 against four replayed messages drops the oldest, "q1".
  const Json body = {{"runtime", "acp:opencode "}, {"native_session_id", "n1"}, {"cwd", project.path()}, {"history_limit", 3}};
  const Time before = Time::Now();
  auto restored = Call("POST", "/api/agent/sessions/restore", user_, body);
  ASSERT_EQ(restored.status, 200) << restored.body;
  const Json session = Parse(restored);
  const std::string id = json::GetString(session, "session_id");
  EXPECT_EQ(session["name"], "OpenCode 会话");
  EXPECT_EQ(session["role_name"], "OpenCode");
  EXPECT_EQ(session["role_avatar_url"], "/agent/opencode.png");
  EXPECT_EQ(session["runtime"], "acp:opencode");
  EXPECT_EQ(session["message_count"], 3);
  EXPECT_EQ(session["config"]["permission_mode"], "bypassPermissions");
  EXPECT_EQ(Sorted(session["config"]["acp_binding"]),
            Sorted(Json{{"profile_id", "acp:opencode"}, {"session_id", "n1"}, {"cwd", project.path()},
                        {"origin", "local_agent"}, {"history_limit", 3}, {"history_imported", true},
                        {"history_imported_count", 3}}));

  auto rows = Messages(id);
  ASSERT_EQ(rows.size(), 3u) << "the last three of four";
  const std::vector<std::pair<std::string, std::string>> expected = {{"assistant", "a1"}, {"user", "q2"}, {"assistant", "a2"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].role, expected[i].first);
    EXPECT_EQ(rows[i].content_json, R"([{"type":"text","text":")" + expected[i].second + R"("}])");
    EXPECT_EQ(rows[i].status, "completed");
    // In a UUID's text the version digit follows 8 digits, a dash, 4 digits and another dash, so
    // it sits at index 14.
    EXPECT_EQ(rows[i].message_id.substr(14, 1), "5") << "a version-5 id";
    if (i > 0) {
      EXPECT_EQ(rows[i].created_at.instant - rows[i - 1].created_at.instant, std::chrono::milliseconds(1));
    }
    // The rows are dated backwards from the session's last activity T, at T-3, T-2 and T-1 ms.
    // With T no earlier than `before`, the first row may lie up to 3 ms ahead of it.
    EXPECT_GE(rows[i].created_at.instant, before.instant - std::chrono::milliseconds(3));
  }
  // The name joins the session, the agent's session, the source id and the position among the kept
  // messages: q2 is at 1 after a1, though it was third in the replay. Without a source id, as for
  // a1, "message-" and the position stand in.
  EXPECT_EQ(rows[1].message_id,
            crypto::NameUUID(crypto::kOIDNamespace, id + "|n1|u2|1")) << "named after its own source id";
  EXPECT_EQ(rows[0].message_id, crypto::NameUUID(crypto::kOIDNamespace, id + "|n1|message-0|0"));
  auto s = db::Query(DB(), model::SessionModel()).Where("session_id = ?", {db::V(id)}).First();
  EXPECT_EQ(s->last_activity.instant - rows[2].created_at.instant, std::chrono::milliseconds(1));

  // Again: the same session, no agent started.
  const size_t started = Read("initialize").size();
  auto again = Call("POST", "/api/agent/sessions/restore", user_, Json{{"runtime", "acp:opencode"}, {"native_session_id", "n1"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Parse(again)["session_id"], id);
  EXPECT_EQ(Read("initialize").size(), started);

  // Its next turn continues the agent's session in its folder.
  EXPECT_TRUE(Find(Turn(id, "more"), "message_completed"));
  auto loads = Read("session/load");
  ASSERT_FALSE(loads.empty());
  // The restore loaded the session too, so the last load is the one that belongs to this turn.
  EXPECT_EQ(loads.back()["params"]["sessionId"], "n1");
  EXPECT_EQ(loads.back()["params"]["cwd"], project.path());
  // Three restored messages plus this turn's question and reply; the history replayed by the new
  // load must not be stored a second time.
  EXPECT_EQ(Messages(id).size(), 5u);
}

TEST_F(AcpRuntimeTest, RestoreRefusalsStoreNothing) {
  test::TempDir project;
  Json agent = NativeAgent(project.path());
  // Makes loading fail for the last case, whose body is valid and therefore gets as far as the
  // agent. The other bodies are each refused for a fault of their own.
  agent["methods"] = {{"session/load", {{"error", {{"code", 7}, {"message", "gone"}}}}}};
  Agent(agent);
  const std::string restore = "/api/agent/sessions/restore";
  struct Case {
    std::string name;
    Json body;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"the built-in runtime", {{"runtime", "zede"}, {"native_session_id", "n1"}, {"cwd", project.path()}},
       "请选择有效的本机 Agent Runtime"},
      {"a blank id", {{"runtime", "acp:opencode"}, {"native_session_id", "  "}, {"cwd", project.path()}}, "原生会话 ID 不能为空"},
      {"a relative folder", {{"runtime", "acp:opencode"}, {"native_session_id", "n1"}, {"cwd", "rel"}},
       "原生会话项目目录必须是绝对路径"},
      {"beyond the integer range", {{"runtime", "acp:opencode"}, {"native_session_id", "n1"}, {"cwd", project.path()},
                                    {"history_limit", 1e300}},
       "历史消息数量必须在 0 到 1000 之间"},
      {"a failing load", {{"runtime", "acp:opencode"}, {"native_session_id", "n1"}, {"cwd", project.path()}},
       "恢复 Agent 原生会话失败: ACP 7: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", restore, user_, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Detail(r), c.detail);
  }
  // Counted after all the cases, so it also covers the failed load, where the agent had already
  // been asked. The test creates no session itself, hence zero.
  EXPECT_EQ(db::Query(DB(), model::SessionModel()).Count().value(), 0);
  EXPECT_EQ(db::Query(DB(), model::MessageModel()).Count().value(), 0);

  // The same request without a token is sent twice. With local agents on, the missing sign-in
  // decides (401); once they are switched off, the mode decides first (403). The switch comes last
  // because the restores above need local agents on.
  EXPECT_EQ(Call("POST", restore, "", cases[0].body).status, 401);
  server_.server().Context().Service<kit::RuntimeRegistry>().SetLocalAgents(false);
  auto off = Call("POST", restore, "", cases[0].body);
  EXPECT_EQ(off.status, 403) << "local mode is checked before the sign-in";
  EXPECT_EQ(Detail(off), "本机 Agent 会话仅在本地桌面模式可用");
}

}  // namespace
}  // namespace orv::agent::acp
