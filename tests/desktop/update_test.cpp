// Self-update against a feed on a loopback port: what the page sees, checks that find a newer
// release or none, the digest and signature that an artifact must carry, staging, restart and
// the apply mode on a copy of a program in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "build_settings.h"
#include "desktop/update.h"
#include "fake_ui.h"
#include "fakes/update_feed.h"
#include "platform/crypto/crypto.h"

namespace orv::desktop::test {
namespace {

// Covers both halves of a self-update. In the first, the running app checks a feed, downloads and
// verifies the artifact into its stage folder, then starts the staged program and quits; these
// calls build on each other, so the tests make them in that order. In the second, the staged
// program waits for the old process to end and replaces the install. The halves meet in the staged
// file, the install-path record beside it and the arguments of the start. These bytes serve as the
// artifact in both, and digests and signatures are made from them.
constexpr const char* kNewProgram = "#!/bin/sh\necho new\n";

TEST(Update, VersionsAreReadAndCompared) {
  EXPECT_EQ(NormalizedDesktopVersion("1.0.67"), "1.0.67");
  EXPECT_EQ(NormalizedDesktopVersion("v2.1.0 "), "2.1.0");
  EXPECT_EQ(NormalizedDesktopVersion(" v2"), "v2");  // the letter only counts at the very start
  // Text that is no version becomes 0.0.0, as does an empty one, which compares as older than an
  // ordinary release.
  EXPECT_EQ(NormalizedDesktopVersion("dev"), "0.0.0");
  EXPECT_EQ(NormalizedDesktopVersion(""), "0.0.0");
  struct Case {
    std::string a, b;
    int order;
  };
  // Parts compare as numbers, so 10 is above 9, and a missing part counts as 0. A pre-release
  // sorts below its release, and a leading v is ignored.
  for (Case c : {Case{"1.0.10", "1.0.9", 1}, Case{"1.0", "1.0.0", 0}, Case{"1.1.0-beta", "1.1.0", -1},
                 Case{"v1.0.68", "1.0.67", 1}, Case{"0.9.99", "1.0.0", -1}}) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
}

TEST(Update, ApplyRequestsAreRecognisedOnlyWhole) {
  const char* good[] = {"orvane-desktop", "--apply-update", "/opt/orvane/orvane-desktop", "4242"};
  auto request = ApplyRequestFrom(4, const_cast<char**>(good));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->executable, "/opt/orvane/orvane-desktop");
  EXPECT_EQ(request->pid, 4242);
  // The process id must be a number to its last character: 42x is refused, not read as 42.
  const char* bad_pid[] = {"x", "--apply-update", "/opt/x", "42x"};
  EXPECT_FALSE(ApplyRequestFrom(4, const_cast<char**>(bad_pid)));
  const char* plain[] = {"x"};
  EXPECT_FALSE(ApplyRequestFrom(1, const_cast<char**>(plain)));
}

class Updates : public ::testing::Test {
 protected:
  // Member initialisers run before the body, so TZ is already UTC when tzset reads it.
  Updates() : tz_("TZ", "UTC") {
    tzset();
    feed.SetFile("orvane-desktop", kNewProgram);
  }
  ~Updates() override { tzset(); }

  UpdaterOptions Options(const std::string& key = "") {
    UpdaterOptions o;
    o.feed_url = feed.FeedURL();
    o.channel = " stable ";
    o.current_version = NormalizedDesktopVersion(build::kVersion);
    o.public_key_pem = key;
    // The build's version is 1.0.67 here, which makes the 1.0.68 of Newer one patch ahead. A new
    // build version means changing the versions in these tests too.
    o.stage_dir = shell.dir.Join("cache/update");
    o.executable = shell.dir.Join("bin/orvane-desktop");
    // Records the command line in place of starting a process, so a restart can be checked without
    // running the staged script.
    o.start_detached = [this](const std::vector<std::string>& argv) {
      shell.started.push_back(argv);
      return Ok();
    };
    return o;
  }
  // ASSERT macros return from the function they stand in, which is why this helper has to return
  // void.
  void Configure(const std::string& key = "") { ASSERT_TRUE(shell.app->ConfigureUpdater(Options(key), true)); }
  std::string Digest(const std::string& bytes = kNewProgram) { return crypto::Sha256Hex(bytes); }
  // The artifact matches this system and architecture, so a test spoils just the digest or the
  // signature it passes in.
  Json Newer(const std::string& digest, const std::string& signature = "") {
    return feed.Feed("1.0.68", "orvane-desktop", "linux", BuildArch(), digest, signature);
  }

  ::orv::test::ScopedEnv tz_;
  // Declared before the shell and so destroyed after it: the feed is there for as long as the app.
  fakes::UpdateFeed feed;
  Shell shell;
};

TEST_F(Updates, WithoutTheSwitchNothingIsEnabled) {
  // Turning updates off is a valid configuration, not a failure. Version, platform and
  // architecture are still reported, and a check succeeds quietly, while download and restart
  // return an error.
  ASSERT_TRUE(shell.app->ConfigureUpdater(Options(), false));
  Json info = shell.app->UpdateInfo();
  EXPECT_EQ(info["enabled"], false);
  EXPECT_EQ(info["state"], "unconfigured");
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["arch"], BuildArch());
  EXPECT_EQ(info["current_version"], "1.0.67");
  EXPECT_FALSE(info.contains("release"));
  EXPECT_FALSE(info.contains("error"));
  EXPECT_TRUE(shell.app->CheckForUpdate());
  EXPECT_EQ(shell.app->DownloadUpdate().error().message, "当前版本未启用应用更新");
  EXPECT_EQ(shell.app->RestartToUpdate().error().message, "当前版本未启用应用更新");
}

TEST_F(Updates, FeedsMustBeSecureOrOnThisMachine) {
  UpdaterOptions o = Options();
  // Plain http to another host is refused at configuration, before any request, and updates stay
  // disabled.
  o.feed_url = "http://updates.example.com/stable.json";
  EXPECT_FALSE(shell.app->ConfigureUpdater(o, true));
  EXPECT_EQ(shell.app->UpdateInfo()["enabled"], false);
}

TEST_F(Updates, ANewerReleaseIsDownloadedStagedAndStarted) {
  Configure();
  feed.SetFeed(Newer(Digest()));
  auto checked = shell.app->CheckForUpdate();
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ((*checked)["update_available"], true);
  EXPECT_EQ((*checked)["release"], (Json{{"version", "1.0.68"}, {"name", "Release 1.0.68"}, {"notes", "notes"},
                                         {"published_at", "2026-01-02T03:04:05Z"},
                                         {"size", std::string(kNewProgram).size()}}));
  // A finished check goes back to idle even when it found a release; the state becomes ready after
  // the download.
  EXPECT_EQ((*checked)["state"], "idle");

  auto downloaded = shell.app->DownloadUpdate();
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  EXPECT_EQ((*downloaded)["state"], "ready");
  EXPECT_EQ((*downloaded)["downloaded_bytes"], std::string(kNewProgram).size());
  const std::string staged = shell.dir.Join("cache/update/orvane-desktop");
  EXPECT_EQ(::orv::test::ReadFile(staged), kNewProgram);
  struct stat st {};
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  // Owner only. The apply mode refuses a staged file that others may write, so a looser mode here
  // could stop the update later.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(shell.app->RestartToUpdate());
  ASSERT_EQ(shell.started.size(), 1u);
  // The staged copy does the replacing: it gets the flag, the install to replace and the process
  // to wait for, in the four-argument form that ApplyRequestFrom accepts.
  EXPECT_EQ(shell.started[0], (std::vector<std::string>{staged, "--apply-update", shell.dir.Join("bin/orvane-desktop"),
                                                         std::to_string(::getpid())}));
  // The install the update is for, the only place the apply mode writes.
  EXPECT_EQ(::orv::test::ReadFile(shell.dir.Join("cache/update/install-path")), shell.dir.Join("bin/orvane-desktop"));
  // The app quits after the start, since the new program waits for this process to end.
  EXPECT_EQ(shell.ui.quits, 1);
}

TEST_F(Updates, NothingNewerMeansNoRelease) {
  Configure();
  // The same version with a good digest: the version alone decides that there is nothing to offer.
  feed.SetFeed(feed.Feed("1.0.67", "orvane-desktop", "linux", BuildArch(), Digest()));
  auto checked = shell.app->CheckForUpdate();
  ASSERT_TRUE(checked);
  EXPECT_EQ((*checked)["update_available"], false);
  EXPECT_FALSE(checked->contains("release"));
  EXPECT_EQ(shell.app->DownloadUpdate().error().message, "没有可下载的更新");
}

TEST_F(Updates, ArtifactsWithoutAMatchingDigestNeverStage) {
  Configure();
  // No digest: refused at the check, and the error stays until the next check.
  feed.SetFeed(Newer(""));
  auto missing = shell.app->CheckForUpdate();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "更新文件缺少 sha256 摘要");
  EXPECT_EQ(shell.app->UpdateInfo()["error"], "更新文件缺少 sha256 摘要");
  EXPECT_EQ(shell.app->UpdateInfo()["state"], "error");

  // A digest of other bytes: the download is refused and nothing is staged.
  feed.SetFeed(Newer(Digest("other bytes")));
  // The check passes because a digest is present; it is compared with the bytes at the download.
  // The passing check also clears the earlier error.
  ASSERT_TRUE(shell.app->CheckForUpdate());
  EXPECT_FALSE(shell.app->UpdateInfo().contains("error"));
  auto wrong = shell.app->DownloadUpdate();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "更新文件摘要不匹配");
  EXPECT_FALSE(std::filesystem::exists(shell.dir.Join("cache/update/orvane-desktop")));
  // A refused download leaves nothing that a restart could start.
  EXPECT_EQ(shell.app->RestartToUpdate().error().message, "没有已下载的更新");

  // No artifact for this platform.
  feed.SetFeed(feed.Feed("1.0.68", "orvane-desktop", "windows", "amd64", Digest()));
  EXPECT_FALSE(shell.app->CheckForUpdate());
}

TEST_F(Updates, WithAKeyTheSignatureMustVerify) {
  fakes::SigningKey key, other;
  Configure(key.PublicPem());
  feed.SetFeed(Newer(Digest()));
  // With a key configured, a missing signature is found at the check, before anything is
  // downloaded.
  EXPECT_EQ(shell.app->CheckForUpdate().error().message, "更新文件缺少 ed25519 签名");

  // The digest is right and the signature well formed, but made with another key, so the refusal
  // can come from the signature alone.
  feed.SetFeed(Newer(Digest(), crypto::Base64Std(other.Sign(kNewProgram))));
  ASSERT_TRUE(shell.app->CheckForUpdate());
  auto bad = shell.app->DownloadUpdate();
  ASSERT_FALSE(bad);
  // Only the start of the message is compared, leaving room for a detail after it.
  EXPECT_TRUE(bad.error().message.starts_with("更新文件签名无效")) << bad.error().message;

  feed.SetFeed(Newer(Digest(), crypto::Base64Std(key.Sign(kNewProgram))));
  ASSERT_TRUE(shell.app->CheckForUpdate());
  ASSERT_TRUE(shell.app->DownloadUpdate());
}

TEST_F(Updates, AStagedFileChangedSinceItsDownloadDoesNotStart) {
  Configure();
  feed.SetFeed(Newer(Digest()));
  ASSERT_TRUE(shell.app->CheckForUpdate());
  ASSERT_TRUE(shell.app->DownloadUpdate());
  // Replaces the staged bytes after they passed the download. The restart compares the digest
  // again, so nothing starts and the app keeps running.
  shell.dir.Write("cache/update/orvane-desktop", "#!/bin/sh\necho evil\n");
  auto restarted = shell.app->RestartToUpdate();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().message, "更新文件摘要不匹配");
  EXPECT_TRUE(shell.started.empty());
  EXPECT_EQ(shell.ui.quits, 0);
}

// The apply mode over a data folder's stage and an install, started for a process that ended.
struct ApplyMode {
  ApplyMode() {
    dir.Write("bin/orvane-desktop", "old program");
    dir.Write("victim.txt", "not a program");
    dir.Write("cache/update/orvane-desktop", kNewProgram);
    ::chmod(Staged().c_str(), 0700);
    dir.Write("cache/update/install-path", Install());
    // Gets the id of a process that has really ended. The child leaves with _exit, so it runs none
    // of the destructors or exit handlers it shares with the test, such as the removal of the
    // temporary folder. The parent then waits for it, because an ended child keeps its id until it
    // is reaped.
    old = ::fork();
    if (old == 0) ::_exit(0);
    ::waitpid(old, nullptr, 0);
  }
  std::string Install() const { return dir.Join("bin/orvane-desktop"); }
  std::string Staged() const { return dir.Join("cache/update/orvane-desktop"); }
  Result<> Apply(const std::string& self, const std::string& executable) {
    // The process folder is one inside the temporary folder, so a test can lay out its own
    // <pid>/exe links in place of the system's /proc.
    return ApplyUpdate({dir.Join("cache/update"), self, dir.Join("proc")}, {executable, old}, std::chrono::seconds(10),
                       [&](const std::vector<std::string>& argv) {
                         started.push_back(argv);
                         return Ok();
                       });
  }

  ::orv::test::TempDir dir;
  pid_t old = 0;
  std::vector<std::vector<std::string>> started;
};

TEST(ApplyUpdate, ReplacesTheInstallOnceTheOldOneEnded) {
  ApplyMode m;
  ASSERT_GT(m.old, 0);
  auto applied = m.Apply(m.Staged(), m.Install());
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(::orv::test::ReadFile(m.Install()), kNewProgram);
  struct stat st {};
  ASSERT_EQ(::stat(m.Install().c_str(), &st), 0);
  // The install ends up readable and runnable by everyone, though its staged copy was 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The staged file and its record go once they are used, so the same update is not left to be
  // applied again.
  EXPECT_FALSE(std::filesystem::exists(m.Staged()));
  EXPECT_FALSE(std::filesystem::exists(m.dir.Join("cache/update/install-path")));
  // The new program is started from the install path with no further arguments, as an ordinary
  // start and not another apply.
  EXPECT_EQ(m.started, (std::vector<std::vector<std::string>>{{m.Install()}}));
}

// An update staged by a version that kept no record applies to the program the old process runs.
TEST(ApplyUpdate, WithoutARecordTheOldProcessNamesItsInstall) {
  ApplyMode m;
  std::filesystem::remove(m.dir.Join("cache/update/install-path"));
  std::filesystem::create_directories(m.dir.Join("proc/" + std::to_string(m.old)));
  // On Linux /proc/<pid>/exe is a link to the program a process runs; this one names the install,
  // which stands in for the missing record.
  std::filesystem::create_symlink(m.Install(), m.dir.Join("proc/" + std::to_string(m.old) + "/exe"));
  auto applied = m.Apply(m.Staged(), m.Install());
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(::orv::test::ReadFile(m.Install()), kNewProgram);
}

TEST(ApplyUpdate, TouchesNothingButTheStagedUpdateOnItsInstall) {
  const std::string not_staged = "只能应用已下载的更新", not_install = "更新目标不是本程序的安装位置";
  struct Case {
    std::string what;
    std::function<void(ApplyMode&)> arrange;
    std::string self;  // empty: the staged file
    // Empty means the install. Both this and self hold short names that pick turns into paths, as
    // the folder differs from case to case.
    std::string executable;
    std::string error;
  };
  // Each case departs from the working setup in one respect, so the message shows which rule
  // refused it. A wrong running file gives the first message, a wrong target the second.
  const std::vector<Case> cases = {
      {"run from the install", {}, "install", "", not_staged},
      {"another file named", {}, "", "victim", not_install},
      {"a relative name", {}, "", "bin/orvane-desktop", not_install},
      {"the staged file itself named", {}, "", "staged", not_install},
      {"the record names another file",
       [](ApplyMode& m) { m.dir.Write("cache/update/install-path", m.dir.Join("victim.txt")); }, "", "install",
       not_install},
      {"no record, and the program named is not what the old process runs",
       [](ApplyMode& m) {
         std::filesystem::remove(m.dir.Join("cache/update/install-path"));
         std::filesystem::create_directories(m.dir.Join("proc/" + std::to_string(m.old)));
         // The old process appears to run victim.txt, so naming the install does not match it.
         std::filesystem::create_symlink(m.dir.Join("victim.txt"), m.dir.Join("proc/" + std::to_string(m.old) + "/exe"));
       },
       "", "install", not_install},
      {"no record, and the old process is gone",
       [](ApplyMode& m) { std::filesystem::remove(m.dir.Join("cache/update/install-path")); }, "", "install",
       not_install},
      {"the install is a link",
       [](ApplyMode& m) {
         // The install's name now leads to another file. Following the link would overwrite
         // victim.txt, so the target is refused.
         std::filesystem::remove(m.Install());
         std::filesystem::create_symlink(m.dir.Join("victim.txt"), m.Install());
       },
       "", "install", not_install},
      {"a staged file others may write", [](ApplyMode& m) { ::chmod(m.Staged().c_str(), 0722); }, "", "install",
       not_staged},
      {"the staged name is a link",
       [](ApplyMode& m) {
         // The real file moves away and a link takes its name. The program runs from the moved
         // path, so it is not the regular file in the stage folder.
         std::filesystem::rename(m.Staged(), m.dir.Join("elsewhere"));
         std::filesystem::create_symlink(m.dir.Join("elsewhere"), m.Staged());
       },
       "elsewhere", "install", not_staged},
  };
  for (const auto& c : cases) {
    ApplyMode m;
    // Several cases arrange nothing, and calling an empty std::function throws.
    if (c.arrange) c.arrange(m);
    auto pick = [&](const std::string& which) {
      if (which.empty() || which == "staged") return m.Staged();
      if (which == "install") return m.Install();
      if (which == "victim") return m.dir.Join("victim.txt");
      if (which == "elsewhere") return m.dir.Join("elsewhere");
      // Other names pass through unchanged, which is how the relative path reaches the check as
      // written.
      return which;
    };
    // Taken after the case is arranged, so the comparison below shows only what the apply mode
    // did: a refusal must leave the folder exactly as it was and start nothing.
    const auto before = ::orv::test::TreeOf(m.dir.path());
    auto applied = m.Apply(pick(c.self), c.executable.empty() ? m.Install() : pick(c.executable));
    ASSERT_FALSE(applied) << c.what;
    EXPECT_EQ(applied.error().message, c.error) << c.what;
    EXPECT_EQ(::orv::test::TreeOf(m.dir.path()), before) << c.what;
    EXPECT_TRUE(m.started.empty()) << c.what;
  }
}

}  // namespace
}  // namespace orv::desktop::test
