#include "platform/process/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "support/test_support.h"

namespace orv::process {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFamilyDir = "ORV_TEST_FAMILY_DIR";

// Running and not a zombie waiting for its parent to reap it.
bool StillRunning(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] != 'Z';
}

pid_t PidFrom(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Each program records its own pid and its child's, then waits.
std::string Family(const std::string& dir, const std::string& name) {
  return "echo $$ > " + dir + "/" + name + ".child; sleep 300 & echo $! > " + dir + "/" + name +
         ".grandchild; wait";
}

// The stand-in server, run in a process of its own by the test below (never on its own): it
// starts two programs through the process layer, one of them from a thread that ends right
// after, and waits to be killed.
TEST(ProcessLauncherHelper, DISABLED_StartsProgramsAndWaits) {
  const char* dir = std::getenv(kFamilyDir);
  ASSERT_NE(dir, nullptr);
  auto held = Process::Start({"/bin/sh", {"-c", Family(dir, "held")}});
  ASSERT_TRUE(held);
  std::unique_ptr<Process> passing;
  std::thread([&] {
    auto started = Process::Start({"/bin/sh", {"-c", Family(dir, "passing")}});
    if (started) passing = std::move(*started);
  }).join();
  ASSERT_TRUE(passing);
  std::ofstream(std::string(dir) + "/ready") << ::getpid();
  for (;;) ::pause();
}

// A server killed with SIGKILL leaves nothing it started running: not the programs (their
// parent-death signal), not what they started in their groups (the keeper). A program started
// from a thread that ended before the server lives on until then.
TEST(ProcessLauncher, ASigkilledServerLeavesNoChildRunning) {
  test::TempDir dir;
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    ::setenv(kFamilyDir, dir.path().c_str(), 1);
    ::execl("/proc/self/exe", "launcher-helper", "--gtest_also_run_disabled_tests",
            "--gtest_filter=ProcessLauncherHelper.DISABLED_StartsProgramsAndWaits", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(PidFrom(dir.Join("ready")), 0) << "the stand-in server did not start its programs";
  std::vector<pid_t> family;
  for (const char* name : {"held.child", "held.grandchild", "passing.child", "passing.grandchild"}) {
    family.push_back(PidFrom(dir.Join(name)));
    ASSERT_GT(family.back(), 0) << name;
  }
  std::this_thread::sleep_for(200ms);
  for (pid_t pid : family) EXPECT_TRUE(StillRunning(pid)) << pid << ": ended with the thread that started it";

  ASSERT_EQ(::kill(server, SIGKILL), 0);
  ASSERT_EQ(::waitpid(server, nullptr, 0), server);
  for (pid_t pid : family) {
    for (int i = 0; i < 500 && StillRunning(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(StillRunning(pid)) << pid << " outlived the server";
  }
  for (pid_t pid : family) ::kill(pid, SIGKILL);  // nothing left behind should a check fail
}

// Children forked by several threads at once all start, each once, and each group is let go
// when its program is reaped.
TEST(ProcessLauncher, ManyThreadsStartChildrenAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> codes(16, -1);
  for (size_t i = 0; i < codes.size(); ++i) {
    threads.emplace_back([&codes, i] {
      auto out = process::Run(Context::Background(), {"/bin/sh", {"-c", "exit " + std::to_string(i)}});
      if (out) codes[i] = out->status.code;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], static_cast<int>(i));
}

}  // namespace
}  // namespace orv::process
