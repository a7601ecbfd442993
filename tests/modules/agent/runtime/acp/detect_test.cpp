/*
 * Runs Detect and DetectCommands against scripts written into a temporary folder that is the whole
 * PATH, so a command exists only if the test put it there. Detect starts the command, performs the
 * handshake and returns what it learned, or the failure, inside the Profile. The tests check that
 * Profile together with traces the scripts leave on disk: a marker file, a pid file or a log of
 * arguments. Traces outlive a loop iteration, so they are removed before the next case runs.
 */
#include "modules/agent/runtime/acp/detect.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fakes/fake_agent.h"
#include "support/test_support.h"

namespace orv::agent::acp {
namespace {

using namespace std::chrono_literals;
namespace fake = test::fake_agent;

// The command is a bare name, so Detect has to resolve it through PATH; the tests compare
// ResolvedCommand with the full path in the folder.
acp::Profile TestProfile(const std::string& command) {
  acp::Profile p;
  p.ID = "acp:test";
  p.Name = "Test";
  p.Command = command;
  p.Args = {"acp"};
  return p;
}

class AcpDetect : public ::testing::Test {
 protected:
  // Declared before path, whose initializer reads bin.path(); swapping the two would use the
  // folder before it is constructed.
  test::TempDir bin;
  test::ScopedEnv path{"PATH", bin.path().c_str()};
};

TEST_F(AcpDetect, TheHandshakeFillsTheProfile) {
  std::string marker = bin.Join("probed");
  struct Case {
    std::string name;
    std::string agent_info;
    std::string version_output;
    int version_status;
    std::string version;
    // Whether the version probe must have run, seen by the marker file. A usable handshake version
    // is trimmed and makes the probe unnecessary: "  2.5.0  " gives "2.5.0" and the script's
    // "9.9.9" is not asked for. A missing version, the number 3 or agent info that is no object
    // falls back to the probe. A probe that exits with 1 loses its output, yet the agent stays
    // available with an empty version.
    bool probed;
  } cases[] = {
      {"padded", R"({"name":"fake","version":"  2.5.0  "})", "9.9.9", 0, "2.5.0", false},
      {"absent", R"({"name":"fake"})", " fake 1.0 ", 0, "fake 1.0", true},
      {"number", R"({"name":"fake","version":3})", "3.0", 0, "3.0", true},
      {"not-object", R"("fake")", "7", 0, "7", true},
      {"failing-probe", R"({"name":"fake"})", "1.2.3", 1, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker left by the case before would make this one look probed.
    std::filesystem::remove(marker);
    fake::Write(bin, c.name, fake::Answering(fake::InitializeReply(c.agent_info), c.version_output, c.version_status, marker));
    Profile got = Detect(Context::Background(), TestProfile(c.name));
    EXPECT_TRUE(got.Available) << got.Error;
    EXPECT_EQ(got.Error, "");
    EXPECT_EQ(got.ResolvedCommand, bin.Join(c.name));
    EXPECT_EQ(got.Version, c.version);
    EXPECT_EQ(std::filesystem::exists(marker), c.probed);
    EXPECT_EQ(got.ProtocolVersion, Json(1));
    ASSERT_TRUE(got.AgentCapabilities);
    EXPECT_EQ(*got.AgentCapabilities, Json({{"loadSession", true}}));
    ASSERT_TRUE(got.AgentInfo);
    // The agent info is kept as received, even when it is the plain string "fake".
    EXPECT_EQ(*got.AgentInfo, *json::Parse(c.agent_info));
  }
}

TEST_F(AcpDetect, FailuresAreReportedInTheProfile) {
  fake::Write(bin, "refusing", fake::Answering(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad params"}})"));
  fake::Write(bin, "exiting", "read line\nexit 3\n");
  bin.Write("not-executable", "#!/bin/sh\n");
  struct Case {
    std::string command;
    std::string error_prefix;
  } cases[] = {
      {"missing", "未找到命令: missing"},
      {"not-executable", "未找到命令: not-executable"},
      {"refusing", "ACP -32602: bad params"},
      {"exiting", "ACP Agent "},  // exited or connection closed, whichever the call sees first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Profile got = Detect(Context::Background(), TestProfile(c.command));
    EXPECT_FALSE(got.Available);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(got.Error.rfind(c.error_prefix, 0), 0u) << got.Error;
    EXPECT_EQ(got.Version, "");
    EXPECT_FALSE(got.ProtocolVersion);
    EXPECT_FALSE(got.AgentInfo);
  }
}

TEST_F(AcpDetect, AnAgentThatNeverAnswersEndsAtTheDeadlineAndIsGone) {
  std::string pid_file = bin.Join("pid");
  fake::Write(bin, "silent", fake::Silent(pid_file));
  auto start = std::chrono::steady_clock::now();
  Profile got = Detect(Context::WithTimeout(Context::Background(), 500ms), TestProfile("silent"));
  // A loose bound for the 500ms deadline: slow machines pass, a wait that ignores the deadline
  // does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(got.Available);
  EXPECT_EQ(got.Error, "context deadline exceeded");
  std::ifstream in(pid_file);
  pid_t pid = 0;
  // Stops the test when no pid could be read, because kill with pid 0 would address the test's own
  // process group and succeed.
  ASSERT_TRUE(in >> pid);
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped before Detect returned
}

// Detection starts the npx launcher offline: an installed package answers as any agent, one
// that is not there reads as a missing command.
TEST_F(AcpDetect, TheLauncherOnlyRunsInstalledPackages) {
  const std::string args = bin.Join("args");
  const Profile claude = *FindProfile("acp:claude-code");
  struct Case {
    std::string name;
    std::string launcher;  // what npx does once it logged its arguments
    bool available;
    std::string error_prefix;
  } cases[] = {
      {"installed", fake::Answering(fake::InitializeReply(R"({"name":"claude","version":"1.0"})")), true, ""},
      {"not installed", "echo 'npm error code ENOTCACHED' >&2\nexit 1\n", false,
       "未找到命令: @zed-industries/claude-code-acp ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(args);
    fake::Write(bin, "npx", "echo \"$*\" >> '" + args + "'\n" + c.launcher);
    Profile got = Detect(Context::Background(), claude);
    EXPECT_EQ(got.Available, c.available) << got.Error;
    EXPECT_EQ(got.Error.rfind(c.error_prefix, 0), 0u) << got.Error;
    EXPECT_EQ(got.Args, claude.Args) << "the profile's own command stays for the turns";
    // The script appends to the log, so equality with one line also proves that npx ran once.
    EXPECT_EQ(test::ReadFile(args), "--offline --no @zed-industries/claude-code-acp\n");
  }
}

TEST_F(AcpDetect, CommandLookupStartsNothing) {
  std::string marker = bin.Join("started");
  fake::Write(bin, "omp", "touch '" + marker + "'\n");
  fake::Write(bin, "npx", "touch '" + marker + "'\n");
  auto profiles = DetectCommands();
  ASSERT_EQ(profiles.size(), Profiles().size());
  for (const auto& p : profiles) {
    SCOPED_TRACE(p.ID);
    // Only these two commands are in the folder, so every other profile must come back without a
    // resolved path and with the missing command's message.
    bool installed = p.Command == "omp" || p.Command == "npx";
    EXPECT_EQ(p.Available, installed);
    EXPECT_EQ(p.ResolvedCommand, installed ? bin.Join(p.Command) : "");
    EXPECT_EQ(p.Error, installed ? "" : "未找到命令: " + p.Command);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace orv::agent::acp
