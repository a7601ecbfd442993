// Whole runs of the built-in runtime whose model asks for the built-in tools: the fake
// provider plays the tool calls, the tools work on the session's real workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "config/paths.h"
#include "fakes/openai_server.h"
#include "modules/agent/knowledge/knowledge.h"
#include "modules/agent/model/role.h"
#include "modules/agent/model/session.h"
#include "modules/agent/runtime/zede/prompt.h"
#include "modules/agent/runtime/zede/runtime.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "support/event_recorder.h"
#include "tools_fixture.h"

namespace orv::test {
namespace {

using fakes::ChatScript;
using namespace std::chrono_literals;

class BuiltinToolRunTest : public BuiltinToolsTest {
 protected:
  void SetUp() override {
    BuiltinToolsTest::SetUp();
    if (HasFatalFailure()) return;
    AddProvider(fake_.BaseURL(), "deepseek", "deepseek-chat");
    session_.config_json = R"({"permission_mode": "bypassPermissions"})";
    StoreSession();
    if (HasFatalFailure()) return;
    agent::zede::RuntimeOptions options;
    options.turn.idle_timeout = 5s;
    runtime_ = std::make_unique<agent::zede::BuiltinRuntime>(mc_, options);
  }

  static ChatScript ToolCall(const std::string& id, const std::string& tool, const Json& args) {
    return std::move(ChatScript::Stream().ToolCall(0, id, tool, json::Dump(args)).Finish("tool_calls").Done());
  }

  // The blocks of the stored assistant message of the run.
  Json AssistantBlocks() {
    auto rows = db::Query(DB(), agent::model::MessageModel())
                    .Where("session_id = ? AND role = ?", {db::V(session_.session_id), db::V("assistant")})
                    .All();
    EXPECT_TRUE(rows && rows->size() == 1u);
    return rows && !rows->empty() ? *json::Parse(rows->front().content_json) : Json::array();
  }

  Result<> Run(EventRecorder& rec) {
    return runtime_->Run(Context::Background(), {session_.session_id, Json{{"content", "go"}}}, rec.Sink());
  }

  fakes::OpenAIServer fake_;
  std::unique_ptr<agent::zede::BuiltinRuntime> runtime_;
};

TEST_F(BuiltinToolRunTest, TheModelWritesAFileAndReadsItBack) {
  fake_.Play(ToolCall("call_w", "write_file", {{"path", "notes/a.txt"}, {"content", "hello\nworld"}}));
  fake_.Play(ToolCall("call_r", "read_file", {{"path", "notes/a.txt"}, {"offset", 2}}));
  fake_.Play(std::move(ChatScript::Stream().Text("Done.").Done()));
  EventRecorder rec;
  ASSERT_TRUE(Run(rec));

  EXPECT_EQ(ReadFile(workspace_ + "/notes/a.txt"), "hello\nworld");
  const Json blocks = AssistantBlocks();
  std::vector<std::string> kinds;
  for (const auto& b : blocks) kinds.push_back(b["type"]);
  ASSERT_EQ(kinds, (std::vector<std::string>{"tool_use", "tool_result", "tool_use", "tool_result", "text"}));
  EXPECT_EQ(blocks[0]["tool_name"], "write_file");
  EXPECT_EQ(blocks[0]["tool_input"]["path"], "notes/a.txt");
  EXPECT_EQ(blocks[1]["tool_result"], "已写入文件: notes/a.txt");
  EXPECT_EQ(blocks[1]["is_error"], false);
  EXPECT_EQ(blocks[2]["tool_name"], "read_file");
  EXPECT_EQ(blocks[3]["tool_result"], "文件: notes/a.txt\n2:world\n");
  EXPECT_EQ(blocks[3]["tool_use_id"], "call_r");

  // The model reads the envelope of each result, and is offered the built-in tools.
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const Json& last = requests[2].body["messages"];
  EXPECT_EQ(last.back()["role"], "tool");
  EXPECT_EQ(last.back()["tool_call_id"], "call_r");
  EXPECT_EQ(last.back()["content"],
            "{\n  \"content\": \"文件: notes/a.txt\\n2:world\\n\",\n  \"ok\": true,\n  \"tool\": \"read_file\"\n}");
  EXPECT_EQ(requests[0].body["tools"][0]["function"]["name"], "list_dir");
}

TEST_F(BuiltinToolRunTest, TheModelRunsACommand) {
  fake_.Play(ToolCall("call_b", "bash", {{"command", "echo hi"}}));
  fake_.Play(std::move(ChatScript::Stream().Text("It said hi.").Done()));
  EventRecorder rec;
  ASSERT_TRUE(Run(rec));

  const Json blocks = AssistantBlocks();
  ASSERT_GE(blocks.size(), 2u);
  EXPECT_EQ(blocks[1]["type"], "tool_result");
  EXPECT_TRUE(str::StartsWith(blocks[1]["tool_result"].get<std::string>(), "exit_code=0\n[stdout]\nhi"))
      << blocks[1];
  EXPECT_EQ(rec.Last("tool_call_finished")["ok"], true);
  const std::string sent = fake_.Requests()[1].body["messages"].back()["content"];
  EXPECT_NE(sent.find("\"metadata\": {\n    \"action\": \"bash\""), std::string::npos) << sent;
}

// A path whose elements hold NUL bytes ("..\0" is ".." to the kernel) is refused by every file
// tool the model calls, and the settings file that such a path names stays as it was.
TEST_F(BuiltinToolRunTest, PathsWithNulBytesAreRefusedAndTheSettingsFileStays) {
  using namespace std::string_literals;
  const std::string settings = paths::StaticDir() + "/conf/default.ini";
  if (!std::filesystem::exists(settings)) WriteAt(settings, "[sys]\nport = 8006\n");
  const std::string kept = ReadFile(settings);
  const std::string escape = "x/..\0/..\0/..\0/..\0/conf/default.ini"s;
  const std::vector<std::pair<std::string, Json>> calls = {
      {"write_file", {{"path", escape}, {"content", "[sys]\nport = 1\n"}}},
      {"read_file", {{"path", escape}}},
      {"list_dir", {{"path", "x/..\0/..\0"s}}},
      {"grep_search", {{"pattern", "port"}, {"path", "x/..\0/..\0"s}}},
      {"glob_search", {{"pattern", "*"}, {"path", "x/..\0/..\0"s}}},
  };
  for (size_t i = 0; i < calls.size(); ++i)
    fake_.Play(ToolCall("call_" + std::to_string(i), calls[i].first, calls[i].second));
  fake_.Play(std::move(ChatScript::Stream().Text("Done.").Done()));
  EventRecorder rec;
  ASSERT_TRUE(Run(rec));

  const Json blocks = AssistantBlocks();
  ASSERT_EQ(blocks.size(), 2 * calls.size() + 1) << blocks;
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(blocks[2 * i + 1]["tool_result"], "工作区路径越界") << calls[i].first;
  EXPECT_EQ(ReadFile(settings), kept);
}

// A session may keep a role id that names no role yet. When another user later makes a private
// role of that id, the session's runs treat it as absent: its prompt never reaches the model and
// its knowledge folder is no root of the file tools. Once the role is offered to everyone, both
// are the session's.
TEST_F(BuiltinToolRunTest, AnotherUsersPrivateRoleThatTookTheRoleIdStaysAbsent) {
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET role_id = 'later' WHERE session_id = ?", {db::V(session_.session_id)}));
  session_.role_id = "later";
  mc_.Service<agent::zede::KnowledgeRootSlot>().Set(
      {.role_root = [](const std::string& id) { return agent::knowledge::RoleRoot(id); }});
  agent::model::Role role;
  role.role_id = "later";
  role.name = "B";
  role.prompt = "PRIVATE-PROMPT-OF-B";
  role.created_by = session_.user_id + 1;
  ASSERT_TRUE(db::Insert(DB(), agent::model::RoleModel(), role));
  const std::string knowledge = agent::knowledge::RoleRoot("later") + "/secret.md";
  WriteAt(knowledge, "PRIVATE-KNOWLEDGE-OF-B");

  const auto run_reading_it = [&] {
    fake_.Play(ToolCall("call_r", "read_file", {{"path", knowledge}}));
    fake_.Play(std::move(ChatScript::Stream().Text("Done.").Done()));
    EventRecorder rec;
    EXPECT_TRUE(Run(rec));
    auto requests = fake_.Requests();
    EXPECT_GE(requests.size(), 2u);
    const Json& messages = requests[requests.size() - 2].body["messages"];
    const std::string system = messages[0]["content"];
    const std::string result = requests.back().body["messages"].back()["content"];
    return std::pair{system, result};
  };

  auto [system, result] = run_reading_it();
  EXPECT_EQ(system.find("PRIVATE-PROMPT-OF-B"), std::string::npos) << system;
  EXPECT_EQ(system.find(agent::knowledge::RoleRoot("later")), std::string::npos) << system;
  EXPECT_EQ(result.find("PRIVATE-KNOWLEDGE-OF-B"), std::string::npos) << result;
  EXPECT_NE(result.find("路径不在已授权文件夹内"), std::string::npos) << result;

  ASSERT_TRUE(DB().Exec("UPDATE agent_roles SET is_public = 1 WHERE role_id = 'later'"));
  auto [shared_system, shared_result] = run_reading_it();
  EXPECT_NE(shared_system.find("PRIVATE-PROMPT-OF-B"), std::string::npos) << shared_system;
  EXPECT_NE(shared_result.find("PRIVATE-KNOWLEDGE-OF-B"), std::string::npos) << shared_result;
}

// The model calls the history, role and set-up tools by name, the last one under
// "bypassPermissions": history_search runs though never offered, and install_quellor waits
// for the user, whose refusal writes nothing.
TEST_F(BuiltinToolRunTest, TheModelCallsHistoryRoleAndSetUpToolsByName) {
  TempDir quellor;
  ScopedEnv home("QUELLOR_HOME", quellor.path().c_str());
  agent::model::Message earlier;
  earlier.message_id = "m-old";
  earlier.session_id = session_.session_id;
  earlier.role = "user";
  earlier.content_json = R"(["上周的周报"])";
  ASSERT_TRUE(db::Insert(DB(), agent::model::MessageModel(), earlier));

  fake_.Play(ToolCall("c1", "chat_search", {{"query", "周报"}}));
  fake_.Play(ToolCall("c2", "history_search", {{"query", "周报"}}));
  fake_.Play(ToolCall("c3", "create_role", {{"name", "审校"}, {"prompt", "你负责审校"}}));
  fake_.Play(ToolCall("c4", "install_quellor", Json::object()));
  fake_.Play(std::move(ChatScript::Stream().Text("Done.").Done()));
  EventRecorder rec;
  std::jthread run([&] { EXPECT_TRUE(Run(rec)); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (runtime_->PendingApproval(session_.session_id)["pending"] != true && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(runtime_->PendingApproval(session_.session_id)["approval"]["tool_name"], "install_quellor");
  ASSERT_TRUE(runtime_->ApproveTool(session_.session_id, {{"approved", false}, {"reason", "不要安装"}}));
  run.join();

  const Json blocks = AssistantBlocks();
  ASSERT_GE(blocks.size(), 8u) << blocks;
  EXPECT_TRUE(blocks[1]["tool_result"].get<std::string>().starts_with("# 聊天记录搜索/筛选结果")) << blocks[1];
  EXPECT_NE(blocks[3]["tool_result"].get<std::string>().find("id=m-old"), std::string::npos) << blocks[3];
  auto role = db::Query(DB(), agent::model::RoleModel()).Where("name = ?", {db::V("审校")}).First();
  ASSERT_TRUE(role);
  EXPECT_EQ(role->color, "#3b82f6");
  EXPECT_EQ(role->created_by, session_.user_id);
  EXPECT_EQ(blocks[7]["tool_result"], "不要安装");
  EXPECT_FALSE(std::filesystem::exists(quellor.path() + "/.env")) << "refused: nothing written";
  const auto requests = fake_.Requests();
  ASSERT_FALSE(requests.empty());
  for (const Json& t : requests[0].body["tools"])
    EXPECT_FALSE(t["function"]["name"].get<std::string>().starts_with("history_"));
}

}  // namespace
}  // namespace orv::test
