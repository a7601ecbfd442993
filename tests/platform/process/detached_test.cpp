#include "platform/process/detached.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/test_support.h"

namespace orv::process {
namespace {

// Waits (bounded) for a file that a detached program writes when it is done.
std::string AwaitFile(const std::string& path) {
  for (int i = 0; i < 200 && !std::filesystem::exists(path + ".done"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return test::ReadFile(path);
}

TEST(ProcessStartDetached, RunsInASessionOfItsOwnWithNothingInherited) {
  test::TempDir dir;
  int held = ::open("/dev/null", O_RDONLY);  // open without close-on-exec
  ASSERT_GE(held, 0);
  const std::string out = dir.Join("out");
  ASSERT_TRUE(StartDetached({"sh", "-c", "ls /proc/self/fd > \"$1\"; ps -o sid= -p $$ | tr -d ' ' >> \"$1\"; : > \"$1.done\"",
                             "sh", out}));
  ::close(held);
  const std::string written = AwaitFile(out);
  auto lines = [&] {
    std::vector<std::string> v;
    size_t start = 0;
    for (size_t nl; (nl = written.find('\n', start)) != std::string::npos; start = nl + 1) v.push_back(written.substr(start, nl - start));
    return v;
  }();
  ASSERT_GE(lines.size(), 4u) << written;
  // Three streams and the folder ls reads: no descriptor of ours.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_NE(lines.back(), std::to_string(::getsid(0)));
}

TEST(ProcessStartDetached, AMissingProgramFailsAtOnce) {
  auto started = StartDetached({"/nonexistent/program"});
  ASSERT_FALSE(started);
  EXPECT_FALSE(StartDetached({}));
}

}  // namespace
}  // namespace orv::process
