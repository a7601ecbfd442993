#include "platform/core/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.h"

namespace orv {
namespace {

// One holder at a time, whether the second taker is another opening in this process or another
// process; the holder's words are what a refused taker reads, and the lock goes with its holder.
TEST(FileLock, OneHolderAtATimeAndItsWordsForTheOthers) {
  test::TempDir dir;
  const std::string path = dir.Join("held.lock");
  auto first = FileLock::Take(path);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->Write("pid 1\nport 2\n"));
  ASSERT_TRUE(first->Write("pid 1\n"));  // a shorter text replaces the longer one whole

  auto second = FileLock::Take(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrorCode::kConflict));
  EXPECT_EQ(second.error().message, "pid 1\n");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto taken = FileLock::Take(path);
    ::_exit(!taken && taken.error().Is(ErrorCode::kConflict) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process is refused too";

  first->Release();
  EXPECT_FALSE(first->Held());
  auto after = FileLock::Take(path);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(FileLock::Content(path), "pid 1\n") << "taking the lock leaves the words until the holder writes";
}

}  // namespace
}  // namespace orv
