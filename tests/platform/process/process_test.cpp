#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/programs.h"
#include "support/test_support.h"

namespace orv::process {
namespace {

using namespace std::chrono_literals;
using test::Opts;

// Writes an executable shell script into the folder.
std::string Script(const test::TempDir& dir, const std::string& name, const std::string& body) {
  dir.Write(name, "#!/bin/sh\n" + body);
  std::string path = dir.Join(name);
  ::chmod(path.c_str(), 0755);
  return path;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits up to a few seconds for a pid file the child writes.
pid_t ReadPid(const std::string& path) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(ProcessLookPath, SearchesTheGivenPathInOrder) {
  test::TempDir a, b;
  Script(b, "tool", "exit 0\n");
  Script(a, "tool", "exit 0\n");
  b.Write("plain", "not executable");
  EXPECT_EQ(LookPath("tool", a.path() + ":" + b.path()).value(), a.Join("tool"));
  EXPECT_EQ(LookPath("tool", "/nonexistent:" + b.path()).value(), b.Join("tool"));
  auto missing = LookPath("plain", b.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "exec: \"plain\": executable file not found in $PATH");
  EXPECT_FALSE(LookPath("tool", ""));
  EXPECT_EQ(LookPath(b.Join("tool"), "").value(), b.Join("tool"));  // a path is taken as it is
}

TEST(ProcessRun, ExitCodesOutputEnvironmentAndFolder) {
  test::TempDir dir;
  std::string script = Script(dir, "show", "echo \"$1|$EXTRA|$(pwd)\"\necho err >&2\nexit $2\n");
  struct Case {
    std::vector<std::string> args;
    bool merge;
    int code;
    std::string output;
  } cases[] = {
      {{"a b", "0"}, false, 0, "a b|x=y|" + dir.path() + "\n"},
      {{"one", "3"}, false, 3, "one|x=y|" + dir.path() + "\n"},
      {{"two", "0"}, true, 0, "two|x=y|" + dir.path() + "\nerr\n"},
  };
  for (const auto& c : cases) {
    Options o = Opts({script, c.args, {"EXTRA=first", "EXTRA=x=y"}, dir.path(), c.merge});
    auto out = process::Run(Context::Background(), o);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status.code, c.code);
    EXPECT_EQ(out->status.Success(), c.code == 0);
    EXPECT_EQ(out->output, c.output);
  }
}

// A working folder held open is the one the program starts in, whatever has taken its path since.
TEST(ProcessRun, AHeldWorkingFolderWinsOverWhatNowStandsAtItsPath) {
  test::TempDir dir;
  std::string script = Script(dir, "where", "pwd\n");
  std::filesystem::create_directories(dir.Join("work"));
  std::filesystem::create_directories(dir.Join("elsewhere"));
  const int held = ::open(dir.Join("work").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::filesystem::rename(dir.Join("work"), dir.Join("moved"));
  std::filesystem::create_directory_symlink(dir.Join("elsewhere"), dir.Join("work"));
  auto out = process::Run(Context::Background(), Opts({.program = script, .dir = dir.Join("work"), .dir_fd = held}));
  ::close(held);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->output, dir.Join("moved") + "\n");
}

TEST(ProcessStart, AMissingProgramOrFolderFailsToStart) {
  test::TempDir dir;
  auto missing = Process::Start(Opts({dir.Join("nope")}));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("nope"), std::string::npos);
  EXPECT_FALSE(Process::Start(Opts({"orv-no-such-program-anywhere"})));
  auto bad_dir = Process::Start(Opts({"/bin/sh", {"-c", "exit 0"}, {}, dir.Join("no/such/folder")}));
  ASSERT_FALSE(bad_dir);
  EXPECT_NE(bad_dir.error().message.find("no such file"), std::string::npos);
}

// A program gets an environment of its own: the base, the names its caller passes on, its
// caller's entries and the private folder as TMPDIR; never the server's key or token, and
// never the shared TMPDIR the process itself was given.
TEST(ProcessRun, AProgramGetsAnEnvironmentOfItsOwn) {
  test::TempDir temp;
  test::ScopedEnv key("OPENAI_API_KEY", "sk-server-only-3f9c");
  test::ScopedEnv token("ORV_BOT_TOKEN", "token-server-only-77ab");
  test::ScopedEnv term("TERM", "xterm-test");
  test::ScopedEnv tmp("TMPDIR", "/tmp");
  test::ScopedEnv lang("LC_TIME", "C.UTF-8");
  const std::string print = "env | grep -E '^(OPENAI_API_KEY|ORV_BOT_TOKEN|TERM|TMPDIR|TMP|TEMP|LC_TIME|PATH|MINE)=' | sort";
  Options o{"/bin/sh", {"-c", print}, {"MINE=given", "TMP=" + temp.path()}};
  o.pass_env = {"TERM"};
  o.temp_dir = temp.path();
  auto out = process::Run(Context::Background(), o);
  ASSERT_TRUE(out) << out.error().message;
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  EXPECT_EQ(out->output, "LC_TIME=C.UTF-8\nMINE=given\nPATH=" + path + "\nTEMP=" + temp.path() + "\nTERM=xterm-test\nTMP=" +
                             temp.path() + "\nTMPDIR=" + temp.path() + "\n");

  // Without a folder named, the program gets one of the process's own, no other account's.
  o.pass_env.clear();
  o.temp_dir.clear();
  o.args = {"-c", "echo \"$TMPDIR\"; stat -c %a:%u \"$TMPDIR\""};
  auto defaulted = process::Run(Context::Background(), o);
  ASSERT_TRUE(defaulted) << defaulted.error().message;
  auto own = process::DefaultTempDir();
  ASSERT_TRUE(own);
  EXPECT_NE(*own, "/tmp");
  EXPECT_EQ(defaulted->output, *own + "\n700:" + std::to_string(::getuid()) + "\n");
}

TEST(ProcessRun, TheDeadlineKillsTheWholeGroup) {
  test::TempDir dir;
  // The child starts a grandchild that records its pid and outlives the child's own wait.
  std::string script = Script(dir, "spawner", "sleep 30 &\necho $! > " + dir.Join("grandchild") + "\nsleep 30\n");
  auto start = std::chrono::steady_clock::now();
  auto out = process::Run(Context::WithTimeout(Context::Background(), 300ms), Opts({script}));
  ASSERT_TRUE(out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(out->status.Text(), "signal: killed");
  pid_t grandchild = ReadPid(dir.Join("grandchild"));
  ASSERT_GT(grandchild, 0);
  // The grandchild is reparented to init, which reaps it shortly after the kill.
  for (int i = 0; i < 200 && Alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(grandchild));
}

// Output past the limit ends the whole group, a grandchild writing on its parent's output too;
// what came within the limit is kept. Output within the limit changes nothing.
TEST(ProcessRun, OutputPastItsLimitKillsTheGroup) {
  test::TempDir dir;
  std::string script = Script(dir, "flood", "sh -c 'echo $$ > " + dir.Join("writer") + "; exec yes' &\nwait\n");
  auto start = std::chrono::steady_clock::now();
  auto out = process::Run(Context::WithTimeout(Context::Background(), 20s), Opts({script}), {}, 100000);
  ASSERT_TRUE(out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "not the deadline";
  EXPECT_TRUE(out->output_limited);
  EXPECT_EQ(out->output.size(), 100000u);
  EXPECT_TRUE(out->output.starts_with("y\ny\n"));
  const pid_t writer = ReadPid(dir.Join("writer"));
  ASSERT_GT(writer, 0);
  for (int i = 0; i < 200 && Alive(writer); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(writer));

  out = process::Run(Context::Background(), Opts({"/bin/sh", {"-c", "printf 12345"}}), {}, 5);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->output_limited);
  EXPECT_EQ(out->output, "12345");
  EXPECT_TRUE(out->status.Success());
}

// The program's address space is bounded from its start when asked: a program that takes more
// memory fails, the server's own limit untouched.
TEST(ProcessRun, AnAddressSpaceOfItsOwn) {
  Options o = Opts({"/bin/sh", {"-c", "ulimit -v"}});
  o.max_address_space = size_t{64} << 20;
  auto out = process::Run(Context::Background(), o);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "65536\n");
  o.args = {"-c", "head -c 100000000 /dev/zero | tr '\\000' a | (v=$(cat); echo done)"};
  out = process::Run(Context::WithTimeout(Context::Background(), 30s), o);
  ASSERT_TRUE(out);
  EXPECT_NE(out->output, "done\n") << "100 MB held in a 64 MB address space";
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &own), 0);
  EXPECT_EQ(own.rlim_cur, RLIM_INFINITY);
}

// Running and not a zombie waiting for its parent to reap it.
bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] != 'Z';
}

// A descendant that left the program's process group for a session of its own is killed with
// it, whether its parent still runs or ended before the kill.
TEST(ProcessStart, AKillReachesDescendantsInSessionsOfTheirOwn) {
  test::TempDir dir;
  const std::string record = "echo $! > " + dir.Join("detached") + "\n";
  const std::string scripts[] = {
      "setsid sleep 300 &\n" + record + "wait\n",                      // its parent waits for it
      "(setsid sleep 300 &\n" + record + ")\nsleep 300\n",             // its parent has ended
  };
  for (const std::string& body : scripts) {
    SCOPED_TRACE(body);
    std::filesystem::remove(dir.Join("detached"));
    auto p = Process::Start(Opts({Script(dir, "detacher", body)}));
    ASSERT_TRUE(p);
    pid_t detached = ReadPid(dir.Join("detached"));
    ASSERT_GT(detached, 0);
    // Wait until setsid has made its session.
    for (int i = 0; i < 300 && ::getsid(detached) == ::getsid((*p)->Pid()); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(::getsid(detached), ::getsid((*p)->Pid()));
    (*p)->Kill();
    EXPECT_EQ((*p)->Wait().Text(), "signal: killed");
    for (int i = 0; i < 200 && Running(detached); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(Running(detached));
    ::kill(detached, SIGKILL);  // nothing left behind should the check fail
  }
}

// Once the program has ended, a child that called setsid is no descendant any walk reaches,
// yet it keeps the output open: a kill finds it by the pipe it holds, with what it started.
TEST(ProcessStart, AKillAfterTheProgramEndedReachesWhatStillHoldsItsOutput) {
  const char* commands[] = {
      "setsid sleep 300 & echo $!",                                  // holds the output
      "setsid sh -c 'sleep 300 >/dev/null 2>&1 & echo $!; wait' &",  // holds it; its child does not
      "exec 3<&0; setsid sleep 300 <&3 >/dev/null 2>&1 & echo $! >&2",  // holds only the input
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    auto p = Process::Start(Opts({"/bin/sh", {"-c", command}}));
    ASSERT_TRUE(p);
    LineReader out((*p)->StdoutFd(), 64);
    LineReader err((*p)->StderrFd(), 64);
    auto line = std::string(command).ends_with(">&2") ? err.Next() : out.Next();
    ASSERT_TRUE(line && *line) << "no pid written";
    const pid_t sleeper = std::stoi(**line);
    // Until setsid has run, the sleeper is still in the program's group, which the end of the
    // program takes with it. The program is not reaped yet, so its session id still reads.
    for (int i = 0; i < 300 && ::getsid(sleeper) == ::getsid((*p)->Pid()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ((*p)->Wait().Text(), "exit status 0");
    ASSERT_TRUE(Running(sleeper)) << "ending on its own leaves it running";
    (*p)->Kill();
    for (int i = 0; i < 200 && Running(sleeper); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(Running(sleeper));
    ::kill(sleeper, SIGKILL);  // nothing left behind should the check fail
  }
}

TEST(ProcessStart, ClosingKillsAChildThatIgnoresItsInputAndLeavesNoZombie) {
  test::TempDir dir;
  std::string script = Script(dir, "deaf", "trap '' TERM INT HUP\nsleep 30 &\necho $! > " + dir.Join("grandchild") +
                                               "\nwhile true; do sleep 1; done\n");
  auto p = Process::Start(Opts({script}));
  ASSERT_TRUE(p);
  pid_t pid = (*p)->Pid();
  pid_t grandchild = ReadPid(dir.Join("grandchild"));
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE((*p)->Write("ignored input\n"));
  (*p)->CloseStdin();
  EXPECT_FALSE((*p)->Write("x"));  // a closed input refuses writes
  p->reset();                      // kills the group and reaps the child
  EXPECT_FALSE(Alive(pid));        // reaped: not even a zombie is left under this pid
  for (int i = 0; i < 200 && Alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(grandchild));
}

TEST(ProcessStart, WaitIsRepeatableAndKillAfterExitIsHarmless) {
  auto p = Process::Start(Opts({"/bin/sh", {"-c", "exit 7"}}));
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Wait().Text(), "exit status 7");
  (*p)->Kill();
  EXPECT_EQ((*p)->Wait().code, 7);
  auto killed = Process::Start(Opts({"/bin/sh", {"-c", "sleep 30"}}));
  ASSERT_TRUE(killed);
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  EXPECT_EQ((*killed)->Wait(ctx).signal, SIGKILL);
  canceller.join();
}

TEST(ProcessStart, TheChildInheritsNoOtherDescriptor) {
  test::TempDir dir;
  int fd = ::open(dir.Join("held").c_str(), O_CREAT | O_WRONLY, 0644);  // opened without O_CLOEXEC
  ASSERT_GE(fd, 0);
  auto out = process::Run(Context::Background(), Opts({"/bin/sh", {"-c", "ls /proc/self/fd"}}));
  ::close(fd);
  ASSERT_TRUE(out);
  // 0, 1, 2 and the descriptor ls itself opens for the listing.
  EXPECT_EQ(out->output, "0\n1\n2\n3\n");
}

TEST(ProcessLineReader, SplitsLinesDropsCarriageReturnsAndRefusesOverlongLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text = "one\r\n\ntwo\n" + std::string(100, 'x') + "\nlast";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  LineReader reader(fds[0], 64);
  EXPECT_EQ(reader.Next().value(), "one");
  EXPECT_EQ(reader.Next().value(), "");
  EXPECT_EQ(reader.Next().value(), "two");
  EXPECT_FALSE(reader.Next());
  ::close(fds[0]);
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "a\nlast", 6), 6);
  ::close(fds[1]);
  LineReader tail(fds[0], 64);
  EXPECT_EQ(tail.Next().value(), "a");
  EXPECT_EQ(tail.Next().value(), "last");
  EXPECT_EQ(tail.Next().value(), std::nullopt);
  ::close(fds[0]);
}

}  // namespace
}  // namespace orv::process
