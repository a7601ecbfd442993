// The path rule as one table: a workspace with a link that leads out, an added folder, an
// extra root and folders beside them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "modules/agent/workspace/pathrule.h"
#include "support/test_support.h"

namespace orv::agent::workspace {
namespace {

class PathRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("ws/notes/a.md", "x");
    dir_.Write("added/doc.txt", "d");
    dir_.Write("added2/x.txt", "x");
    dir_.Write("extra/e.txt", "e");
    dir_.Write("outside/secret.txt", "s");
    ASSERT_EQ(::symlink(dir_.Join("outside").c_str(), dir_.Join("ws/out").c_str()), 0);
    ASSERT_EQ(::symlink(dir_.Join("outside").c_str(), dir_.Join("added/out").c_str()), 0);
    ASSERT_EQ(::symlink(dir_.Join("outside/none").c_str(), dir_.Join("ws/dangling").c_str()), 0);
  }
  std::string At(const std::string& rel) const { return AbsClean(dir_.Join(rel)); }
  test::TempDir dir_;
};

TEST_F(PathRuleTest, ResolvesAndRefusesAsTheTableSays) {
  struct Case {
    std::string path;       // "$" stands for the temp folder
    std::vector<std::string> roots;  // folders below the temp folder
    std::string abs;        // below the temp folder; empty when refused
    std::string display;    // "=abs" for the absolute path
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"notes/a.md", {}, "ws/notes/a.md", "notes/a.md", {}},
      {"@notes/a.md", {}, "ws/notes/a.md", "notes/a.md", {}},
      {"  notes\\a.md ", {}, "ws/notes/a.md", "notes/a.md", {}},
      {"./notes//a.md", {}, "ws/notes/a.md", "notes/a.md", {}},
      {"", {}, "ws", "", {}},
      {"sub/..", {}, "ws", "", {}},
      {"sub/../../x", {}, "", "", kOutsideWorkspace},
      {"..\\ws2\\x", {}, "", "", kOutsideWorkspace},
      {"/a.txt", {}, "ws/a.txt", "a.txt", {}},
      {"\\notes\\a.md", {}, "ws/notes/a.md", "notes/a.md", {}},
      {"$/ws/notes/a.md", {}, "ws/notes/a.md", "notes/a.md", {}},
      {"@$/added/doc.txt", {"added"}, "added/doc.txt", "=abs", {}},
      {"$/added", {"added"}, "added", "=abs", {}},
      {"$/added/doc.txt", {}, "", "", kNotAuthorized},
      {"$/added2/x.txt", {"added"}, "", "", kNotAuthorized},
      {"$/added/../outside/secret.txt", {"added"}, "", "", kNotAuthorized},
      {"$/extra/e.txt", {"added", "extra"}, "extra/e.txt", "=abs", {}},
      {"/etc/hostname", {"added"}, "", "", kNotAuthorized},
      {"/etc/hostname", {"  "}, "", "", kNotAuthorized},
      {"notes/../../added/doc.txt", {"added"}, "", "", kOutsideWorkspace},
      // Links that lead out of the workspace or a root are refused.
      {"out/secret.txt", {}, "", "", kOutsideWorkspace},
      {"out/new.txt", {}, "", "", kOutsideWorkspace},
      {"out/new/deeper/x.txt", {}, "", "", kOutsideWorkspace},
      {"notes/new/deeper/x.md", {}, "ws/notes/new/deeper/x.md", "notes/new/deeper/x.md", {}},
      {"$/added/out/secret.txt", {"added"}, "", "", kNotAuthorized},
      // A link that leads nowhere cannot be told to stay inside.
      {"dangling", {}, "", "", kOutsideWorkspace},
      {"dangling/x.txt", {}, "", "", kOutsideWorkspace},
  };
  const std::string tmp = AbsClean(dir_.path());
  for (const auto& c : cases) {
    std::string path = c.path;
    if (auto at = path.find('$'); at != std::string::npos) path.replace(at, 1, tmp);
    std::vector<std::string> roots;
    for (const auto& r : c.roots) roots.push_back(r.find_first_not_of(' ') == std::string::npos ? r : At(r));
    auto got = ResolvePath(At("ws"), roots, path, confined::Fence::Build({}, {}));
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.path << " -> " << got->abs;
      EXPECT_EQ(got.error().message, c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << got.error().message;
    EXPECT_EQ(got->abs, At(c.abs)) << c.path;
    EXPECT_EQ(got->display, c.display == "=abs" ? At(c.abs) : c.display) << c.path;
  }
}

// A path the system cannot name (PATH_MAX bytes once absolute) is refused by every entry of the
// rule; one byte shorter is a path like any other.
TEST_F(PathRuleTest, APathTheSystemCannotNameIsRefused) {
  const std::string ws = At("ws");
  const auto fence = confined::Fence::Build({}, {});
  auto below_ws = [&](size_t abs_size) {
    std::string rel;
    while (ws.size() + 1 + rel.size() < abs_size) rel += rel.size() % 100 == 99 ? '/' : 'd';
    return rel;
  };
  for (const size_t size : {size_t{PATH_MAX} - 1, size_t{PATH_MAX}, size_t{PATH_MAX} * 16}) {
    const std::string rel = below_ws(size);
    ASSERT_EQ(ws.size() + 1 + rel.size(), size);
    const bool fits = size < PATH_MAX;
    auto relative = ResolvePath(ws, {}, rel, fence);
    auto absolute = ResolvePath(ws, {}, ws + "/" + rel, fence);
    auto confined = HoldConfined(ws, rel, fence);
    for (const auto* got : {&relative, &absolute, &confined}) {
      EXPECT_EQ(static_cast<bool>(*got), fits) << size;
      if (!fits && !*got) {
        EXPECT_EQ(got->error().message, kPathTooLong) << size;
        EXPECT_EQ(got->error().status, 400) << size;
      }
    }
  }
}

TEST_F(PathRuleTest, WorkspaceModeLandsOnTheFolderWhenAPathLeavesIt) {
  const std::string ws = At("ws");
  EXPECT_EQ(ConfinePath(ws, "notes/a.md"), ws + "/notes/a.md");
  EXPECT_EQ(ConfinePath(ws, "/notes\\a.md"), ws + "/notes/a.md");
  EXPECT_EQ(ConfinePath(ws, "../.."), ws);
  EXPECT_EQ(ConfinePath(ws, "out/secret.txt"), ws);
  EXPECT_EQ(ConfinePath(ws, "."), ws);
}

// A file that comes and goes while its path is checked (a delete or a rename racing the
// request) is a path inside the workspace whether it is there or not: never one that leaves it,
// which workspace mode would take for the workspace itself.
TEST_F(PathRuleTest, AFileDeletedDuringTheCheckStaysInside) {
  const std::string ws = At("ws");
  const std::string churned = ws + "/notes/churn.txt";
  std::atomic<bool> done{false};
  std::atomic<long> flips{0};
  std::thread churn([&] {
    while (!done) {
      const int fd = ::open(churned.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      ::unlink(churned.c_str());
      ++flips;
    }
  });
  const auto fence = confined::Fence::Build({}, {});
  int misses = 0;
  std::string first_miss;
  constexpr int kChecks = 4000;
  for (int i = 0; i < kChecks; ++i) {
    auto confined = HoldConfined(ws, "notes/churn.txt", fence);
    auto resolved = ResolvePath(ws, {}, "notes/churn.txt", fence);
    const bool inside = confined && confined->abs == churned && resolved && resolved->abs == churned;
    if (!inside && misses++ == 0)
      first_miss = confined ? confined->abs : confined.error().message + (resolved ? "" : " / " + resolved.error().message);
  }
  done = true;
  churn.join();
  EXPECT_GT(flips.load(), 0);
  EXPECT_EQ(misses, 0) << misses << " of " << kChecks << " checks lost the file, first: " << first_miss;
}

}  // namespace
}  // namespace orv::agent::workspace
