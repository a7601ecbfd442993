#include "config/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "build_settings.h"
#include "support/test_support.h"

namespace orv::paths {
namespace {

namespace fs = std::filesystem;

TEST(PathsTest, JoinCleans) {
  struct Case {
    std::string a, b, want;
  };
  const Case cases[] = {
      {"a", "b", "a/b"},
      {"a/", "/b", "a/b"},
      {"", "", ""},
      {"", "b", "b"},
      {"a", "", "a"},
      {"/", "..", "/"},
      {"a", "../..", ".."},
      {"/x/./y", "z/", "/x/y/z"},
      {"/x//y/", "../z", "/x/z"},
      {".", "static", "static"},
      {"a", ".", "a"},
      {"a", "..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(PathsTest, IsAbs) {
  EXPECT_TRUE(IsAbs("/data/app.db"));
  EXPECT_TRUE(IsAbs("D:\\data\\app.db"));
  EXPECT_TRUE(IsAbs("c:/data"));
  EXPECT_FALSE(IsAbs("data/app.db"));
  EXPECT_FALSE(IsAbs("D:data"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs("1:\\x"));
}

TEST(PathsTest, BaseDirIsTheExecutablesFolder) {
  std::string base = BaseDir();
  EXPECT_EQ(base, fs::read_symlink("/proc/self/exe").parent_path().string());
  EXPECT_TRUE(fs::is_directory(base));
}

TEST(PathsTest, InstalledUsesLocalAppData) {
  test::TempDir tmp;
  test::ScopedEnv env("LOCALAPPDATA", tmp.path().c_str());
  EXPECT_EQ(DataDirFor("installed", "TobrinAI"), tmp.path() + "/TobrinAI");
  EXPECT_EQ(DataDirFor("  Installed ", "TobrinAI"), tmp.path() + "/TobrinAI");
  EXPECT_EQ(DataDirFor("INSTALLED", " Custom "), tmp.path() + "/Custom");
  EXPECT_EQ(DataDirFor("installed", "  "), tmp.path() + "/TobrinAI");
  EXPECT_EQ(DataDirFor("installed", ""), tmp.path() + "/TobrinAI");
  {
    std::string padded = "  " + tmp.path() + "/ ";
    test::ScopedEnv spaced("LOCALAPPDATA", padded.c_str());
    EXPECT_EQ(DataDirFor("installed", "TobrinAI"), tmp.path() + "/TobrinAI");
  }
  // The build settings: an installed copy keeps its data under LOCALAPPDATA.
  if (std::string_view(build::kInstallMode) == "installed") {
    EXPECT_EQ(DataDir(), tmp.path() + "/" + build::kDataFolderName);
    EXPECT_EQ(StaticDir(), tmp.path() + "/" + build::kDataFolderName + "/static");
  }
}

TEST(PathsTest, OtherInstallModesUseTheExecutablesFolder) {
  test::TempDir tmp;
  test::ScopedEnv env("LOCALAPPDATA", tmp.path().c_str());
  EXPECT_EQ(DataDirFor("portable", "TobrinAI"), BaseDir());
  EXPECT_EQ(DataDirFor("", "TobrinAI"), BaseDir());
  EXPECT_EQ(DataDirFor("install", "TobrinAI"), BaseDir());
}

TEST(PathsTest, EmptyLocalAppDataFallsBackToUserConfigFolder) {
  test::ScopedEnv local("LOCALAPPDATA", "   ");
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg/home");
    EXPECT_EQ(DataDirFor("installed", "TobrinAI"), "/cfg/home/TobrinAI");
  }
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    test::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(DataDirFor("installed", "TobrinAI"), "/home/someone/.config/TobrinAI");
  }
  {
    // A relative XDG_CONFIG_HOME is ignored, as the XDG rules say: HOME's folder applies.
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/cfg");
    test::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(DataDirFor("installed", "TobrinAI"), "/home/someone/.config/TobrinAI");
    EXPECT_TRUE(CheckDataDirFor("installed"));
  }
}

// Without a per-user folder an installed copy has no data folder: the check says which
// variable to set, and the start refuses rather than keep the data beside the program.
TEST(PathsTest, NoUserFolderIsRefusedNamingTheVariables) {
  test::ScopedEnv local("LOCALAPPDATA", nullptr);
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, nullptr}, {"relative/cfg", nullptr}, {nullptr, "relative/home"}, {"", ""}};
  for (const auto& [xdg_value, home_value] : cases) {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", xdg_value);
    test::ScopedEnv home("HOME", home_value);
    auto checked = CheckDataDirFor("installed");
    ASSERT_FALSE(checked) << (xdg_value ? xdg_value : "-") << " " << (home_value ? home_value : "-");
    EXPECT_NE(checked.error().message.find("set HOME"), std::string::npos) << checked.error().message;
    EXPECT_NE(checked.error().message.find("XDG_CONFIG_HOME"), std::string::npos);
    EXPECT_TRUE(CheckDataDirFor("portable"));  // a copy that is not installed keeps its own folder
  }
}

TEST(PathsTest, Resolve) {
  test::TempDir tmp;
  test::ScopedEnv env("LOCALAPPDATA", tmp.path().c_str());
  std::string data = DataDir();
  EXPECT_EQ(Resolve("/a/../b"), "/a/../b");  // absolute: unchanged, not even cleaned
  EXPECT_EQ(Resolve("D:\\data\\app.db"), "D:\\data\\app.db");
  EXPECT_EQ(Resolve("data/app.db"), data + "/data/app.db");
  EXPECT_EQ(Resolve("./x/../y"), data + "/y");
  EXPECT_EQ(Resolve(""), data);
  EXPECT_EQ(StaticDir(), data + "/static");
}

TEST(PathsTest, EnsureDir) {
  test::TempDir tmp;
  std::string nested = tmp.Join("a/b/c");
  ASSERT_TRUE(EnsureDir(nested).has_value());
  EXPECT_TRUE(fs::is_directory(nested));
  mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  EXPECT_TRUE(EnsureDir(nested).has_value());        // existing: no error
  EXPECT_TRUE(EnsureDir(nested + "/").has_value());
  EXPECT_TRUE(EnsureDir(tmp.Join("d/e/")).has_value());
  EXPECT_TRUE(fs::is_directory(tmp.Join("d/e")));

  tmp.Write("file", "x");
  auto r = EnsureDir(tmp.Join("file"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "mkdir " + tmp.Join("file") + ": not a directory");
  EXPECT_FALSE(EnsureDir(tmp.Join("file/sub")).has_value());
}

TEST(PathsTest, MakePrivateFolderTakesOthersOut) {
  test::TempDir tmp;
  tmp.Write("looser/inner/chat.txt", "x");
  ASSERT_EQ(::chmod(tmp.Join("looser").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp.Join("looser/inner/chat.txt").c_str(), 0644), 0);
  fs::create_directory(tmp.Join("narrower"));
  ASSERT_EQ(::chmod(tmp.Join("narrower").c_str(), 0500), 0);
  struct Case {
    std::string dir;
    unsigned want;
  };
  const Case cases[] = {
      {tmp.Join("new/data"), 0700},  // made, its missing parent as any folder
      {tmp.Join("looser"), 0700},    // others lose what they had
      {tmp.Join("narrower/"), 0500}, // nothing is added for the owner
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(MakePrivateFolder(c.dir)) << c.dir;
    struct stat st {};
    ASSERT_EQ(::stat(c.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want) << c.dir;
  }
  struct stat inner {};
  ASSERT_EQ(::stat(tmp.Join("looser/inner/chat.txt").c_str(), &inner), 0);
  EXPECT_EQ(inner.st_mode & 0777, 0644u) << "what the folder holds keeps its mode";
  ::chmod(tmp.Join("narrower").c_str(), 0700);

  tmp.Write("file", "x");
  EXPECT_FALSE(MakePrivateFolder(tmp.Join("file")));
}

}  // namespace
}  // namespace orv::paths
