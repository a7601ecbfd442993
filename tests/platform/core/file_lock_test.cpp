#include "platform/core/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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


// A lock file that is no plain file (a link, a pipe, a folder someone put there) is refused as a
// fault, not taken for a file system without locks: the caller must not go on unlocked.
TEST(FileLock, OnlyAPlainFileIsALock) {
  test::TempDir dir;
  const std::string target = dir.Join("elsewhere");
  ASSERT_EQ(::symlink(target.c_str(), dir.Join("link.lock").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Join("pipe.lock").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.Join("folder.lock").c_str(), 0700), 0);
  for (const char* name : {"link.lock", "pipe.lock", "folder.lock"}) {
    auto taken = FileLock::Take(dir.Join(name));
    ASSERT_FALSE(taken) << name;
    EXPECT_TRUE(taken.error().Is(ErrorCode::kIO)) << name << ": " << taken.error().message;
  }
  EXPECT_EQ(::access(target.c_str(), F_OK), -1) << "nothing is made where the link leads";
}

}  // namespace
}  // namespace orv
