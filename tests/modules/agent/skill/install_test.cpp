// Installing skills from archives and texts: where the folder's name comes from, what of an
// archive is written, the caps, and a failed install leaving the library as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/confined.h"
#include "skill_fixture.h"

namespace orv::test {
namespace {

namespace skill = agent::skill;

class SkillInstallTest : public SkillTest {
 protected:
  Result<std::string> Install(const std::vector<ZipEntry>& entries, const std::string& file_name,
                              const skill::ArchiveLimits& limits = {}) {
    return skill::InstallArchive(Ctx(), BuildZip(entries), file_name, limits);
  }
  std::string Installed(const std::vector<ZipEntry>& entries, const std::string& file_name) {
    auto folder = Install(entries, file_name);
    EXPECT_TRUE(folder) << folder.error().message;
    return folder.value_or("");
  }
  static void ExpectRefused(const Result<std::string>& r, int status, std::string_view message) {
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().HTTPStatus(), status);
    EXPECT_EQ(r.error().message, message);
  }
};

TEST_F(SkillInstallTest, TheFolderComesFromTheTopFolderOrTheFileName) {
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    std::string file_name, folder;
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"one top folder, whatever the file is called",
       {{"pdf/", ""}, {"pdf/SKILL.md", "s"}, {"pdf/ref/a.md", "a"}},
       "upload.zip",
       "pdf",
       {"SKILL.md", "ref/", "ref/a.md"}},
      {"SKILL.md at the top: the file name without its extension",
       {{"SKILL.md", "s"}, {"docs/b.md", "b"}},
       "C:\\Users\\me\\writer.v2.zip",
       "writer.v2",
       {"SKILL.md", "docs/", "docs/b.md"}},
      {"two top folders, the file named like one: that level goes",
       {{"two/SKILL.md", "s"}, {"two/x.md", "x"}, {"other/y.md", "y"}},
       "two.zip",
       "two",
       {"SKILL.md", "other/", "other/y.md", "x.md"}},
      {"backslashes read as slashes",
       {{"win\\SKILL.md", "s"}, {"win\\sub\\c.md", "c"}},
       "w.zip",
       "win",
       {"SKILL.md", "sub/", "sub/c.md"}},
      {"'..' anywhere skips the entry, never the install",
       {{"safe/SKILL.md", "s"}, {"safe/../../escape.md", "x"}, {"safe/notes..md", "x"}, {"safe/ok.md", "ok"}},
       "safe.zip",
       "safe",
       {"SKILL.md", "ok.md"}},
      {"a name absolute once the top folder is gone is skipped",
       {{"abs/SKILL.md", "s"}, {"abs//etc/passwd", "x"}},
       "abs.zip",
       "abs",
       {"SKILL.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Installed(c.entries, c.file_name), c.folder);
    EXPECT_EQ(Tree(SkillDir(c.folder)), c.tree);
    EXPECT_TRUE(Tree("/etc/passwd").empty());
  }
  EXPECT_EQ(LibraryEntries(), (std::vector<std::string>{"abs", "pdf", "safe", "two", "win", "writer.v2"}))
      << "no temporary or backup folder is left";
  EXPECT_EQ(skill::ZipRoot({"/a/", "a\\b", "", "//"}), "a");
  EXPECT_EQ(skill::ZipRoot({"a/SKILL.md", "SKILL.md"}), "");
}

TEST_F(SkillInstallTest, LinksDevicesAndPipesAreSkippedAndFilesAreNotExecutable) {
  EXPECT_EQ(Installed({{"tool/SKILL.md", "s"},
                       {"tool/run.sh", "#!/bin/sh\necho hi\n", S_IFREG | 0755},
                       {"tool/link", "/etc/passwd", S_IFLNK | 0777},
                       {"tool/fifo", "", S_IFIFO | 0644},
                       {"tool/dev", "", S_IFCHR | 0644}},
                      "tool.zip"),
            "tool");
  EXPECT_EQ(Tree(SkillDir("tool")), (std::vector<std::string>{"SKILL.md", "run.sh"}));
  struct stat st {};
  ASSERT_EQ(::stat(SkillDir("tool/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(SkillDir("tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(SkillInstallTest, AReinstallReplacesTheFolderAndAFailedOneKeepsTheOld) {
  Installed({{"kit/SKILL.md", "v1"}, {"kit/old.md", "old"}}, "kit.zip");
  Installed({{"kit/SKILL.md", "v2"}, {"kit/new.md", "new"}}, "kit.zip");
  EXPECT_EQ(Tree(SkillDir("kit")), (std::vector<std::string>{"SKILL.md", "new.md"}));

  const std::string big(3000, 'z');
  const std::vector<std::pair<std::vector<ZipEntry>, std::string_view>> failures = {
      {{{"kit/README.md", "no skill file"}}, skill::kNoSkillFile},
      {{{"kit/SKILL.md/", ""}, {"kit/x.md", "x"}}, skill::kNoSkillFile},
      {{{"kit/SKILL.md", "v3"}, {"kit/big.bin", big}}, skill::kArchiveTooLarge},
  };
  for (const auto& [entries, message] : failures) {
    ExpectRefused(Install(entries, "kit.zip", {.archive_bytes = 1 << 20, .unpacked_bytes = 2000, .entries = 10}), 400,
                  message);
    EXPECT_EQ(ReadFile(SkillDir("kit/SKILL.md")), "v2");
    EXPECT_EQ(LibraryEntries(), (std::vector<std::string>{"kit"}));
  }
  ExpectRefused(skill::InstallArchive(Ctx(), "PK not a zip", "kit.zip"), 400, skill::kNotAZip);
  ExpectRefused(Install({{"SKILL.md", "s"}}, ".zip"), 400, skill::kBadFolderName);
  ExpectRefused(Install({{"a..b/SKILL.md", "s"}}, "x.zip"), 400, skill::kBadFolderName);
}

// The unpacked size is counted as the bytes are written: an entry whose header understates
// its size is still stopped at the cap.
TEST_F(SkillInstallTest, AnEntryExpandingPastTheCapStopsTheInstall) {
  std::string archive = BuildZip({{"bomb/SKILL.md", "s"}, {"bomb/zeros.bin", "<zeros>"}}, 4 << 20);
  // Both headers of the second entry claim 16 bytes.
  size_t patched = 0;
  for (const auto& [signature, offset] : std::vector<std::pair<std::string, size_t>>{{"PK\x03\x04", 22}, {"PK\x01\x02", 24}}) {
    const size_t at = archive.find(signature, archive.find(signature) + 1);
    ASSERT_NE(at, std::string::npos);
    const uint32_t small = 16;
    std::memcpy(archive.data() + at + offset, &small, sizeof small);
    ++patched;
  }
  ASSERT_EQ(patched, 2u);
  auto r = skill::InstallArchive(Ctx(), archive, "bomb.zip", {.unpacked_bytes = 1 << 20});
  ExpectRefused(r, 400, skill::kArchiveTooLarge);
  EXPECT_TRUE(LibraryEntries().empty());
}

TEST_F(SkillInstallTest, TooManyEntriesOrTooLargeAnArchiveIsRefusedWhole) {
  std::vector<ZipEntry> many = {{"many/SKILL.md", "s"}};
  for (int i = 0; i < 10000; ++i) many.push_back({"many/f" + std::to_string(i), ""});
  ExpectRefused(Install(many, "many.zip"), 400, skill::kArchiveTooLarge);
  many.pop_back();
  EXPECT_EQ(Installed(many, "many.zip"), "many") << "10,000 entries are allowed";
  EXPECT_TRUE(skill::Delete(Ctx(), "many"));

  ExpectRefused(Install({{"s/SKILL.md", std::string(5000, 'x')}}, "s.zip", {.archive_bytes = 100}), 400,
                skill::kArchiveTooLarge);
  EXPECT_TRUE(LibraryEntries().empty());
}

// An archive of many small files is synced as a whole once it is unpacked, right before it takes
// the skill's place, rather than file by file: the syncs of an install do not grow with it.
TEST_F(SkillInstallTest, AnInstallOfManyFilesSyncsAFewTimes) {
  for (int files : {40, 2000}) {
    std::vector<ZipEntry> entries = {{"kit/SKILL.md", "v" + std::to_string(files)}};
    for (int i = 0; i < files; ++i)
      entries.push_back({"kit/d" + std::to_string(i % 20) + "/f" + std::to_string(i), "x"});
    const std::string archive = BuildZip(entries);
    const uint64_t before = confined::SyncsSoFar();
    ASSERT_EQ(skill::InstallArchive(Ctx(), archive, "kit.zip"), "kit");
    EXPECT_LE(confined::SyncsSoFar() - before, 8u) << files << " files";
    EXPECT_EQ(Tree(SkillDir("kit")).size(), static_cast<size_t>(files + 1 + 20)) << files << " files";
    EXPECT_EQ(ReadFile(SkillDir("kit/SKILL.md")), "v" + std::to_string(files));
  }
  EXPECT_EQ(LibraryEntries(), (std::vector<std::string>{"kit"})) << "the version replaced is gone";
}

TEST_F(SkillInstallTest, ContentInstallsAndDeletes) {
  EXPECT_EQ(skill::InstallContent(Ctx(), " /expert/ ", "---\nname: E\n---\nbody"), "expert");
  EXPECT_EQ(ReadFile(SkillDir("expert/SKILL.md")), "---\nname: E\n---\nbody");
  EXPECT_EQ(skill::InstallContent(Ctx(), "expert", "v2"), "expert");
  EXPECT_EQ(Tree(SkillDir("expert")), (std::vector<std::string>{"SKILL.md"}));

  auto refused = skill::InstallContent(Ctx(), "a/b", "  ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, skill::kBadFolderName) << "the name is tested first";
  refused = skill::InstallContent(Ctx(), "ok", " \n ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, skill::kEmptyContent);

  EXPECT_TRUE(skill::Delete(Ctx(), "expert/"));
  EXPECT_FALSE(Exists(SkillDir("expert")));
  EXPECT_TRUE(skill::Delete(Ctx(), "never-there"));
  for (const char* bad : {"a\\b", "x..y", ".", " "}) {
    auto r = skill::Delete(Ctx(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().HTTPStatus(), 400);
    EXPECT_EQ(r.error().message, skill::kBadName);
  }
}

// The market's expert packs install their text as a SKILL.md: held to the same head.
TEST_F(SkillInstallTest, ATextWhoseFrontMatterDoesNotCloseWithinTheHeadIsRefused) {
  const std::string description(skill::kMaxFrontmatterBytes, 'x');
  auto refused = skill::InstallContent(Ctx(), "expert", "---\nname: E\ndescription: " + description + "\n---\nbody");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().HTTPStatus(), 400);
  EXPECT_EQ(refused.error().message, "SKILL.md 的 front matter 超过 16 KB");
  EXPECT_TRUE(LibraryEntries().empty());
  EXPECT_EQ(skill::InstallContent(Ctx(), "expert", "---\nname: E\n---\n" + description), "expert");
}

// Concurrent installs of one folder take turns: each swap finds the library whole, so one of
// the versions ends in place and no backup or temporary folder is left.
TEST_F(SkillInstallTest, ConcurrentInstallsOfOneFolderTakeTurns) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      auto r = i % 2 ? skill::InstallContent(Ctx(), "same", "v" + std::to_string(i))
                     : skill::InstallArchive(Ctx(), BuildZip({{"same/SKILL.md", "v" + std::to_string(i)}}), "x.zip");
      EXPECT_TRUE(r) << r.error().message;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(LibraryEntries(), (std::vector<std::string>{"same"}));
  EXPECT_EQ(ReadFile(SkillDir("same/SKILL.md")).substr(0, 1), "v");
}

// A reinstall swaps the new version in for the old in one step: a reader looking all along
// (or a kill at any moment of it) never finds the skill missing.
TEST_F(SkillInstallTest, AReinstallNeverLeavesAMomentWithoutTheSkill) {
  ASSERT_TRUE(skill::InstallContent(Ctx(), "steady", "v0"));
  std::atomic<bool> done = false;
  std::atomic<int> looks = 0, missing = 0;
  std::thread watcher([&] {
    const std::string file = SkillDir("steady/SKILL.md");
    while (!done) {
      struct stat st {};
      ++looks;
      if (::stat(file.c_str(), &st) != 0) ++missing;
    }
  });
  for (int i = 1; i <= 150; ++i) {
    auto r = skill::InstallContent(Ctx(), "steady", "v" + std::to_string(i));
    ASSERT_TRUE(r) << r.error().message;
  }
  done = true;
  watcher.join();
  EXPECT_EQ(missing, 0) << "of " << looks << " looks";
  EXPECT_EQ(ReadFile(SkillDir("steady/SKILL.md")), "v150");
  EXPECT_EQ(LibraryEntries(), (std::vector<std::string>{"steady"}));
}

}  // namespace
}  // namespace orv::test
