#include <gtest/gtest.h>

#include <functional>

#include "modules/agent/runtime/acp/turns/acp_fixture.h"
#include "support/run_events.h"

namespace orv::agent::acp {
namespace {

Json ToolCallDone() {
  return Json{{"update", Json{{"sessionUpdate", "tool_call"},
                              {"toolCallId", "t1"},
                              {"title", "ls"},
                              {"kind", "execute"},
                              {"rawInput", Json{{"command", "ls"}}},
                              {"status", "completed"},
                              {"content", Json::array({Json{{"type", "content"},
                                                            {"content", Json{{"type", "text"}, {"text", "a.txt"}}}}})}}}};
}

Json ModelOptions() {
  return Json::array({Json{{"id", "model"}, {"category", "model"}, {"type", "select"}, {"currentValue", "m-large"},
                           {"options", Json::array({Json{{"value", "m-large"}, {"name", "Large"}}})}}});
}

TEST_F(AcpRuntimeTest, TextTurnStreamsStoresAndSendsOnlyTheMessageNextTime) {
  Agent({{"methods", {{"session/new", {{"result", {{"sessionId", "acp-1"}, {"configOptions", ModelOptions()}}}}}}},
         {"prompts", Json::array({Json::array({ThoughtChunk("想"), ThoughtChunk("一想"), TextChunk("Hel"), TextChunk("lo"),
                                               ToolCallDone(), TextChunk("done"), Json{{"stop", "end_turn"}}})})}});
  const std::string id = NewSession();
  auto events = Turn(id, "hi");
  EXPECT_EQ(Types(events), (std::vector<std::string>{"runtime_started", "thinking_start", "thinking_delta", "thinking_delta",
                                                     "text_delta", "text_delta", "tool_call_started", "tool_call_delta",
                                                     "tool_call_completed", "tool_call_finished", "text_delta",
                                                     "message_completed", "done"}));
  for (const auto& e : events) {
    EXPECT_FALSE(e.contains("serial")) << e;
    EXPECT_FALSE(e.contains("timestamp")) << e;
  }
  const Json* completed = Find(events, "message_completed");
  ASSERT_TRUE(completed);
  EXPECT_EQ((*completed)["stop_reason"], "end_turn");
  EXPECT_EQ((*completed)["message"]["model"], "m-large");
  EXPECT_EQ(json::GetString(*Find(events, "tool_call_started"), "tool_name"), "Bash");
  EXPECT_EQ(json::GetString(*Find(events, "tool_call_finished"), "content"), "a.txt");

  auto rows = Messages(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].role, "user");
  EXPECT_EQ(rows[0].content_json, R"([{"type":"text","text":"hi"}])");
  Json blocks = *json::Parse(rows[1].content_json);
  std::vector<std::string> kinds;
  for (const auto& b : blocks) kinds.push_back(json::GetString(b, "type"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"thinking", "text", "tool_use", "tool_result", "text"}));
  EXPECT_EQ(blocks[0]["thinking"], "想一想");
  EXPECT_EQ(blocks[1]["text"], "Hello");
  EXPECT_EQ(rows[1].model_name, "m-large");

  const std::string first = PromptText(0);
  EXPECT_TRUE(first.starts_with("[当前运行环境]\n你当前通过 ACP runtime 接入OrvaneAI，runtime=acp:opencode。")) << first;
  EXPECT_TRUE(first.ends_with("\n\n[用户消息]\nhi")) << first;
  Json acp = StoredAcp(id);
  EXPECT_EQ(acp["session_id"], "acp-1");
  EXPECT_EQ(acp["profile_id"], "acp:opencode");
  for (auto key : {"environment", "role", "channel", "workspace_files", "skills"})
    EXPECT_EQ(acp["runtime_context_hashes"][key].get<std::string>().size(), 64u) << key;

  Turn(id, "again");
  EXPECT_EQ(PromptText(1), "[用户消息]\nagain");
  EXPECT_EQ(Read("initialize").size(), 2u) << "the probe and the bound agent; the second turn binds nothing";
}

// A turn of text, thoughts, a finished tool call and a permission request: each event the
// stream carries is one the API document declares, with members it declares.
TEST_F(AcpRuntimeTest, EveryEventOfATurnIsOneTheDocumentDeclares) {
  Agent({{"prompts", Json::array({Json::array({ThoughtChunk("hm"), TextChunk("Hel"), ToolCallDone(), EditPermission(),
                                               TextChunk("lo"), Json{{"stop", "end_turn"}}})})}});
  const std::string id = NewSession({{"permission_mode", "default"}});
  auto turn = TurnAsync(id, "edit");
  WaitPending(id);
  EXPECT_EQ(Call("POST", Path(id, "/tool-approval"), user_, Json{{"approved", true}}).status, 200);
  auto events = turn.get();
  for (const char* type : {"runtime_started", "thinking_delta", "text_delta", "tool_call_completed",
                           "tool_call_finished", "tool_approval_required", "message_completed", "done"})
    EXPECT_TRUE(Find(events, type)) << type;
  test::ExpectDeclaredRunEvents(test::DeclaredRunEvent(server_.URL("/openapi.json")), events);
}

TEST_F(AcpRuntimeTest, PermissionRequestsFollowThePermissionMode) {
  struct Case {
    std::string name;
    Json config;
    std::optional<bool> approve;  // the user's answer; none: granted without asking
    std::string option;
  };
  const std::vector<Case> cases = {
      {"approved", {{"permission_mode", "default"}}, true, "always"},
      {"denied", {{"permission_mode", "default"}}, false, "no"},
      {"bypass", {{"permission_mode", "bypassPermissions"}}, std::nullopt, "always"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(LogPath());
    Agent({{"prompts", Json::array({Json::array({TextChunk("x"), EditPermission(), Json{{"stop", "end_turn"}}})})}});
    const std::string id = NewSession(c.config);
    std::vector<Json> events;
    if (c.approve) {
      auto turn = TurnAsync(id, "edit");
      Json approval = WaitPending(id);
      EXPECT_EQ(approval["tool_name"], "Edit");
      EXPECT_EQ(approval["tool_call_id"], "edit-1");
      EXPECT_FALSE(approval.contains("interaction_type"));
      auto r = Call("POST", Path(id, "/tool-approval"), user_, Json{{"approved", *c.approve}});
      EXPECT_EQ(r.status, 200) << r.body;
      events = turn.get();
      EXPECT_TRUE(Find(events, "tool_approval_required"));
    } else {
      events = Turn(id, "edit");
      EXPECT_FALSE(Find(events, "tool_approval_required"));
    }
    const auto types = Types(events);
    EXPECT_EQ(types.back(), "done");
    EXPECT_EQ(std::count(types.begin(), types.end(), "done"), 1);
    EXPECT_TRUE(Find(events, "message_completed"));
    auto replies = Replies();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(json::Dump(json::SortedKeys(replies.back()["result"])),
              json::Dump(json::SortedKeys(Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", c.option}}}})));
    EXPECT_FALSE(json::GetBool(Parse(Call("GET", Path(id, "/pending-approval"), user_)), "pending"));
  }
}

Json AskQuestion() {
  return Json{{"request", "session/request_permission"},
              {"params", Json{{"toolCall", Json{{"toolCallId", "ask-1"}, {"title", "AskUserQuestion"},
                                                {"rawInput", Json{{"question", "颜色?"}, {"header", "颜色"},
                                                                  {"options", Json::array({"红", "蓝"})}}}}},
                              {"options", Json::array({Json{{"optionId", "r"}, {"kind", "allow_once"}, {"name", "红"}},
                                                       Json{{"optionId", "b"}, {"kind", "allow_once"}, {"name", "蓝"}},
                                                       Json{{"optionId", "no"}, {"kind", "reject_once"}, {"name", "No"}}})}}}};
}
Json Form() {
  return Json{{"request", "elicitation/create"},
              {"params", Json{{"message", "补充"},
                              {"requestedSchema", Json{{"type", "object"},
                                                       {"properties", Json{{"n", Json{{"type", "integer"}}},
                                                                           {"ok", Json{{"type", "boolean"}}}}}}}}}};
}

TEST_F(AcpRuntimeTest, QuestionsAndFormsAreAnsweredOrRefusedInChannels) {
  struct Case {
    std::string name;
    Json step;
    std::string source;  // "" for a web session
    Json answer;         // the user's answer; null: answered at once
    Json reply;          // what the agent got
  };
  const std::vector<Case> cases = {
      {"question", AskQuestion(), "", Json{{"approved", true}, {"answers", Json{{"颜色", "蓝"}}}},
       Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", "b"}}}}},
      {"form", Form(), "", Json{{"approved", true}, {"answers", Json{{"n", "42"}, {"ok", "true"}}}},
       Json{{"action", "accept"}, {"content", Json{{"n", 42}, {"ok", true}}}}},
      {"question in feishu", AskQuestion(), "feishu", nullptr,
       Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", "no"}}}}},
      {"form in feishu", Form(), "feishu", nullptr, Json{{"action", "decline"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(LogPath());
    Agent({{"prompts", Json::array({Json::array({c.step, Json{{"stop", "end_turn"}}})})}});
    const std::string id = NewSession();
    if (!c.source.empty()) SetConfig(id, {{"source", c.source}});
    if (c.answer.is_null()) {
      Turn(id, "q");
    } else {
      auto turn = TurnAsync(id, "q");
      Json approval = WaitPending(id);
      EXPECT_EQ(approval["tool_name"], "AskUserQuestion");
      EXPECT_TRUE(approval["input_data"]["questions"].is_array());
      // Answers that are no object are refused naming them, and the question still waits.
      auto wrong = Call("POST", Path(id, "/tool-approval"), user_, Json{{"approved", true}, {"answers", "蓝"}});
      EXPECT_EQ(wrong.status, 400) << wrong.body;
      EXPECT_NE(Detail(wrong).find("\"answers\""), std::string::npos) << wrong.body;
      EXPECT_EQ(Call("POST", Path(id, "/tool-approval"), user_, c.answer).status, 200);
      auto events = turn.get();
      EXPECT_TRUE(Find(events, "tool_approval_required"));
    }
    auto replies = Replies();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(json::Dump(json::SortedKeys(replies.back()["result"])), json::Dump(json::SortedKeys(c.reply)));
  }
}

TEST_F(AcpRuntimeTest, AnUnservedMethodGetsAnError) {
  Agent({{"prompts", Json::array({Json::array({Json{{"request", "fs/read_text_file"}, {"params", Json{{"path", "/etc/passwd"}}}},
                                               Json{{"stop", "end_turn"}}})})}});
  Turn(NewSession(), "read");
  auto replies = Replies();
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back()["error"]["code"], -32000);
  EXPECT_EQ(replies.back()["error"]["message"], "暂不支持 ACP 客户端方法 fs/read_text_file");
}

TEST_F(AcpRuntimeTest, BindingResumesLoadsOrCreatesByCapabilities) {
  struct Case {
    std::string name;
    Json capabilities;
    Json methods;
    Json binding;  // "acp_binding" of the session; null for none
    std::string method;  // the session method the agent got last; "" for none
    std::string error;   // the turn's error text; "" for a reply
  };
  const Json stored_id = "stored-7";
  const std::vector<Case> cases = {
      {"resume", {{"sessionCapabilities", {{"resume", nullptr}}}}, Json::object(), nullptr, "session/resume", ""},
      {"load", {{"loadSession", true}}, Json::object(), nullptr, "session/load", ""},
      {"neither", Json::object(), Json::object(), nullptr, "", "ACP Agent 不支持恢复已有会话"},
      {"failed unbound resume", {{"loadSession", true}}, {{"session/load", {{"error", {{"code", 1}, {"message", "gone"}}}}}},
       nullptr, "session/new", ""},
      {"failed bound resume", {{"loadSession", true}}, {{"session/load", {{"error", {{"code", 1}, {"message", "gone"}}}}}},
       Json{{"origin", "local_agent"}, {"cwd", "/tmp"}, {"session_id", "native-1"}}, "session/load",
       "恢复绑定的原生 Agent 会话失败: ACP 1: gone"},
      {"no sessionId", Json::object(), {{"session/new", {{"result", Json::object()}}}}, Json::object(), "session/new",
       "ACP Agent 未返回 sessionId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(LogPath());
    Agent({{"initialize", {{"protocolVersion", 1}, {"agentInfo", {{"name", "fake"}, {"version", "1"}}},
                           {"agentCapabilities", c.capabilities}}},
           {"methods", c.methods}});
    const std::string id = NewSession();
    if (c.binding.is_null()) {
      auto s = db::Query(DB(), model::SessionModel()).Where("session_id = ?", {db::V(id)}).First();
      ASSERT_TRUE(model::UpdateSessionRuntimeState(DB(), s->id, [&](Json& st) -> Result<> {
        st["acp"] = Json{{"session_id", stored_id}, {"runtime_context_hashes", Json{{"role", "old"}}}};
        return {};
      }));
    } else {
      SetConfig(id, {{"acp_binding", c.binding}});
    }
    auto events = Turn(id, "hi");
    std::string last;
    for (const auto& l : AgentLog()) {
      const std::string m = json::GetString(l["msg"], "method");
      if (m.starts_with("session/") && m != "session/prompt") last = m;
    }
    EXPECT_EQ(last, c.method);
    if (c.error.empty()) {
      EXPECT_TRUE(Find(events, "message_completed")) << json::Dump(events);
      if (c.method == "session/new") {
        EXPECT_FALSE(PromptText(0).starts_with("[用户消息]")) << "new agent session: all blocks";
      } else {
        EXPECT_EQ(Read(c.method).back()["params"]["sessionId"], stored_id);
        EXPECT_TRUE(PromptText(0).starts_with("[当前运行环境]")) << "the stored digests name no current block";
      }
    } else {
      const Json* error = Find(events, "error");
      ASSERT_TRUE(error) << json::Dump(events);
      EXPECT_EQ(json::GetString(*error, "message"), c.error);
      for (int pid : AgentPids()) EXPECT_TRUE(WaitGone(pid)) << "no process left after a failed binding";
    }
    EXPECT_EQ(Types(events).back(), "done");
  }
}

// The folder of a bound agent session reaches the agent, the stored state and the prompt
// cleaned: no blanks around it, no closing slash.
TEST_F(AcpRuntimeTest, ABoundFolderIsUsedCleaned) {
  Agent({{"initialize", {{"protocolVersion", 1}, {"agentCapabilities", {{"sessionCapabilities", {{"resume", nullptr}}}}}}}});
  const std::string project = bin_.Join("proj");
  std::filesystem::create_directories(project);
  const std::string id = NewSession();
  SetConfig(id, {{"acp_binding", {{"origin", "local_agent"}, {"cwd", "  " + project + "/  "}, {"session_id", "native-1"}}}});
  auto events = Turn(id, "hi");
  ASSERT_TRUE(Find(events, "message_completed")) << json::Dump(events);
  ASSERT_EQ(Read("session/resume").size(), 1u);
  EXPECT_EQ(Read("session/resume")[0]["params"]["cwd"], project);
  EXPECT_EQ(StoredAcp(id)["cwd"], project);
  EXPECT_NE(PromptText(0).find("当前会话工作区: " + project + "\n"), std::string::npos) << PromptText(0);
}

// The agent that starts through npx: its detection asks the launcher for installed packages
// only, the turn itself starts the profile's own command.
TEST_F(AcpRuntimeTest, TheLauncherIsOfflineForDetectionOnly) {
  Json scenario = {{"log", LogPath()}};
  test::WriteFakeAcpAgent(bin_, "claude-agent", scenario);
  const std::string args = bin_.Join("npx-args");
  bin_.Write("npx", "#!/bin/sh\necho \"$*\" >> '" + args + "'\nexec '" + bin_.Join("claude-agent") + "' \"$@\"\n");
  ::chmod(bin_.Join("npx").c_str(), 0755);
  auto created = Call("POST", "/api/agent/sessions", user_, Json{{"runtime", "acp:claude-code"}});
  ASSERT_EQ(created.status, 200) << created.body;
  auto events = Turn(json::GetString(Parse(created), "session_id"), "hi");
  ASSERT_TRUE(Find(events, "message_completed")) << json::Dump(events);

  std::vector<std::string> starts;
  std::ifstream in(args);
  for (std::string line; std::getline(in, line);) starts.push_back(line);
  ASSERT_GE(starts.size(), 2u);
  EXPECT_EQ(starts.back(), "--no @zed-industries/claude-code-acp") << "the turn's agent";
  for (size_t i = 0; i + 1 < starts.size(); ++i)
    EXPECT_EQ(starts[i], "--offline --no @zed-industries/claude-code-acp") << "a detection";
}

TEST_F(AcpRuntimeTest, AMissingCommandIsReportedWithTheWayToConfigureIt) {
  const std::string id = NewSession();  // no agent on PATH
  auto events = Turn(id, "hi");
  ASSERT_EQ(Types(events), (std::vector<std::string>{"error", "done"}));
  EXPECT_TRUE(json::GetString(events[0], "message").starts_with("OpenCode 不可用: 未找到命令: opencode\n"))
      << events[0];
  EXPECT_EQ(Messages(id).size(), 1u) << "the user message stays";
}

// An agent's turn whose owner is disabled mid-reply is cancelled and keeps nothing of what it
// said (an interrupt by the user keeps it).
TEST_F(AcpRuntimeTest, ATurnWhoseOwnerIsDisabledStoresNothingMore) {
  Agent({{"prompts", Json::array({Json::array({TextChunk("a"), Json{{"wait_cancel", true}}, Json{{"stop", "cancelled"}}})})}});
  const std::string id = NewSession();
  auto turn = TurnAsync(id, "go");
  for (int i = 0; i < 500 && Read("session/prompt").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the chunk is in

  ASSERT_EQ(Call("PUT", "/api/users/" + std::to_string(user_id_), admin_, Json{{"is_active", false}}).status, 200);
  auto events = turn.get();
  EXPECT_EQ(Types(events).back(), "done");
  EXPECT_EQ(Read("session/cancel").size(), 1u);
  EXPECT_EQ(Messages(id).size(), 1u) << "the user's message only";
}

// A disabled or deleted owner's agents end with their runs; another user's agent runs on.
TEST_F(AcpRuntimeTest, DisablingOrDeletingTheOwnerEndsTheirAgents) {
  Agent(Json::object());
  // A session of the token's user and the pid of the agent that answered its first turn.
  const auto agent_of = [&](const std::string& token) {
    auto made = Call("POST", "/api/agent/sessions", token, Json{{"runtime", "acp:opencode"}});
    EXPECT_EQ(made.status, 200) << made.body;
    const std::string id = json::GetString(Parse(made), "session_id");
    EXPECT_EQ(Call("POST", Path(id, "/messages/stream"), token, Json{{"content", "hi"}}).status, 200);
    int pid = 0;
    for (const auto& l : AgentLog())
      if (json::GetString(l["msg"], "method") == "session/prompt") pid = static_cast<int>(json::GetInt(l, "pid"));
    return pid;
  };
  const int theirs = agent_of(Token(InsertUser("bystander", "secret123"), "bystander"));
  ASSERT_TRUE(Alive(theirs));

  struct Case {
    const char* name;
    std::function<int(int64_t user_id)> end;
  } cases[] = {
      {"disable",
       [&](int64_t u) { return Call("PUT", "/api/users/" + std::to_string(u), admin_, Json{{"is_active", false}}).status; }},
      {"delete", [&](int64_t u) { return Call("DELETE", "/api/users/" + std::to_string(u), admin_).status; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t owner = InsertUser(std::string("leaving-") + c.name, "secret123");
    const int mine = agent_of(Token(owner, std::string("leaving-") + c.name));
    ASSERT_TRUE(Alive(mine));
    ASSERT_NE(mine, theirs);
    ASSERT_EQ(c.end(owner), 200);
    EXPECT_TRUE(WaitGone(mine));
    EXPECT_TRUE(Alive(theirs));
  }
}

TEST_F(AcpRuntimeTest, ReplayDuringAndAfterATurn) {
  Agent({{"prompts", Json::array({Json::array({TextChunk("a"), Json{{"wait_cancel", true}}, Json{{"stop", "cancelled"}}})})}});
  const std::string id = NewSession();
  auto idle = Events(Call("GET", Path(id, "/reconnect-stream"), user_).body);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(json::Dump(json::SortedKeys(idle[0])), R"({"status":"idle","type":"done"})");

  auto turn = TurnAsync(id, "go");
  for (int i = 0; i < 500 && Read("session/prompt").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto follower = std::async(std::launch::async, [&] { return Events(Call("GET", Path(id, "/reconnect-stream"), user_).body); });
  auto second = std::async(std::launch::async, [&] { return Turn(id, "second"); });
  for (int i = 0; i < 500 && !json::GetBool(Parse(Call("GET", Path(id, "/generation-status"), user_)), "is_generating"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets the followers attach
  EXPECT_TRUE(json::GetBool(Parse(Call("POST", Path(id, "/interrupt"), user_)), "success"));
  auto events = turn.get();
  EXPECT_EQ(Types(events).back(), "done");
  EXPECT_EQ(Types(follower.get()).back(), "done");
  EXPECT_EQ(Types(second.get()).back(), "done");
  EXPECT_EQ(Messages(id).size(), 2u) << "the second request replayed the turn and stored nothing";
  EXPECT_EQ(Read("session/cancel").size(), 1u);

  auto after = Events(Call("GET", Path(id, "/reconnect-stream"), user_).body);
  EXPECT_EQ(Types(after).front(), "runtime_started");
  EXPECT_EQ(json::Dump(json::SortedKeys(after.back())), R"({"status":"idle","type":"done"})");
}

TEST_F(AcpRuntimeTest, AnAgentIgnoringCancelIsClosedAndTheTurnEndsInterrupted) {
  Agent({{"prompts", Json::array({Json::array({TextChunk("partial"), Json{{"never", true}}})})}});
  const std::string id = NewSession();
  auto turn = TurnAsync(id, "go");
  for (int i = 0; i < 500 && Read("session/prompt").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(json::GetBool(Parse(Call("POST", Path(id, "/interrupt"), user_)), "success"));
  auto events = turn.get();
  const Json* interrupted = Find(events, "interrupted");
  ASSERT_TRUE(interrupted) << json::Dump(events);
  EXPECT_EQ((*interrupted)["message"]["status"], "interrupted");
  for (int pid : AgentPids()) EXPECT_TRUE(WaitGone(pid));

  Agent({{"initialize", {{"protocolVersion", 1}, {"agentInfo", {{"name", "fake"}, {"version", "1"}}},
                         {"agentCapabilities", {{"loadSession", true}}}}},
         {"prompts", Json::array({Json::array({TextChunk("ok"), Json{{"stop", "end_turn"}}})})}});
  EXPECT_TRUE(Find(Turn(id, "again"), "message_completed")) << "the next turn binds a new agent and loads its session";
  EXPECT_EQ(Read("session/load").size() + Read("session/resume").size() + Read("session/new").size(), 2u);
}

Json ImageResult(const std::string& id, const Json& image) {
  return Json{{"update", Json{{"sessionUpdate", "tool_call"},
                              {"toolCallId", id},
                              {"kind", "read"},
                              {"status", "completed"},
                              {"content", Json::array({Json{{"type", "content"}, {"content", image}}})}}}};
}

TEST_F(AcpRuntimeTest, ImageResultsAreSavedOnlyFromDataOrReachableRegularFiles) {
  const std::string id = NewSession();
  auto s = db::Query(DB(), model::SessionModel()).Where("session_id = ?", {db::V(id)}).First();
  ASSERT_TRUE(s);
  test::TempDir outside;
  outside.Write("secret.png", "SECRET");
  struct Case {
    std::string name;
    Json image;
    std::string saved;  // the file's bytes; "" when nothing is saved
  };
  const std::vector<Case> cases = {
      {"base64", Json{{"type", "image"}, {"mimeType", "image/png"}, {"data", "aGVsbG8="}}, "hello"},
      {"uri in the workspace", Json{{"type", "image"}, {"uri", "inside.png"}}, "INSIDE"},
      {"uri outside the roots", Json{{"type", "image"}, {"uri", outside.Join("secret.png")}, {"data", "b2s="}}, "ok"},
      {"uri outside, no data", Json{{"type", "image"}, {"uri", outside.Join("secret.png")}}, ""},
      {"fifo", Json{{"type", "image"}, {"uri", "pipe.png"}}, ""},
  };
  // One agent process answers every turn: the first binds (and so makes the workspace), each
  // later one returns one image.
  Json prompts = Json::array({Json::array({TextChunk("x")})});
  for (size_t i = 0; i < cases.size(); ++i)
    prompts.push_back(Json::array({ImageResult("img:" + std::to_string(i + 1), cases[i].image)}));
  Agent({{"prompts", prompts}});
  Turn(id, "bind");
  const std::string workspace = json::GetString(StoredAcp(id), "cwd");
  ASSERT_FALSE(workspace.empty());
  {
    std::ofstream(workspace + "/inside.png") << "INSIDE";
  }
  ASSERT_EQ(::mkfifo((workspace + "/pipe.png").c_str(), 0600), 0);

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    auto events = Turn(id, "draw");
    const Json* finished = Find(events, "tool_call_finished");
    ASSERT_TRUE(finished) << json::Dump(events);
    const std::string file = workspace + "/generated/img_" + std::to_string(n) + ".png";
    if (c.saved.empty()) {
      EXPECT_FALSE(std::filesystem::exists(file));
      EXPECT_EQ(json::GetString(*finished, "content"), "");
    } else {
      std::ifstream in(file);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes, c.saved);
      EXPECT_EQ(json::GetString(*finished, "content"), "生成文件：@generated/img_" + std::to_string(n) + ".png");
    }
  }
}

// "generated" made a link to a folder outside the workspace: the picture is not saved there and
// that folder keeps its mode.
TEST_F(AcpRuntimeTest, AnImageIsNeverWrittenThroughALinkedGeneratedFolder) {
  const std::string id = NewSession();
  test::TempDir outside;
  ASSERT_EQ(::chmod(outside.path().c_str(), 0700), 0);
  const Json image = {{"type", "image"}, {"mimeType", "image/png"}, {"data", "aGVsbG8="}};
  Agent({{"prompts", Json::array({Json::array({TextChunk("x")}), Json::array({ImageResult("img:1", image)})})}});
  Turn(id, "bind");
  const std::string workspace = json::GetString(StoredAcp(id), "cwd");
  ASSERT_FALSE(workspace.empty());
  std::filesystem::create_symlink(outside.path(), workspace + "/generated");

  auto events = Turn(id, "draw");
  const Json* finished = Find(events, "tool_call_finished");
  ASSERT_TRUE(finished) << json::Dump(events);
  EXPECT_EQ(json::GetString(*finished, "content"), "");
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  struct stat st {};
  ASSERT_EQ(::stat(outside.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

class AcpIdleTest : public AcpRuntimeTest {
 protected:
  AcpIdleTest() : AcpRuntimeTest("acp_turn_idle_seconds = 1\n") {}
};

TEST_F(AcpIdleTest, ASilentAgentEndsTheTurnButAWaitingQuestionDoesNot) {
  Agent({{"prompts", Json::array({Json::array({EditPermission(), Json{{"never", true}}})})}});
  const std::string id = NewSession({{"permission_mode", "default"}});
  auto turn = TurnAsync(id, "go");
  WaitPending(id);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // longer than the limit, while the user is asked
  EXPECT_TRUE(json::GetBool(Parse(Call("GET", Path(id, "/pending-approval"), user_)), "pending"));
  Call("POST", Path(id, "/tool-approval"), user_, Json{{"approved", true}});
  auto events = turn.get();
  const Json* error = Find(events, "error");
  ASSERT_TRUE(error) << json::Dump(events);
  EXPECT_EQ(json::GetString(*error, "message"), "ACP Agent 长时间无响应");
  for (int pid : AgentPids()) EXPECT_TRUE(WaitGone(pid));
}

TEST_F(AcpRuntimeTest, DeletingTheSessionAndStoppingTheServerEndTheAgents) {
  Agent({{"child", true}});
  const std::string a = NewSession();
  const std::string b = NewSession();
  Turn(a, "hi");
  std::ifstream child_file(LogPath() + ".child");
  int child = 0;
  child_file >> child;
  std::filesystem::remove(LogPath() + ".child");
  Turn(b, "hi");
  ASSERT_GT(child, 0);
  std::vector<int> pids;
  for (const auto& l : AgentLog())
    if (json::GetString(l["msg"], "method") == "session/prompt") pids.push_back(static_cast<int>(json::GetInt(l, "pid")));
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(Alive(pids[0]));
  auto runtime = server_.server().Context().Service<kit::RuntimeRegistry>().Get("acp:opencode");
  auto replayed = [&](const std::string& id) {
    std::vector<Json> events;
    runtime->Replay(Context::Background(), id, [&](const Json& e) { events.push_back(e); });
    return events.size();
  };
  EXPECT_GT(replayed(a), 1u) << "the turn, kept for a reconnecting client";
  EXPECT_EQ(Call("DELETE", Path(a, ""), user_).status, 200);
  EXPECT_EQ(replayed(a), 1u) << "only the idle done once the session is deleted";
  EXPECT_TRUE(WaitGone(pids[0]));
  EXPECT_TRUE(WaitGone(child)) << "the agent's whole group";
  EXPECT_TRUE(Alive(pids[1]));
  ASSERT_TRUE(server_.server().Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(10))));
  EXPECT_TRUE(WaitGone(pids[1]));
}

}  // namespace
}  // namespace orv::agent::acp
