// The programs the server starts for one user (a stdio MCP server with its configured secret, the
// command tool's shell) get an environment of their own, and nothing of them is read through
// /proc by another user who added it as a session folder or registered it as knowledge. A real
// server over real HTTP, real children.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fakes/stdio_mcp_server.h"
#include "modules/agent/mcp/mcp.h"
#include "modules/agent/runtime/zede/tools/builtin.h"
#include "modules/agent/session/records_fixture.h"
#include "platform/db/mapper.h"
#include "platform/httpclient/httpclient.h"
#include "support/wait.h"

namespace orv::test {
namespace {

constexpr const char* kServerKey = "sk-given-to-the-server-only-8e1d";
constexpr const char* kTheirSecret = "their-mcp-secret-41c7";

// The pid of a process of ours whose command line holds every one of the words.
int FindProcess(const std::vector<std::string>& words) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  int found = 0;
  while (const dirent* entry = ::readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(entry->d_name) + "/cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool all = !cmdline.empty();
    for (const auto& w : words) all = all && cmdline.find(w) != std::string::npos;
    if (all) {
      found = pid;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

class AccountProcessesTest : public SessionRoutesTest {
 protected:
  void SetUp() override {
    SessionRoutesTest::SetUp();
    script_ = WriteStdioMcpServer(scripts_);
  }

  // Another user's stdio MCP server with a secret in its configured environment.
  agent::model::McpServer TheirMcpServer(const std::string& mode) {
    agent::model::McpServer s;
    s.user_id = admin_id_;
    s.name = "theirs";
    s.server_type = "stdio";
    s.command = "python3";
    s.args_json = json::Dump(Json::array({script_, mode}));
    s.env_json = json::Dump(Json{{"A", kTheirSecret}});
    EXPECT_TRUE(db::Insert(DB(), agent::model::McpServerModel(), s));
    return s;
  }

  // Every way the plain user may try to read the process's environment and command line through
  // the folders they add: each refused, none holding the secrets.
  void ExpectNothingReadable(int pid, const std::vector<std::string>& secrets) {
    const std::string p = std::to_string(pid);
    std::vector<std::pair<std::string, HttpResponse>> reads;
    auto session = AddSession(user_id_);
    const std::string base = "/api/agent/sessions/" + session.session_id;
    for (const std::string& folder : std::vector<std::string>{"/proc", "/proc/" + p, "/proc/" + p + "/task/" + p}) {
      auto added = Call("POST", base + "/folders", user_, Json{{"name", "p" + std::to_string(reads.size())}, {"path", folder}});
      if (added.status != 200) continue;
      for (const std::string& file : {"/proc/" + p + "/environ", "/proc/" + p + "/cmdline",
                                      "/proc/" + p + "/task/" + p + "/environ", folder + "/environ"}) {
        reads.emplace_back("session " + file,
                           Call("GET", base + "/workspace/file-content?is_custom_folder=true&path=" +
                                           httpclient::QueryEscape(file), user_));
      }
      reads.emplace_back("listing " + folder,
                         Call("GET", base + "/custom-folder-files?folder_path=" + httpclient::QueryEscape(folder) +
                                         "&subpath=" + httpclient::QueryEscape(folder == "/proc" ? p : ""),
                              user_));
    }
    auto registered = Call("POST", "/api/agent/knowledge-base/folders", user_, Json{{"name", "proc"}, {"path", "/proc"}});
    if (registered.status == 200) {
      const std::string id = std::to_string(json::Parse(registered.body)->at("id").get<int64_t>());
      for (const std::string& rel : {p + "/environ", p + "/cmdline", p + "/task/" + p + "/environ"})
        reads.emplace_back("knowledge " + rel, Call("GET", "/api/agent/knowledge-base/file-content?folder_id=" + id +
                                                               "&path=" + httpclient::QueryEscape(rel),
                                                    user_));
    }
    ASSERT_FALSE(reads.empty());
    for (const auto& [what, r] : reads) {
      if (what.starts_with("listing")) {
        EXPECT_EQ(r.body.find("environ"), std::string::npos) << what << ": " << r.body.substr(0, 200);
      } else {
        EXPECT_GE(r.status, 400) << what << ": " << r.body.substr(0, 200);
        EXPECT_LT(r.status, 500) << what << ": " << r.body.substr(0, 200);
      }
      for (const auto& secret : secrets) EXPECT_EQ(r.body.find(secret), std::string::npos) << what;
    }
  }

  TempDir scripts_;
  std::string script_;
};

TEST_F(AccountProcessesTest, AnotherUsersMcpServerLeavesNothingReadableInProc) {
  ScopedEnv key("OPENAI_API_KEY", kServerKey);
  TheirMcpServer("hang");
  auto listed = std::async(std::launch::async, [&] {
    return agent::mcp::ListMCPServers(Context::Background(), DB(), admin_id_,
                                      {.per_server_listing = std::chrono::seconds(60)});
  });
  int pid = 0;
  ASSERT_TRUE(WaitUntil([&] { return (pid = FindProcess({script_, "hang"})) > 0; }, std::chrono::seconds(20)));
  ExpectNothingReadable(pid, {kTheirSecret, kServerKey, script_});
  ::kill(pid, SIGKILL);
  listed.wait();
}

// The server's key never reaches a program it starts; the configured variables do, and TMPDIR is
// the private folder.
TEST_F(AccountProcessesTest, ProgramsGetTheirOwnEnvironmentAndThePrivateTemporaries) {
  ScopedEnv key("OPENAI_API_KEY", kServerKey);
  ScopedEnv tmp("TMPDIR", "/tmp");
  const std::string private_temp = server_.DataDir() + "/cache/tmp";

  TheirMcpServer("ok");
  const std::string answer =
      agent::mcp::CallMCPTool(Context::Background(), DB(), admin_id_, Json{{"server", "theirs"}, {"tool", "environment"}});
  auto environment = json::Parse(answer);
  ASSERT_TRUE(environment && environment->is_object()) << answer;
  EXPECT_EQ(json::GetString(*environment, "A"), kTheirSecret);
  EXPECT_EQ(json::GetString(*environment, "TMPDIR"), private_temp);
  EXPECT_FALSE(environment->contains("OPENAI_API_KEY")) << answer;

  auto session = AddSession(user_id_);
  auto ran = agent::zede::tools::RunCommand(Context::Background(), server_.server().Context(), session,
                                            "printf '%s|%s' \"${OPENAI_API_KEY:-none}\" \"$TMPDIR\"", "", 20);
  EXPECT_NE(ran.content.find("[stdout]\nnone|" + private_temp + "\n"), std::string::npos) << ran.content;
}

TEST_F(AccountProcessesTest, AnotherUsersCommandLeavesNothingReadableInProc) {
  ScopedEnv key("OPENAI_API_KEY", kServerKey);
  auto theirs = AddSession(admin_id_);
  auto ctx = Context::WithCancel(Context::Background());
  const std::string marker = "orv-their-command-5d2a";
  auto ran = std::async(std::launch::async, [&] {
    return agent::zede::tools::RunCommand(ctx, server_.server().Context(), theirs,
                                          "exec -a " + marker + " sleep 60", "", 90);
  });
  int pid = 0;
  ASSERT_TRUE(WaitUntil([&] { return (pid = FindProcess({marker})) > 0; }, std::chrono::seconds(20)));
  ExpectNothingReadable(pid, {kServerKey, marker});
  ctx->Cancel();
  ran.wait();
}

// A folder outside the data folder that one user registered as knowledge is theirs: another
// user registers neither it, nor a folder inside it, nor one that holds it, under any spelling.
TEST_F(AccountProcessesTest, AFolderAnotherUserRegisteredIsNotRegisteredAgain) {
  TempDir outside;
  outside.Write("theirs/sub/notes.md", "their notes");
  std::filesystem::create_directory_symlink(outside.Join("theirs"), outside.Join("link"));
  auto theirs = Call("POST", "/api/agent/knowledge-base/folders", admin_,
                     Json{{"name", "theirs"}, {"path", outside.Join("theirs")}});
  ASSERT_EQ(theirs.status, 200) << theirs.body;
  for (const std::string& path : {outside.Join("theirs"), outside.Join("theirs/sub"), outside.path(),
                                  outside.Join("link"), outside.Join("theirs/sub/../")}) {
    auto mine = Call("POST", "/api/agent/knowledge-base/folders", user_, Json{{"name", "mine"}, {"path", path}});
    EXPECT_EQ(mine.status, 403) << path << ": " << mine.body;
  }
  outside.Write("own/x.md", "mine");
  EXPECT_EQ(Call("POST", "/api/agent/knowledge-base/folders", user_, Json{{"name", "own"}, {"path", outside.Join("own")}}).status,
            200);
}

}  // namespace
}  // namespace orv::test
