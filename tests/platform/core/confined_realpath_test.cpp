#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "platform/core/confined.h"
#include "support/test_support.h"

namespace orv::confined {
namespace {

// A folder with links in every place a path may meet one: "a/up" leads to "b/c" (so ".." after
// it is "b", not "a"), "dirlink" to "dir", "dangling" nowhere, "loop" to itself.
class RealPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("dir/file", "x");
    dir_.Write("b/c/kept", "x");
    dir_.Write("a/kept", "x");
    ASSERT_EQ(::symlink("../b/c", dir_.Join("a/up").c_str()), 0);
    ASSERT_EQ(::symlink("dir", dir_.Join("dirlink").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", dir_.Join("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop", dir_.Join("loop").c_str()), 0);
    char buf[PATH_MAX];
    ASSERT_NE(::realpath(dir_.path().c_str(), buf), nullptr);
    real_ = buf;
  }

  test::TempDir dir_;
  std::string real_;  // the folder's own real path: the system's temporary folder may be a link
};

TEST_F(RealPathTest, FollowsLinksKeepsWhatIsMissingAndTakesDotDotWhereTheSystemWould) {
  struct Case {
    std::string path;      // below the folder
    std::string expected;  // below its real path
  };
  const Case cases[] = {
      {"dir/file", "dir/file"},
      {"dirlink/file", "dir/file"},
      {"dir/missing/more", "dir/missing/more"},
      {"dirlink/missing", "dir/missing"},
      // ".." after a link steps up from where the link leads...
      {"a/up/../kept", "b/kept"},
      {"a/up/..", "b"},
      // ...and in a tail that does not exist, where nothing can be a link, by the text.
      {"dir/missing/../file", "dir/file"},
      {"a/up/missing/../../x", "b/x"},
      {"dirlink/missing/../../dir", "dir"},
      // Nothing exists below a file; the name is kept as asked.
      {"dir/file/x", "dir/file/x"},
      {"dir//./file/", "dir/file"},
  };
  for (const auto& c : cases) {
    auto real = RealPath(dir_.Join(c.path));
    ASSERT_TRUE(real) << c.path << ": " << real.error().message;
    EXPECT_EQ(*real, real_ + "/" + c.expected) << c.path;
  }
  EXPECT_EQ(RealPath("/").value_or("?"), "/");
  EXPECT_EQ(RealPath("/.").value_or("?"), "/");
}

TEST_F(RealPathTest, ALinkThatLeadsNowhereOrInACircleIsNoAnswerAndNoRefusal) {
  // Where a dangling link would lead once its target is made is unknown: no path is answered.
  // What the system said is kept: a link on the way is neither a refusal nor a failure to look.
  for (const std::string path : {"dangling", "dangling/x", "loop", "loop/x", "a/up/../../loop/x"}) {
    auto real = RealPath(dir_.Join(path));
    ASSERT_FALSE(real) << path << " answered " << *real;
    EXPECT_FALSE(real.error().Is(ErrorCode::kForbidden)) << path << ": " << real.error().message;
    EXPECT_FALSE(real.error().Is(ErrorCode::kUnavailable)) << path << ": " << real.error().message;
  }
  auto nul = RealPath(dir_.Join(std::string("dir/..\0x", 8)));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().Is(ErrorCode::kInvalid));
}

TEST_F(RealPathTest, ARelativePathIsTakenFromTheCurrentFolder) {
  char before[PATH_MAX];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto existing = RealPath("dirlink/file");
  auto missing = RealPath("missing/../new");
  ASSERT_EQ(::chdir(before), 0);
  ASSERT_TRUE(existing && missing);
  EXPECT_EQ(*existing, real_ + "/dir/file");
  EXPECT_EQ(*missing, real_ + "/new");
}

}  // namespace
}  // namespace orv::confined
