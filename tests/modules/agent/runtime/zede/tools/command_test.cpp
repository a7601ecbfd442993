// The command tool against a real /bin/bash: output layout, exit codes, time limits, the
// process group and the rewrite kept for a PowerShell.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/core/strings.h"
#include "support/swap_loop.h"
#include "tools_fixture.h"

namespace orv::test {
namespace {

namespace tools = agent::zede::tools;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether a process of the group still runs (a zombie waiting to be reaped does not).
bool GroupAlive(pid_t group) {
  // Walks all of /proc, since a group has no entry of its own there. Entries without a readable
  // stat line, such as ones that aren't processes or have just ended, are skipped below.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    // The process name stands in brackets and may itself hold blanks or brackets, so fields are
    // counted from the last ")". In "12 (a b) S 1 12" the rest gives state S, parent 1 and group
    // 12.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z" && state != "X") return true;
  }
  return false;
}

// Waits a little for a killed group to be gone.
bool GroupGone(pid_t group) {
  // At most 100 waits of 20 ms, about two seconds. The check after the loop gives the answer for
  // the time after the last wait.
  for (int i = 0; i < 100 && GroupAlive(group); ++i) std::this_thread::sleep_for(20ms);
  return !GroupAlive(group);
}

// The command must have written the file before this is called: std::stol throws on empty text.
pid_t PidIn(const std::string& path) { return static_cast<pid_t>(std::stol(str::Trim(ReadFile(path)))); }

TEST_F(BuiltinToolsTest, BashReportsExitCodeAndBothStreams) {
  auto r = Call("bash", {{"command", "echo hi; echo oops >&2; exit 3"}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.tool_name, "bash");
  // The newline that ends each stream is trimmed, and a nonzero exit code makes the call
  // unsuccessful while both outputs are still reported.
  EXPECT_EQ(r.content, "exit_code=3\n[stdout]\nhi\n[stderr]\noops");
  // Compared as a whole, so a new metadata member fails here too. The 30 seconds are the default,
  // as the call gave no limit.
  EXPECT_EQ(r.metadata, (Json{{"action", "bash"},
                              {"command", "echo hi; echo oops >&2; exit 3"},
                              {"exit_code", 3},
                              {"cwd", workspace_},
                              {"timeout_seconds", 30}}));

  // Trimming touches the end of the output alone: the blank lines and the carriage return in the
  // middle reach the model unchanged.
  auto ok = Call("bash", {{"command", "printf 'a\\n\\n\\r\\n'; pwd"}});
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.content, "exit_code=0\n[stdout]\na\n\n\r\n" + workspace_ + "\n[stderr]\n");
  auto quiet = Call("bash", {{"command", "true"}});
  EXPECT_EQ(quiet.content, "exit_code=0\n[stdout]\n\n[stderr]\n");
  // cat would wait for ever on an open input; it ends at once here because it reads end of file.
  auto input = Call("bash", {{"command", "cat; echo read-done"}});
  EXPECT_EQ(input.content, "exit_code=0\n[stdout]\nread-done\n[stderr]\n") << "nothing on standard input";
}

TEST_F(BuiltinToolsTest, BashRunsInTheFolderCwdNames) {
  // The leading @ is dropped and the rest is resolved inside the workspace.
  auto r = Call("bash", {{"command", "pwd"}, {"cwd", "@sub/dir"}});
  EXPECT_EQ(r.content, "exit_code=0\n[stdout]\n" + workspace_ + "/sub/dir\n[stderr]\n");
  EXPECT_EQ(r.metadata["cwd"], workspace_ + "/sub/dir");

  struct Case {
    Json args;
    const char* want;
  };
  const Case refused[] = {
      {{{"command", "pwd"}, {"cwd", "../.."}}, "工作区路径越界"},
      {{{"command", "pwd"}, {"cwd", "/etc"}}, "路径不在已授权文件夹内"},
      // A folder the system cannot name is not made 2,048 levels deep.
      {{{"command", "pwd"}, {"cwd", [] {
          // 2048 times "a/" makes 4096 bytes, one above the stated limit even before the workspace
          // path is put in front.
          std::string deep;
          for (int i = 0; i < 2048; ++i) deep += "a/";
          return deep;
        }()}},
       "路径过长：最多 4095 字节"},
      {{{"command", "  \n"}}, "缺少 command"},
      {{{"command", 5}}, "缺少 command"},
  };
  for (const auto& c : refused) {
    auto result = Call("bash", c.args);
    EXPECT_FALSE(result.success) << c.args;
    EXPECT_EQ(result.content, c.want) << c.args;
    // A refused call carries two metadata members against the five of a finished run.
    EXPECT_EQ(result.metadata.size(), 2u) << result.metadata;
  }
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/a")) << "nothing made on the way";
}

// The working folder is the one the check held: a folder on its way exchanged again and again
// with a link into the settings folder runs no command there and makes no folder there.
TEST_F(BuiltinToolsTest, ACwdSwappedForALinkIntoTheSettingsLeadsNoCommandThere) {
  const std::string play = PlayBesideTheSettings();
  const std::string conf = paths::StaticDir() + "/conf";
  // Taken before the race starts, so a file or folder that appears in the settings folder shows as
  // a difference at the end.
  const auto before = Entries(conf);
  int ran = 0, leaks = 0;
  {
    // The two names are exchanged in the background until this block ends; the listing is compared
    // after that, when nothing moves any more.
    SwapLoop swapping(play + "/x", play + "/y");
    const auto until = Clock::now() + 2s;
    for (int i = 0; Clock::now() < until; ++i) {
      const std::string n = std::to_string(i);
      // Odd rounds run in the swapped folder itself and even rounds in a new folder below it, so
      // both opening a folder and making one are raced.
      const std::string cwd = play + (i % 2 ? "/x" : "/x/made-" + n);
      // Tries to read a settings file and to leave a mark. The number makes each mark unique, and
      // touch comes last, so its exit code decides success.
      auto r = Call("bash", {{"command", "cat default.ini 2>/dev/null; touch ran-" + n}, {"cwd", cwd}});
      ran += r.success;
      leaks += r.content.find("admin_initial_password") != std::string::npos;
    }
    // Without a swap there was no race to test, and without a successful run below, zero leaks
    // would prove nothing.
    EXPECT_GT(swapping.swaps(), 0);
  }
  EXPECT_GT(ran, 0);
  EXPECT_EQ(leaks, 0);
  EXPECT_EQ(Entries(conf), before) << "nothing made in the settings folder";
}

TEST_F(BuiltinToolsTest, BashTimeLimitIsReadLikeAWholeNumber) {
  struct Case {
    Json given;
    int64_t applied;
  };
  // Zero, negative values and text fall back to 30, 500 is held to 120, and 45.9 is cut to 45, not
  // rounded.
  const Case cases[] = {{nullptr, 30}, {0, 30}, {-5, 30}, {500, 120}, {45.9, 45}, {"60", 30}, {1, 1}};
  for (const auto& c : cases) {
    Json args = {{"command", "true"}};
    // null stands for an argument left out, not for one passed as null.
    if (!c.given.is_null()) args["timeout_seconds"] = c.given;
    EXPECT_EQ(Call("bash", args).metadata["timeout_seconds"], c.applied) << args;
  }
}

TEST_F(BuiltinToolsTest, BashTimeoutKillsTheWholeGroup) {
  const auto start = Clock::now();
  // The shell writes its own pid, which is also the group's id. One sleep runs in the background
  // and one in the foreground, so killing the shell alone would leave processes behind.
  auto r = Call("bash", {{"command", "echo $$ > pgid; echo started; sleep 5 & sleep 5"}, {"timeout_seconds", 1}});
  // Less than the five seconds of the sleeps, so the call can't pass by waiting for them to end.
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content, "exit_code=-1\n[stdout]\nstarted\n[stderr]\n命令超时（1 秒）");
  EXPECT_EQ(r.metadata["error_kind"], "timeout");
  EXPECT_EQ(r.metadata["exit_code"], -1) << "ended by a signal";
  EXPECT_TRUE(GroupGone(PidIn(workspace_ + "/pgid"))) << "no process of the command's group is left";

  // With text already on stderr, the timeout message goes on a line of its own; above, it was the
  // whole section.
  auto noisy = Call("bash", {{"command", "echo warn >&2; sleep 5"}, {"timeout_seconds", 1}});
  EXPECT_EQ(noisy.content, "exit_code=-1\n[stdout]\n\n[stderr]\nwarn\n命令超时（1 秒）");
}

TEST_F(BuiltinToolsTest, BackgroundChildrenHoldingTheOutputDoNotHangTheCall) {
  const auto start = Clock::now();
  // The shell exits at once, but the background sleep inherits its output pipe. Waiting for end of
  // file would take 30 seconds; the call returns early and ends the group.
  auto r = Call("bash", {{"command", "echo $$ > pgid; sleep 30 & echo started"}});
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.content, "exit_code=0\n[stdout]\nstarted\n[stderr]\n");
  EXPECT_TRUE(GroupGone(PidIn(workspace_ + "/pgid")));

  // A child that left the group keeps the pipe open; the call still ends soon after the shell.
  const auto escaped_start = Clock::now();
  // setsid gives the child a session and group of its own, so a kill sent to the command's group
  // can't reach it.
  auto escaped = Call("bash", {{"command", "setsid sleep 30 & echo $! > escaped; echo out"}});
  EXPECT_LT(Clock::now() - escaped_start, 5s);
  EXPECT_EQ(escaped.content, "exit_code=0\n[stdout]\nout\n[stderr]\n");
  const pid_t child = PidIn(workspace_ + "/escaped");
  // kill returns 0 just when the process still exists, so this proves the child escaped and also
  // cleans it up.
  EXPECT_EQ(::kill(child, SIGKILL), 0) << "the escaped child was still running";
}

TEST_F(BuiltinToolsTest, BashStopsWhenTheRunIsCancelled) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread cancel([&] {
    std::this_thread::sleep_for(300ms);
    ctx->Cancel();
  });
  const auto start = Clock::now();
  auto r = mc_.Service<agent::zede::ToolRegistry>().ExecuteTool(ctx, "bash", {{"command", "sleep 10"}}, session_);
  // Joined before the checks: destroying a thread that is still joinable would end the whole test
  // program.
  cancel.join();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content, "exit_code=-1\n[stdout]\n\n[stderr]\n");
  EXPECT_FALSE(r.metadata.contains("error_kind")) << "an interruption is no timeout";
}

// Running and not a zombie waiting to be reaped.
bool Running(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter stands two places after the last bracket, as in ") S". A process that is gone
  // has no stat text and counts as not running.
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// The shell ends at once while a child in a session of its own keeps the output open, so the
// call still waits for output; an interrupt then ends that child as well.
TEST_F(BuiltinToolsTest, AnInterruptAfterTheShellEndedKillsWhatStillHoldsTheOutput) {
  auto ctx = Context::WithCancel(Context::Background());
  // Written by the interrupting thread and read after join, which makes the value visible here
  // without a lock.
  pid_t sleeper = 0;
  std::thread interrupt([&] {
    std::string shell;  // written last, just before the shell ends
    // Waits up to five seconds for the shell's pid to be written, then up to five more for the
    // shell to be gone. Cancelling earlier would test the plain interrupt of a running shell
    // instead.
    for (int i = 0; i < 500 && (shell = str::Trim(ReadFile(workspace_ + "/ended"))).empty(); ++i)
      std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 500 && !shell.empty() && Running(std::stoi(shell)); ++i) std::this_thread::sleep_for(10ms);
    sleeper = PidIn(workspace_ + "/sleeper");
    ctx->Cancel();
  });
  // The long drain keeps the call waiting on the open pipe, where it would otherwise return before
  // the interrupt. An empty folder and a zero limit leave the defaults in place.
  auto r = tools::RunCommand(ctx, mc_, session_, "setsid sleep 300 & echo $! > sleeper; echo started; echo $$ > ended",
                             "", 0, {.drain = 60s});
  interrupt.join();
  ASSERT_GT(sleeper, 0);
  for (int i = 0; i < 200 && Running(sleeper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Running(sleeper));
  // The shell had already ended with 0, so the later interrupt changes neither the exit code nor
  // the output.
  EXPECT_EQ(r.content, "exit_code=0\n[stdout]\nstarted\n[stderr]\n");
  ::kill(sleeper, SIGKILL);  // nothing left behind should the check fail
}

TEST_F(BuiltinToolsTest, BashOutputIsCutAfter12000Bytes) {
  auto r = Call("bash", {{"command", "head -c 20000 /dev/zero | tr '\\0' a"}});
  const std::string head = "exit_code=0\n[stdout]\n";
  // The limit covers the header as well: 21 bytes of "exit_code=0" and "[stdout]" lines leave
  // 11979 letters, and the cut marker is added on top of the 12000.
  ASSERT_EQ(r.content.size(), 12000 + std::string("\n...[输出已截断]").size());
  EXPECT_EQ(r.content.substr(0, head.size()), head);
  EXPECT_EQ(r.content.substr(head.size(), 12000 - head.size()), std::string(12000 - head.size(), 'a'));
  EXPECT_TRUE(str::EndsWith(r.content, "\n...[输出已截断]"));
}

TEST_F(BuiltinToolsTest, AShellThatCannotStartIsReportedInTheStderrSection) {
  // No process ever ran, so the text shows -1 while the metadata has no exit_code at all.
  auto r = tools::RunCommand(Context::Background(), mc_, session_, "echo hi", "", 0, {.shell = "/nonexistent/bash"});
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(str::StartsWith(r.content, "exit_code=-1\n[stdout]\n\n[stderr]\n")) << r.content;
  EXPECT_NE(r.content.find("no such file or directory"), std::string::npos) << r.content;
  EXPECT_FALSE(r.metadata.contains("exit_code"));
  EXPECT_EQ(r.metadata["timeout_seconds"], 30);
}

TEST(BuiltinCommandText, LayoutAndCut) {
  EXPECT_EQ(tools::CommandOutput(0, "", ""), "exit_code=0\n[stdout]\n\n[stderr]\n");
  EXPECT_EQ(tools::CommandOutput(-1, "o", "e"), "exit_code=-1\n[stdout]\no\n[stderr]\ne");
  // The fixed text takes 31 bytes, so 11969 letters fill the limit exactly and one more causes the
  // cut.
  const std::string fits(12000 - std::string("exit_code=0\n[stdout]\n\n[stderr]\n").size(), 'x');
  EXPECT_EQ(tools::CommandOutput(0, fits, "").size(), 12000u) << "exactly the limit is not cut";
  EXPECT_TRUE(str::EndsWith(tools::CommandOutput(0, fits + "y", ""), "\n...[输出已截断]"));
}

TEST(BuiltinCommandText, WebRequestsGetBasicParsingForAPowerShell) {
  struct Case {
    const char* command;
    const char* want;
  };
  // The switch goes after the first iwr, curl or Invoke-WebRequest in each statement, whatever its
  // case. Statements end at ";", "|" or a line break. One that already has the switch is left
  // alone, as are curl.exe and longer words such as "mycurl". The word needn't be the command:
  // "echo curl" gets the switch too.
  const Case cases[] = {
      {"iwr $u", "iwr -UseBasicParsing $u"},
      {"curl $u | Out-Null", "curl -UseBasicParsing $u | Out-Null"},
      {"CURL.EXE $u", "CURL.EXE $u"},
      {"curl.exe $u; Curl $v", "curl.exe $u; Curl -UseBasicParsing $v"},
      {"Invoke-WebRequest -UseBasicParsing $u", "Invoke-WebRequest -UseBasicParsing $u"},
      {"invoke-webrequest $u", "invoke-webrequest -UseBasicParsing $u"},
      {"echo curl", "echo curl -UseBasicParsing"},
      {"iwr a; iwr b -usebasicparsing\r\niwr c", "iwr -UseBasicParsing a; iwr b -usebasicparsing\r\niwr -UseBasicParsing c"},
      {"curly $u; mycurl", "curly $u; mycurl"},
      {"", ""},
      {";;|", ";;|"},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::NormalizePowerShellCommand(c.command), c.want) << c.command;
}

}  // namespace
}  // namespace orv::test
