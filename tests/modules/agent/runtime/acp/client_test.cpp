/*
 * Runs the ACP client against small scripts that play the agent as real child processes, speaking
 * one JSON message per line over standard input and output. A test writes its script into a
 * temporary directory, starts a Client on it through ScriptProfile, and judges by the call's
 * result, by a file the script leaves behind or by the captured log. The scripts also set the
 * order of events: a read holds the agent back until the client has sent a line, and a file
 * appearing tells the test how far the agent has come.
 */
#include "modules/agent/runtime/acp/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fakes/fake_agent.h"
#include "support/test_support.h"

namespace orv::agent::acp {
namespace {

using namespace std::chrono_literals;
namespace fake = test::fake_agent;

// Answers every request with its own id: the first with a result that echoes the id, the
// second with a null result, the third without one, after a few lines that are no messages.
constexpr const char* kEchoAgent = R"(n=0
while read line; do
  id=$(printf '%s' "$line" | sed 's/.*"id":\([0-9]*\).*/\1/')
  n=$((n+1))
  printf '\n'
  printf 'plain text\n'
  printf '%s\n' '{"jsonrpc":"2.0","method":"x","params":[1]}'
  case $n in
    1) printf '{"jsonrpc":"2.0","id":%s,"result":{"seen":%s}}\n' "$id" "$id" ;;
    2) printf '{"jsonrpc":"2.0","id":%s,"result":null}\n' "$id" ;;
    *) printf '{"jsonrpc":"2.0","id":%s}\n' "$id" ;;
  esac
done
)";

// ResolvedCommand is what gets started; Command has a value that would not be found, so a test
// would fail if the client looked it up instead. The ID shows up in the log prefix of the agent's
// error output.
Profile ScriptProfile(const std::string& path) {
  Profile p;
  p.ID = "acp:test";
  p.Command = "unused-name";
  p.ResolvedCommand = path;
  return p;
}

// Waits up to about five seconds, 500 rounds of 10 ms. It sees only that the file exists, not that
// it is complete, so scripts whose content is read right afterwards write to a ".tmp" name and
// rename it.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
  return std::filesystem::exists(path);
}

TEST(AcpClient, RequestIdsCountFromOneAndEmptyResultsLeaveTheDestination) {
  test::TempDir dir;
  std::string script = fake::Write(dir, "echo-agent", kEchoAgent);
  // The second round starts a new client and a new agent process, which shows that the id counter
  // belongs to the client and is not shared by the process.
  for (int client_no = 0; client_no < 2; ++client_no) {
    auto client = Client::Start(Context::Background(), nullptr, ScriptProfile(script));
    ASSERT_TRUE(client) << client.error().message;
    // "kept" marks the destinations: it survives only if the call does not write to them.
    Json first, second = "kept", third = "kept";
    ASSERT_TRUE((*client)->Call(Context::Background(), "a", Json::object(), &first));
    EXPECT_EQ(first, Json({{"seen", 1}}));  // every client starts at id 1
    ASSERT_TRUE((*client)->Call(Context::Background(), "b", Json::object(), &second));
    ASSERT_TRUE((*client)->Call(Context::Background(), "c", Json::object(), &third));
    // A null result and a missing one both count as success, but neither overwrites the caller's
    // value.
    EXPECT_EQ(second, "kept");
    EXPECT_EQ(third, "kept");
  }
}

// The agent may use a text or a number as its id, and the answer has to carry it back with its
// type: "abc" stays a text and 7 a number.
TEST(AcpClient, RequestsOfTheAgentAreAnsweredUnderTheirOwnId) {
  test::TempDir dir;
  std::string first = dir.Join("first"), second = dir.Join("second");
  // The script asks once before any call and saves the answer, then waits for the client's call.
  // While that call is open it asks again under id 7, saves the second answer, and only then
  // answers the call, whose id is 1.
  std::string script = fake::Write(dir, "asking-agent",
                                   "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":\"abc\",\"method\":\"ask\",\"params\":{}}'\n"
                                   "read r; printf '%s' \"$r\" > '" + first + ".tmp'; mv '" + first + ".tmp' '" + first + "'\n"
                                   "read call\n"
                                   "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ask\",\"params\":{\"q\":1}}'\n"
                                   "read r; printf '%s' \"$r\" > '" + second + "'\n"
                                   "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'\n"
                                   "cat >/dev/null\n");
  std::vector<std::string> notified;
  auto client = Client::Start(Context::Background(), nullptr, ScriptProfile(script));
  ASSERT_TRUE(client);
  // Before a handler is installed the agent hears that the method is not supported.
  ASSERT_TRUE(WaitForFile(first));
  EXPECT_EQ(*json::Parse(test::ReadFile(first)),
            *json::Parse(R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"method not supported"}})"));
  (*client)->SetRequestHandler([](const ContextPtr&, const std::string& method, const Json& params) -> Result<Json> {
    // The method and the parameter are sent back, so the saved answer proves that both reached the
    // handler.
    return Json{{"method", method}, {"q", params["q"]}};
  });
  // The agent answers this call only after it has read the reply to its own request. A client that
  // could not serve requests while a call is waiting would hang here.
  ASSERT_TRUE((*client)->Call(Context::Background(), "go", Json::object()));
  // No waiting is needed for this file: the script finishes writing it before it answers the call
  // that has just returned.
  EXPECT_EQ(*json::Parse(test::ReadFile(second)),
            *json::Parse(R"({"jsonrpc":"2.0","id":7,"result":{"method":"ask","q":1}})"));
}

// A line whose params is no object is no message of the protocol: a permission request with an
// array neither reaches the handler (no approval is asked of the user) nor gets an answer.
TEST(AcpClient, ARequestWithArrayParamsIsSkippedUnanswered) {
  test::TempDir dir;
  std::string answered = dir.Join("answered");
  // The first read holds the script back until the request handler is installed. After that come
  // two lines with array params and one valid request, and the script saves the first answer it
  // gets.
  std::string script = fake::Write(
      dir, "array-agent",
      "read go\n"
      "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"session/request_permission\",\"params\":[1,2]}'\n"
      "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":[3]}'\n"
      "printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"session/request_permission\",\"params\":{\"n\":6}}'\n"
      "read r; printf '%s' \"$r\" > '" + answered + ".tmp'; mv '" + answered + ".tmp' '" + answered + "'\n"
      "cat >/dev/null\n");
  // The handlers are called while the test itself is waiting, so what they collect is guarded by a
  // lock.
  std::mutex mu;
  std::vector<Json> asked, notified;
  auto client = Client::Start(
      Context::Background(),
      [&](const std::string&, const Json& params) {
        std::lock_guard lock(mu);
        notified.push_back(params);
      },
      ScriptProfile(script));
  ASSERT_TRUE(client);
  (*client)->SetRequestHandler([&](const ContextPtr&, const std::string&, const Json& params) -> Result<Json> {
    std::lock_guard lock(mu);
    asked.push_back(params);
    return Json{{"outcome", "cancelled"}};
  });
  // A notification gets no answer, so it can release the script without adding a reply that the
  // test would have to sort out.
  ASSERT_TRUE((*client)->Notify("go", Json::object()));
  ASSERT_TRUE(WaitForFile(answered));
  auto first_answer = json::Parse(test::ReadFile(answered));
  ASSERT_TRUE(first_answer);
  // Requests 5 and 6 are sent in this order and the script reads one line, so an answer of any
  // kind to 5, even an error, would be expected here in place of 6.
  EXPECT_EQ((*first_answer)["id"], 6) << "the first answer the agent hears is the one to the object's request";
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, (std::vector<Json>{Json{{"n", 6}}}));
  EXPECT_TRUE(notified.empty());
}

// Covers the ways in which a waiting call ends without an answer: the agent exits, its input is
// closed, the deadline passes, or the client is closed. Closing a client twice must do no harm.
TEST(AcpClient, ACallEndsWhenTheAgentExitsOrTheContextEnds) {
  test::TempDir dir;
  std::string exiting = fake::Write(dir, "exiting", "read line\nexit 2\n");
  auto client = Client::Start(Context::Background(), nullptr, ScriptProfile(exiting));
  ASSERT_TRUE(client);
  auto called = (*client)->Call(Context::Background(), "a", Json::object());
  ASSERT_FALSE(called);
  // The end of the process and the end of its output are noticed separately, so the message
  // depends on which comes first and whether the exit status is known by then.
  EXPECT_TRUE(called.error().message == "ACP Agent 已退出: exit status 2" ||
              called.error().message == "ACP Agent 已退出" || called.error().message == "ACP Agent 连接已关闭")
      << called.error().message;
  EXPECT_FALSE((*client)->Notify("n", Json::object()));  // the input is closed with the connection
  (*client)->Close();
  (*client)->Close();

  // An agent that closed its input and is about to end: the request meets a broken pipe
  // before the exit is seen, and the caller still learns that the agent ended.
  std::string input_closed = dir.Join("input-closed");
  // The script closes its input before it creates the file and lives on for 0.1 seconds, which
  // leaves a short time in which the process runs but cannot be written to.
  std::string ending = fake::Write(dir, "ending", "exec 0<&-\ntouch '" + input_closed + "'\nsleep 0.1\nexit 3\n");
  auto ending_client = Client::Start(Context::Background(), nullptr, ScriptProfile(ending));
  ASSERT_TRUE(ending_client);
  ASSERT_TRUE(WaitForFile(input_closed));
  auto broken = (*ending_client)->Call(Context::Background(), "a", Json::object());
  ASSERT_FALSE(broken);
  // Only the beginning is compared, as the exit status may or may not follow.
  EXPECT_EQ(broken.error().message.rfind("ACP Agent 已退出", 0), 0u) << broken.error().message;

  std::string silent = fake::Write(dir, "silent", fake::Silent(dir.Join("pid")));
  auto waiting = Client::Start(Context::Background(), nullptr, ScriptProfile(silent));
  ASSERT_TRUE(waiting);
  // The deadline ends only this call. The client stays open, and the next call below goes through
  // the same one.
  auto timed_out = (*waiting)->Call(Context::WithTimeout(Context::Background(), 200ms), "a", Json::object());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, "context deadline exceeded");
  // Closing from another task ends a call that waits without a deadline.
  std::thread closer([&] {
    // The pause gives the main thread time to be inside its call before the client is closed.
    std::this_thread::sleep_for(100ms);
    (*waiting)->Close();
  });
  auto closed = (*waiting)->Call(Context::Background(), "b", Json::object());
  // The join comes before the assertion because a failing ASSERT returns at once, and destroying a
  // thread that is still joinable ends the whole test program.
  closer.join();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message.rfind("ACP Agent 已退出", 0), 0u) << closed.error().message;
}

TEST(AcpClient, StartFailuresNameTheCommand) {
  test::TempDir dir;
  // With only the empty temporary directory on the PATH, the lookup fails on every machine,
  // whatever is installed there.
  test::ScopedEnv path("PATH", dir.path().c_str());
  Profile p;
  p.Command = "no-such-agent";
  auto missing = Client::Start(Context::Background(), nullptr, p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "未找到 ACP Agent 命令 \"no-such-agent\"");
  // With a resolved path the lookup is passed over and the start itself fails. The rest of that
  // message is not fixed here, so only its beginning is compared.
  p.ResolvedCommand = dir.Join("gone");
  auto failed = Client::Start(Context::Background(), nullptr, p);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("启动 ACP Agent 失败: ", 0), 0u) << failed.error().message;
}

TEST(AcpClient, InitializeAnnouncesTheClient) {
  test::TempDir dir;
  std::string seen = dir.Join("seen");
  // The script saves the request before it replies, so the file is complete once Initialize has
  // returned.
  std::string script = fake::Write(dir, "recording", "read line\nprintf '%s' \"$line\" > '" + seen +
                                                         "'\nprintf '%s\\n' '" + fake::InitializeReply("{}") +
                                                         "'\ncat >/dev/null\n");
  auto client = Client::Start(Context::Background(), nullptr, ScriptProfile(script));
  ASSERT_TRUE(client);
  auto result = (*client)->Initialize(Context::Background());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["protocolVersion"], 1);
  // The id is 1 because initialize is the first request of this client.
  EXPECT_EQ(*json::Parse(test::ReadFile(seen)), *json::Parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{
    "protocolVersion":1,
    "clientCapabilities":{"session":{"configOptions":{"boolean":{}}},"elicitation":{"form":{}}},
    "clientInfo":{"name":"vantrel","title":"OrvaneAI","version":"1.0.0"}}})"));
}

}  // namespace
}  // namespace orv::agent::acp

namespace orv::agent::acp {
namespace {

// An agent that writes 3 MiB of error output (lines of 5 KiB) before it answers: the log
// keeps 2 KiB of a line and 1 MiB in all, then one note, and the rest is drained so the agent
// never blocks on a full pipe.
TEST(AcpClient, ErrorOutputReachesTheLogCappedAndIsDrained) {
  test::TempDir dir;
  // The 600 lines are written before the shell reads its first request. If nobody emptied the
  // error pipe, the writer would block and the request would stay unanswered.
  std::string script = fake::Write(dir, "noisy-agent", R"(python3 -c '
import sys
line = "e" * 5120 + "\n"
for i in range(600):
    sys.stderr.write(line)
sys.stderr.flush()
'
while read line; do
  id=$(printf '%s' "$line" | sed 's/.*"id":\([0-9]*\).*/\1/')
  printf '{"jsonrpc":"2.0","id":%s,"result":{}}\n' "$id"
done
)");
  // The log goes to standard output, so capturing has to begin before the client starts.
  testing::internal::CaptureStdout();
  {
    auto client = Client::Start(Context::Background(), nullptr, ScriptProfile(script));
    ASSERT_TRUE(client) << client.error().message;
    // The deadline turns a blocked agent into a failed check instead of a test that never ends.
    EXPECT_TRUE((*client)->Call(Context::WithTimeout(Context::Background(), 60s), "initialize", Json::object()))
        << "the agent got past its error output";
  }  // closed: its error output is read to the end
  const std::string out = testing::internal::GetCapturedStdout();
  size_t lines = 0, notes = 0, logged = 0;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // The last line may lack its newline; start then moves past the end and the loop stops.
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    start = end + 1;
    // Other log lines may share the output, so only those with the prefix of this agent's error
    // output are looked at.
    if (!line.starts_with("[ACP][stderr][acp:test] ")) continue;
    line.remove_prefix(std::string_view("[ACP][stderr][acp:test] ").size());
    // The note carries the same prefix as the logged lines and has to be sorted out before
    // counting, or it would be added to the lines and bytes.
    if (line.starts_with("more than")) {
      ++notes;
      continue;
    }
    ++lines;
    EXPECT_LE(line.size(), 2048u);
    logged += line.size();
  }
  EXPECT_EQ(notes, 1u);
  // Each line of 5120 characters is cut to 2048, and 512 times 2048 is exactly 1 MiB. The cap is
  // so reached at the end of a line, and the remaining 88 of the 600 lines leave only the note.
  // The prefix is not counted.
  EXPECT_EQ(logged, size_t(1) << 20);
  EXPECT_EQ(lines, 512u) << "up to the cap, each line logged";
}

}  // namespace
}  // namespace orv::agent::acp
