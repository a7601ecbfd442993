/*
 * Runs the MCP client against a Python script that acts as a stdio server, with a mode argument
 * choosing how it behaves. Tests insert server rows straight into the database, and ListMCPServers
 * or CallMCPTool then reads them, starts the processes and returns one text. Failures come back in
 * that same text, so most tests compare it whole. The later tests cover what surrounds an
 * exchange: ending child processes, interrupts, time and size limits, and offering the tools to a
 * session.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

#include "fakes/stdio_mcp_server.h"
#include "modules/agent/mcp/mcp.h"
#include "modules/agent/kit/tools.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"
#include "support/seeded_db.h"
#include "support/test_support.h"

namespace orv::test {
namespace {

namespace mcp = agent::mcp;
using agent::model::McpServer;

// Listings and calls run for kOwner; rows of kOtherUser are there to show that they stay out of
// reach.
constexpr int64_t kOwner = 7;
constexpr int64_t kOtherUser = 8;

// Long enough for a python start on a busy machine, shorter than the real limit for the
// hanging server.
const mcp::Limits kShortLimit{.per_server_listing = std::chrono::seconds(10)};

// What the fake answers for tools/list, as compact JSON with sorted keys.
constexpr const char* kToolsList =
    R"({"tools":[{"description":"Echo","inputSchema":{"type":"object"},"name":"echo"}]})";

// GoogleTest builds a new fixture for each test, so server names and ids do not carry over from
// one test to the next.
class McpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = seeded_.TryOpen();
    // A fatal failure in SetUp keeps the test body from running, so db_ is not used unopened.
    ASSERT_TRUE(h) << h.error().message;
    db_ = *h;
    script_ = WriteStdioMcpServer(dir_);
  }

  // args: the fake's mode first, then its extra arguments.
  McpServer& Add(const std::string& name, const Json& args, int64_t owner = kOwner, const std::string& type = "stdio") {
    McpServer s;
    s.user_id = owner;
    s.name = name;
    s.server_type = type;
    s.command = "python3";
    // The script path comes first because python3 takes it as the program: Add("alpha", {"ok"})
    // stores [script, "ok"].
    Json all = Json::array({script_});
    for (const auto& a : args) all.push_back(a);
    s.args_json = json::Dump(all);
    s.description = name + " described";
    EXPECT_TRUE(db::Insert(*db_, agent::model::McpServerModel(), s));
    added_.push_back(s);
    return added_.back();
  }

  // Changes only the row; the copy kept in added_ stays as it was inserted.
  void Disable(int64_t id) {
    ASSERT_TRUE(db_->Exec("UPDATE agent_mcp_servers SET is_enabled = 0 WHERE id = ?", {db::V(id)}));
  }

  std::string Call(const Json& arguments, ContextPtr ctx = Context::Background()) {
    return mcp::CallMCPTool(ctx, *db_, kOwner, arguments);
  }

  TempDir dir_;
  SeededDB seeded_;
  db::DB db_;
  std::string script_;
  // A deque because Add returns references into it: push_back leaves existing elements in place,
  // where a vector could move them. CallOutcomes holds two such references at once.
  std::deque<McpServer> added_;
};

TEST_F(McpClientTest, ListingShowsEachEnabledServerOfTheOwnerInNameOrder) {
  EXPECT_EQ(mcp::ListMCPServers(Context::Background(), *db_, kOwner, kShortLimit), "当前没有配置可用 MCP 服务");

  Add("beta", {"banner"});
  Add("alpha", {"ok"});
  // Uses up the whole listing limit of 10 seconds, so this test takes at least that long.
  Add("gamma", {"hang"});
  Add("delta", {"exit"});
  Add("Remote", {"ok"}, kOwner, "sse");
  Add("Shouty", {"ok"}, kOwner, "STDIO");  // only "stdio" itself starts a process
  Add("epsilon", {"ok"}, kOtherUser);
  Disable(Add("zeta", {"ok"}).id);

  // Names sort by byte, so capitals come before small letters. Types other than "stdio" show the
  // description, since no process is asked for tools. The error text of delta ends with its own
  // line feed, which together with the separator gives an empty line; the last entry has no
  // separator after it.
  EXPECT_EQ(mcp::ListMCPServers(Context::Background(), *db_, kOwner, kShortLimit), std::string("Remote\tsse\tRemote described\n") +
                         "Shouty\tSTDIO\tShouty described\n" +
                         "alpha\tstdio\t" + kToolsList + "\n" +
                         "beta\tstdio\t" + kToolsList + "\n" +
                         "delta\tstdio\t加载失败: MCP initialize 失败: MCP 进程已退出 boom\n\n" +
                         "gamma\tstdio\t加载失败: MCP initialize 失败: context deadline exceeded ");
}

TEST_F(McpClientTest, CallReturnsTheIndentedResult) {
  Add("alpha", {"ok"});
  EXPECT_EQ(Call({{"server", "alpha"}, {"tool", "echo"}, {"arguments", {{"text", "a <b> & c"}}}}),
            "{\n"
            "  \"content\": [\n"
            "    {\n"
            "      \"text\": \"a \\u003cb\\u003e \\u0026 c\",\n"
            "      \"type\": \"text\"\n"
            "    }\n"
            "  ],\n"
            "  \"isError\": false\n"
            "}");
}

TEST_F(McpClientTest, CallOutcomes) {
  Add("ok", {"ok"});
  Add("banner", {"banner"});
  Add("own", {"own-request"});
  Add("failing", {"error"});
  Add("gone", {"exit"});
  Add("Shouty", {"ok"}, kOwner, "STDIO");
  Add("theirs", {"ok"}, kOtherUser);
  Disable(Add("off", {"ok"}).id);
  Add("dup", {"ok"});
  // This one would exit at once, so an answer to "dup" proves that the first row was chosen.
  Add("dup", {"exit"});  // the lower id answers
  McpServer& blank = Add("blank", {"ok"});
  // Add always stores python3, so a blank or unknown command has to be set in the row afterwards.
  ASSERT_TRUE(db_->Exec("UPDATE agent_mcp_servers SET command = '  ' WHERE id = ?", {db::V(blank.id)}));
  McpServer& missing = Add("missing", {"ok"});
  ASSERT_TRUE(db_->Exec("UPDATE agent_mcp_servers SET command = 'no-such-mcp-server-x' WHERE id = ?",
                        {db::V(missing.id)}));

  const std::string echoed = "{\n  \"content\": [\n    {\n      \"text\": \"hi\",\n      \"type\": \"text\"\n"
                             "    }\n  ],\n  \"isError\": false\n}";
  const Json echo_hi = {{"tool", "echo"}, {"arguments", {{"text", "hi"}}}};
  // Copies the echo request and adds the server name, so these cases differ in nothing but the
  // server.
  auto to = [&](const char* server) {
    Json args = echo_hi;
    args["server"] = server;
    return args;
  };
  struct Case {
    const char* what;
    Json arguments;
    std::string content;
  };
  // The expected texts are exact, spaces included: for " ok" the name is not trimmed, so two
  // spaces follow the colon.
  const Case cases[] = {
      {"answered", to("ok"), echoed},
      {"banner and log lines skipped", to("banner"), echoed},
      {"the server's own requests with the awaited id are no answer", to("own"), echoed},
      {"lowest id of a repeated name", to("dup"), echoed},
      {"error answer", to("failing"), R"(MCP tools/call 失败: {"code":-32601,"message":"no such tool"} )"},
      {"exits at once", to("gone"), "MCP initialize 失败: MCP 进程已退出 boom\n"},
      {"no server", echo_hi, "缺少 MCP server"},
      {"empty server", to(""), "缺少 MCP server"},
      {"server not a text", {{"server", 5}, {"tool", "echo"}}, "缺少 MCP server"},
      {"unknown", to("nope"), "MCP 服务不存在或未启用: nope"},
      {"another user's", to("theirs"), "MCP 服务不存在或未启用: theirs"},
      {"disabled", to("off"), "MCP 服务不存在或未启用: off"},
      {"name compared exactly", to(" ok"), "MCP 服务不存在或未启用:  ok"},
      {"not stdio", to("Shouty"), "内置运行时暂时只支持调用 stdio 类型的 MCP 服务，服务类型: STDIO"},
      {"blank command", to("blank"), "MCP 服务缺少 command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Call(c.arguments), c.content);
  }
  // Only the start is compared; the rest of the message is left open.
  EXPECT_TRUE(Call(to("missing")).starts_with("exec: \"no-such-mcp-server-x\"")) << Call(to("missing"));
  // Absent or mistyped tool arguments go out as an empty object.
  EXPECT_EQ(Call({{"server", "ok"}, {"tool", "echo"}, {"arguments", "text"}}),
            "{\n  \"content\": [\n    {\n      \"text\": \"\",\n      \"type\": \"text\"\n    }\n  ],\n"
            "  \"isError\": false\n}");
}

TEST_F(McpClientTest, LaunchArgumentsAndEnvironment) {
  struct Case {
    Json args;  // after the script and the mode
    std::string env;
    Json want;
  };
  // A list made only of strings is passed as it is, empty ones included. One value of another type
  // makes the reader drop both the non-strings and the empty strings, so "x", "", 2, "y" arrives
  // as x and y. In the environment the number 2 becomes an empty value, while null in the expected
  // answer means that the variable is not set.
  const Case cases[] = {
      {{"", "x"}, R"({"A":"1","B":2})", {{"A", "1"}, {"B", ""}, {"argv", {"", "x"}}}},
      {{"x", "", 2, "y"}, "", {{"A", nullptr}, {"B", nullptr}, {"argv", {"x", "y"}}}},
      {{}, "not json", {{"A", nullptr}, {"B", nullptr}, {"argv", Json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::Dump(c.args));
    // The mode has to come before the arguments of the case, as the script reads it first.
    Json args = Json::array({"ok"});
    for (const auto& a : c.args) args.push_back(a);
    McpServer& s = Add("who", args);
    ASSERT_TRUE(db_->Exec("UPDATE agent_mcp_servers SET env_json = ? WHERE id = ?", {db::V(c.env), db::V(s.id)}));
    std::string content = Call({{"server", "who"}, {"tool", "whoami"}});
    auto got = json::Parse(content);
    ASSERT_TRUE(got) << content;
    EXPECT_EQ(*got, c.want);
    // The lowest id of a repeated name answers, so a row left here would also serve the next case,
    // with the wrong arguments.
    ASSERT_TRUE(db_->Exec("DELETE FROM agent_mcp_servers WHERE id = ?", {db::V(s.id)}));
  }
}

TEST_F(McpClientTest, LaunchTextReaders) {
  struct Case {
    std::string text;
    std::vector<std::string> args;
  };
  // The same rule without a process: with 3 and null in the list, the empty string goes too and a
  // and b remain. Text that is not a JSON array gives no arguments.
  const Case slices[] = {
      {R"(["a","","b"])", {"a", "", "b"}},
      {R"(["a","",3,"b",null])", {"a", "b"}},
      {"null", {}},
      {R"({"a":"b"})", {}},
      {"", {}},
  };
  for (const auto& c : slices) EXPECT_EQ(agent::kit::JsonStringSlice(c.text), c.args) << c.text;

  std::vector<std::string> env = mcp::JsonEnv(R"({"A":"1","B":2,"C":""})");
  // Sorted so that the check does not depend on the order in which the variables are returned.
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=", "C="}));
  // Only an object yields variables; an array gives none, even if its text looks like an
  // assignment.
  EXPECT_TRUE(mcp::JsonEnv(R"(["A=1"])").empty());
  EXPECT_TRUE(mcp::JsonEnv("").empty());
}

// True when the process has no readable stat entry in /proc or is a zombie, which has exited but
// has not been collected by its parent.
bool Gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The line reads "pid (name) state ...", and the name may itself contain a parenthesis.
  // Searching for the last one is therefore needed: in "42 (a) b) Z 1" the state Z stands two
  // characters after it.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(McpClientTest, TheWholeGroupEndsWithTheExchange) {
  Add("alpha", {"ok"});
  // The tool answers with the pid of a process the server has started, which lets the test watch
  // it after the call has returned.
  auto got = json::Parse(Call({{"server", "alpha"}, {"tool", "spawn"}}));
  ASSERT_TRUE(got && got->contains("pid"));
  const int pid = (*got)["pid"].get<int>();
  // A killed process need not vanish at once, so it is polled every 20 ms for up to 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Gone(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(Gone(pid)) << "the server's child " << pid << " outlived the call";
  // Ends the process if the check failed, so that it does not outlive the test run.
  if (!Gone(pid)) ::kill(pid, SIGKILL);
}

TEST_F(McpClientTest, MessagesAfterTheAnswerDoNotHoldTheCall) {
  Add("noisy", {"flood"});
  // The result must be the same as from a server that falls silent after its answer.
  EXPECT_EQ(Call({{"server", "noisy"}, {"tool", "echo"}, {"arguments", {{"text", "x"}}}}),
            "{\n  \"content\": [\n    {\n      \"text\": \"x\",\n      \"type\": \"text\"\n    }\n  ],\n"
            "  \"isError\": false\n}");
}

TEST_F(McpClientTest, AnInterruptedRunEndsAHangingCall) {
  Add("stuck", {"hang"});
  auto ctx = Context::WithCancel(Context::Background());
  // The context is captured by value, so the thread holds its own share of it.
  std::thread interrupt([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx->Cancel();
  });
  // "canceled" and not "deadline exceeded" shows that the interrupt ended the call and not a time
  // limit.
  EXPECT_EQ(Call({{"server", "stuck"}, {"tool", "echo"}}, ctx), "MCP initialize 失败: context canceled ");
  // A std::thread that is destroyed while still joinable ends the program, so it is joined before
  // the scope closes.
  interrupt.join();
}

// Every wait of a run follows the run: an interrupt ends a listing of silent servers at once
// (each would have its whole limit otherwise, one after the other), and a call that the
// server never answers ends at its own limit.
TEST_F(McpClientTest, AnInterruptEndsAListingAndACallEndsAtItsLimit) {
  Add("a", {"hang"});
  Add("b", {"hang"});
  Add("c", {"hang"});
  auto ctx = Context::WithCancel(Context::Background());
  std::thread interrupt([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx->Cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  const std::string listed = mcp::ListMCPServers(ctx, *db_, kOwner, kShortLimit);
  // Without the interrupt, three servers at 10 seconds each would take 30. The bound of 8 seconds
  // lies below even one limit, so no server can have used up its own.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8)) << "the interrupt ended the listing";
  interrupt.join();
  // Each server still gets its line after the interrupt, with the cancellation as its error.
  EXPECT_EQ(listed, "a\tstdio\t加载失败: MCP initialize 失败: context canceled \n"
                    "b\tstdio\t加载失败: MCP initialize 失败: context canceled \n"
                    "c\tstdio\t加载失败: MCP initialize 失败: context canceled ");

  const auto called = std::chrono::steady_clock::now();
  // The limit of 500 ms covers the handshake as well: the server hangs in initialize, before the
  // tool is ever called.
  EXPECT_EQ(mcp::CallMCPTool(Context::Background(), *db_, kOwner, {{"server", "a"}, {"tool", "echo"}},
                             {.call = std::chrono::milliseconds(500)}),
            "MCP initialize 失败: context deadline exceeded ");
  EXPECT_LT(std::chrono::steady_clock::now() - called, std::chrono::seconds(8));
}

TEST_F(McpClientTest, AnAnswerPastTheLineCapSaysSo) {
  Add("big", {"ok"});
  const std::string text = Call({{"server", "big"}, {"tool", "huge"}});
  // The call reports an error instead of returning a shortened result. The failure message prints
  // just the first 200 characters, as the text could be very large.
  EXPECT_TRUE(text.starts_with("MCP tools/call 失败: MCP 响应单行超过 2 MiB 上限")) << text.substr(0, 200);
}

TEST_F(McpClientTest, ToolsAreOfferedWhileTheSessionsOwnerHasAnEnabledServer) {
  agent::kit::ToolRegistry registry;
  for (auto& tool : mcp::ToolDefinitions(db_, kShortLimit)) ASSERT_TRUE(registry.Add(std::move(tool)));
  // Never stored; the user id is all that is set for deciding what to offer.
  agent::model::Session mine;
  mine.user_id = kOwner;
  // Asks the registry again each time, so a change in the database must show without registering
  // the tools anew.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& t : registry.ToolSchemas(mine)) out.push_back(t["function"]["name"].get<std::string>());
    return out;
  };
  EXPECT_TRUE(names().empty());

  // Another user's server changes nothing that this user's session sees: not even the offer.
  const int64_t theirs = Add("theirs", {"ok"}, kOtherUser).id;
  EXPECT_TRUE(names().empty()) << "another user's servers stay theirs";
  // The tool can be run even while it is not offered, and it then answers as for a user without
  // servers.
  auto listed = registry.ExecuteTool(Context::Background(), "mcp_list_tools", Json::object(), mine);
  EXPECT_TRUE(listed.success);
  EXPECT_EQ(listed.content, "当前没有配置可用 MCP 服务");

  Add("mine", {"ok"});
  EXPECT_EQ(names(), (std::vector<std::string>{"mcp_list_tools", "mcp_call_tool"}));
  listed = registry.ExecuteTool(Context::Background(), "mcp_list_tools", Json::object(), mine);
  EXPECT_EQ(listed.content, std::string("mine\tstdio\t") + kToolsList);
  auto called = registry.ExecuteTool(Context::Background(), "mcp_call_tool", {{"server", "gone"}}, mine);
  EXPECT_TRUE(called.success) << "failures are told in the content";
  EXPECT_EQ(called.content, "MCP 服务不存在或未启用: gone");
  EXPECT_TRUE(called.metadata.empty());

  // The last added row is "mine", so the owner is left without an enabled server and the offer is
  // withdrawn.
  Disable(added_.back().id);
  EXPECT_TRUE(names().empty());
  Disable(theirs);

  // Index 1 is mcp_call_tool, in the order that names() returned above.
  const Json call_schema = mcp::ToolDefinitions(db_)[1].parameters;
  EXPECT_EQ(call_schema["required"], Json::array({"server", "tool"}));
  EXPECT_EQ(call_schema["additionalProperties"], false);
  EXPECT_EQ(call_schema["properties"]["arguments"]["type"], "object");
}

}  // namespace
}  // namespace orv::test
