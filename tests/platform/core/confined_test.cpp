#include "platform/core/confined.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdio.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "support/file_size_limit.h"
#include "support/test_support.h"

namespace orv::confined {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every entry below a folder, links not followed: what a write through a link would change.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A root with "a/b/f.txt" in it and a folder outside it shaped the same way, so that a
// followed link finds everything it needs there.
class ConfinedTest : public ::testing::TestWithParam<Resolver> {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(077);
    dir_.Write("root/a/b/f.txt", "inside");
    dir_.Write("outside/b/f.txt", "outside");
    dir_.Write("outside/f.txt", "outside");
    ::chmod(Outside().c_str(), 0700);
    outside_before_ = Listing(Outside());
  }
  void TearDown() override { ::umask(old_umask_); }

  std::string Root() const { return dir_.Join("root"); }
  std::string Outside() const { return dir_.Join("outside"); }
  Folder OpenRoot() const {
    auto root = Folder::OpenServerFolder(Root(), kExistingRoot, 0755, GetParam());
    EXPECT_TRUE(root) << root.error().message;
    return std::move(*root);
  }
  // Replaces the entry rel below the root with a link to target.
  void LinkAt(const std::string& rel, const std::string& target) const {
    fs::remove_all(dir_.Join("root/" + rel));
    fs::create_symlink(target, dir_.Join("root/" + rel));
  }
  void ExpectOutsideUntouched() const {
    EXPECT_EQ(Listing(Outside()), outside_before_);
    EXPECT_EQ(test::ReadFile(Outside() + "/f.txt"), "outside");
    EXPECT_EQ(test::ReadFile(Outside() + "/b/f.txt"), "outside");
    EXPECT_EQ(ModeOf(Outside()), 0700u);
  }

  test::TempDir dir_;
  mode_t old_umask_ = 0;
  std::vector<std::string> outside_before_;
};

TEST_P(ConfinedTest, MakesFoldersAndFilesWithTheirModes) {
  Folder root = OpenRoot();
  auto made = root.MakeFolders("x/./y//z", 0750);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->path(), Root() + "/x/y/z");
  for (const char* rel : {"x", "x/y", "x/y/z"}) EXPECT_EQ(ModeOf(Root() + "/" + rel), 0750u) << rel;
  // The umask (077) narrows nothing; an existing folder keeps its mode.
  ::chmod((Root() + "/a").c_str(), 0711);
  ASSERT_TRUE(root.MakeFolders("a/b/c", 0700));
  EXPECT_EQ(ModeOf(Root() + "/a"), 0711u);
  EXPECT_EQ(ModeOf(Root() + "/a/b/c"), 0700u);

  ASSERT_TRUE(made->WriteFile("new.txt", "one", Open::kNew, 0640));
  EXPECT_EQ(ModeOf(Root() + "/x/y/z/new.txt"), 0640u);
  auto again = made->WriteFile("new.txt", "two", Open::kNew);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ErrorCode::kConflict);

  // An existing file keeps its mode whether it is emptied or kept.
  ::chmod((Root() + "/a/b/f.txt").c_str(), 0604);
  auto kept = root.OpenFile("a/b/f.txt", Open::kKeep, 0600);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->created());
  ASSERT_TRUE(kept->Write("IN"));
  ASSERT_TRUE(kept->Close());
  EXPECT_EQ(test::ReadFile(Root() + "/a/b/f.txt"), "INside");
  auto missing = root.OpenFile("a/b/none.txt", Open::kExisting);  // never made
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
  EXPECT_FALSE(fs::exists(Root() + "/a/b/none.txt"));
  ASSERT_TRUE(root.WriteFile("a/b/f.txt", "replaced", Open::kReplace, 0600));
  EXPECT_EQ(test::ReadFile(Root() + "/a/b/f.txt"), "replaced");
  EXPECT_EQ(ModeOf(Root() + "/a/b/f.txt"), 0604u);

  ASSERT_TRUE(root.ReplaceFile("a/key", "secret", 0600));
  ASSERT_TRUE(root.ReplaceFile("a/key", "secret2", 0600));
  EXPECT_EQ(test::ReadFile(Root() + "/a/key"), "secret2");
  EXPECT_EQ(ModeOf(Root() + "/a/key"), 0600u);
  EXPECT_EQ(Listing(Root() + "/a"), (std::vector<std::string>{"b", "b/c", "b/f.txt", "key"}));  // no temporary left
}

// Content is replaced whole or not at all: a failure midway (a disk that fills up) leaves the
// old file as it was and no temporary beside it; what is not a regular file is never replaced.
TEST_P(ConfinedTest, AReplacedFileIsTheNewOneWholeOrTheOldOne) {
  Folder root = OpenRoot();
  // Users' content keeps the old file's permissions; a key file gets its own whatever it had.
  ::chmod((Root() + "/a/b/f.txt").c_str(), 0751);
  ASSERT_TRUE(root.ReplaceFile("a/b/f.txt", "second", 0600, Permissions::kKept));
  EXPECT_EQ(test::ReadFile(Root() + "/a/b/f.txt"), "second");
  EXPECT_EQ(ModeOf(Root() + "/a/b/f.txt"), 0751u);
  ASSERT_TRUE(root.ReplaceFile("a/b/f.txt", "third", 0600));
  EXPECT_EQ(ModeOf(Root() + "/a/b/f.txt"), 0600u);

  const std::string old_content(6000, 'o');
  ASSERT_TRUE(root.ReplaceFile("a/b/f.txt", old_content));
  {
    test::FileSizeLimit full_disk(8192);
    auto failed = root.ReplaceFile("a/b/f.txt", std::string(12000, 'n'));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::kIO) << failed.error().message;
  }
  EXPECT_EQ(test::ReadFile(Root() + "/a/b/f.txt"), old_content);
  // Staged and dropped without Commit: the same.
  {
    auto staged = root.StageFile("a/b/f.txt", Replace::kYes);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->Write("dropped"));
  }
  EXPECT_EQ(test::ReadFile(Root() + "/a/b/f.txt"), old_content);
  EXPECT_EQ(Listing(Root() + "/a/b"), (std::vector<std::string>{"f.txt"}));

  ASSERT_EQ(::mkfifo((Root() + "/a/pipe").c_str(), 0600), 0);
  for (const char* rel : {"a/pipe", "a/b"}) {
    auto refused = root.ReplaceFile(rel, "x");
    ASSERT_FALSE(refused) << rel;
    EXPECT_EQ(refused.error().code, ErrorCode::kInvalid) << refused.error().message;
  }
  struct stat st {};
  ASSERT_EQ(::lstat((Root() + "/a/pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(Listing(Root() + "/a/b"), (std::vector<std::string>{"f.txt"}));
}

// A create is one exclusive creation: a taken name, file or folder, fails and stays as it was.
TEST_P(ConfinedTest, ACreateNeverReplaces) {
  Folder root = OpenRoot();
  ASSERT_TRUE(root.MakeFolders("a/b/c"));
  ASSERT_TRUE(root.CreateFile("a/b/g.txt", "g", 0640));
  EXPECT_EQ(test::ReadFile(Root() + "/a/b/g.txt"), "g");
  EXPECT_EQ(ModeOf(Root() + "/a/b/g.txt"), 0640u);
  for (const char* taken : {"a/b/g.txt", "a/b/f.txt", "a/b/c"}) {
    auto file = root.CreateFile(taken, "again");
    ASSERT_FALSE(file) << taken;
    EXPECT_EQ(file.error().code, ErrorCode::kConflict) << taken;
    auto folder = root.CreateFolder(taken);
    ASSERT_FALSE(folder) << taken;
    EXPECT_EQ(folder.error().code, ErrorCode::kConflict) << taken;
  }
  EXPECT_EQ(test::ReadFile(Root() + "/a/b/g.txt"), "g");
  EXPECT_EQ(test::ReadFile(Root() + "/a/b/f.txt"), "inside");
  auto made = root.CreateFolder("a/b/d", 0750);
  ASSERT_TRUE(made);
  EXPECT_EQ(ModeOf(Root() + "/a/b/d"), 0750u);
}

// A tree far deeper than the descriptors the process may open goes whole; a link in it is removed
// as itself.
TEST_P(ConfinedTest, RemovesATreeOfAnyDepth) {
  constexpr int kDepth = 1000;
  std::string rel = "deep";
  for (int level = 0; level < kDepth; ++level) {
    ASSERT_EQ(::mkdir((Root() + "/" + rel).c_str(), 0755), 0) << level;
    if (level % 97 == 0) {
      dir_.Write("root/" + rel + "/file.txt", "x");
      ASSERT_EQ(::mkdir((Root() + "/" + rel + "/empty").c_str(), 0755), 0);
      fs::create_symlink(Outside(), Root() + "/" + rel + "/out");
    }
    rel += "/d";
  }
  Folder root = OpenRoot();
  int highest = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename()));
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const struct rlimit few {static_cast<rlim_t>(highest) + 64, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  auto removed = root.RemoveTree("deep");
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(Listing(Root()), (std::vector<std::string>{"a", "a/b", "a/b/f.txt"}));
  ExpectOutsideUntouched();
}

TEST_P(ConfinedTest, UniqueNamesCountUpBeforeTheExtension) {
  Folder root = OpenRoot();
  struct Case {
    std::string name;
    std::vector<std::string> taken;
  };
  const Case cases[] = {
      {"report.pdf", {"report.pdf", "report (1).pdf", "report (2).pdf"}},
      {".env", {".env", " (1).env", " (2).env"}},
      {"archive.tar.gz", {"archive.tar.gz", "archive.tar (1).gz"}},
      {"plain", {"plain", "plain (1)"}},
  };
  for (const auto& c : cases) {
    for (const auto& want : c.taken) {
      auto got = root.WriteUnique(c.name, want);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, want);
      EXPECT_EQ(test::ReadFile(Root() + "/" + want), want);
    }
  }
  EXPECT_FALSE(root.WriteUnique("a/b", "x"));  // one name, not a path
}

// The kit's transient names are its own: never listed or looked up, and what is older than the
// sweep's instant goes at every depth; names that only look like them (an editor's, a checkout's,
// a shell's, without the kit's check) are users' files.
TEST_P(ConfinedTest, TransientNamesAreHiddenAndOnlyOldOnesAreSwept) {
  Folder root = OpenRoot();
  const std::string removing = confined::RemovingName();
  const std::vector<std::string> left = {
      "a/" + confined::TemporaryNameFor("f.txt"), "a/b/" + confined::TemporaryNameFor(std::string(240, 'n')),
      removing + "/deep/x", confined::StagingFolderName() + "/SKILL.md"};
  const std::vector<std::string> users = {
      "a/.f.txt.tmp-0123", "a/x.tmp-0123456789abcdef", "a/.tmp-0123456789abcdeg", ".removing-xyz/y",
      ".install-notauuid/SKILL.md", "a/.f.txt.tmp-0123456789abcdef", ".removing-0123456789abcdef/y",
      ".install-01234567-89ab-cdef-0123-456789abcdef/SKILL.md"};
  for (const auto& rel : left) dir_.Write("root/" + rel, "left by a crash");
  for (const auto& rel : users) dir_.Write("root/" + rel, "a user's");
  // Apart from the stamp by more than a tick of the file system's clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto stamp = root.Stamp();
  ASSERT_TRUE(stamp) << stamp.error().message;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const std::string fresh = "a/" + confined::TemporaryNameFor("g.txt");
  dir_.Write("root/" + fresh, "being written now");

  auto names = [&](const std::string& rel) {
    std::vector<std::string> out;
    auto folder = root.OpenFolder(rel);
    auto entries = folder ? folder->List() : Result<std::vector<Entry>>(Fail(folder.error()));
    EXPECT_TRUE(entries) << rel;
    for (const auto& e : entries.value_or(std::vector<Entry>{})) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(""), (std::vector<std::string>{".install-01234567-89ab-cdef-0123-456789abcdef", ".install-notauuid",
                                                 ".removing-0123456789abcdef", ".removing-xyz", "a"}));
  EXPECT_EQ(names("a"), (std::vector<std::string>{".f.txt.tmp-0123", ".f.txt.tmp-0123456789abcdef", ".tmp-0123456789abcdeg",
                                                  "b", "x.tmp-0123456789abcdef"}));
  EXPECT_EQ(root.ReadFile("a/.f.txt.tmp-0123456789abcdef").value_or(""), "a user's");
  for (const auto& rel : {left[0], left[3], removing, fresh}) {
    auto read = root.ReadFile(rel);
    ASSERT_FALSE(read) << rel;
    EXPECT_EQ(read.error().code, ErrorCode::kNotFound) << rel;
    EXPECT_FALSE(root.Stat(rel)) << rel;
    EXPECT_FALSE(root.OpenFolder(rel)) << rel;
  }

  // Nothing is written at such a name: it would be hidden, and swept.
  auto unique = root.WriteUnique(confined::TemporaryNameFor("n.txt"), "x");
  ASSERT_FALSE(unique);
  EXPECT_EQ(unique.error().code, ErrorCode::kInvalid) << unique.error().message;
  for (const auto& refused : {root.CreateFile("a/" + confined::TemporaryNameFor("n"), "x"), root.ReplaceFile(left[1], "x")}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::kInvalid) << refused.error().message;
  }
  EXPECT_EQ(test::ReadFile(Root() + "/" + left[1]), "left by a crash");

  auto shallow = root.SweepTransients(*stamp, false);
  ASSERT_TRUE(shallow) << shallow.error().message;
  EXPECT_EQ(shallow->entries, 2u);
  EXPECT_FALSE(fs::exists(Root() + "/" + removing));
  EXPECT_TRUE(fs::exists(Root() + "/" + left[0]));
  // A folder named shallow loses its own leftovers, and what is below it is not walked.
  auto beside = root.SweepTransients(*stamp, true, {}, {"a"});
  ASSERT_TRUE(beside) << beside.error().message;
  EXPECT_EQ(beside->entries, 1u);
  EXPECT_FALSE(fs::exists(Root() + "/" + left[0]));
  EXPECT_TRUE(fs::exists(Root() + "/" + left[1]));
  auto deep = root.SweepTransients(*stamp, true);
  ASSERT_TRUE(deep) << deep.error().message;
  EXPECT_EQ(deep->entries, 1u);
  EXPECT_EQ(deep->bytes, std::string("left by a crash").size());
  for (const auto& rel : left) EXPECT_FALSE(fs::exists(Root() + "/" + rel)) << rel;
  for (const auto& rel : users) EXPECT_EQ(test::ReadFile(Root() + "/" + rel), "a user's") << rel;
  EXPECT_EQ(test::ReadFile(Root() + "/" + fresh), "being written now");
  EXPECT_EQ(test::ReadFile(Root() + "/a/b/f.txt"), "inside");
}

// A user who names a file or a folder like one of the kit's temporaries would lose it from every
// listing, and to the sweep at the next start: every way of putting an entry at a name refuses
// one, and only a staging folder asked for by its kind takes it.
// The check of a transient name is keyed: a name made under another key (another install's,
// or one computed by someone who read how the names are made) is an ordinary name.
TEST(ConfinedTransientTest, ANameIsTheKitsOnlyUnderTheKeyItWasMadeWith) {
  confined::SetTransientKey("install one's key, sixteen bytes or more");
  const std::vector<std::string> made = {confined::TemporaryNameFor("f.txt"), confined::RemovingName(),
                                         confined::StagingFolderName()};
  for (const auto& name : made) EXPECT_TRUE(confined::IsTransient(name)) << name;
  confined::SetTransientKey("install two's key, sixteen bytes or more");
  for (const auto& name : made) EXPECT_FALSE(confined::IsTransient(name)) << name;
  confined::SetTransientKey("install one's key, sixteen bytes or more");
  for (const auto& name : made) EXPECT_TRUE(confined::IsTransient(name)) << name << ", the same key again";

  // A check seen on one name, copied onto another, makes no kit name.
  const std::string temp = made[0];  // ".f.txt.tmp-<16 hex>"
  const std::string suffix = temp.substr(temp.size() - 16);
  for (const std::string& copied : {".notes.tmp-" + suffix, ".tmp-" + suffix, ".removing-" + suffix,
                                    ".f.txt.tmp-" + suffix.substr(0, 7) + (suffix[7] == '0' ? "1" : "0") +
                                        suffix.substr(8)}) {
    EXPECT_FALSE(confined::IsTransient(copied)) << copied;
  }
  std::string other_uuid = made[2];  // ".install-<uuid>", its first digit changed
  other_uuid[9] = other_uuid[9] == 'f' ? 'e' : 'f';
  EXPECT_FALSE(confined::IsTransient(other_uuid)) << "another uuid with the same check";
}

TEST_P(ConfinedTest, NoEntryIsPutAtATransientNameByAccident) {
  Folder root = OpenRoot();
  dir_.Write("root/notes/keep.txt", "a user's");
  const std::string removing = confined::RemovingName();
  const std::string staging = confined::StagingFolderName();
  const std::string temp = confined::TemporaryNameFor("keep.txt");
  auto status = [](const auto& made) { return made ? Result<>() : Result<>(std::unexpected(made.error())); };
  const std::vector<std::pair<std::string, Result<>>> refused = {
      {"rename folder", root.Rename("notes", removing, Replace::kNo)},
      {"rename file", root.Rename("notes/keep.txt", "notes/" + temp, Replace::kYes)},
      {"rename below", root.Rename("notes", staging + "/notes", Replace::kNo)},
      {"create folder", status(root.CreateFolder(removing))},
      {"make folders", status(root.MakeFolders("a/" + staging + "/b"))},
      {"open file", status(root.OpenFile("notes/" + temp, Open::kReplace))},
      {"write file", root.WriteFile("notes/" + temp, "x", Open::kReplace)},
      {"shortcut", confined::WriteServerFile(Root(), removing + "/f.txt", "x", Open::kNew)},
  };
  for (const auto& [what, result] : refused) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().code, ErrorCode::kInvalid) << what << ": " << result.error().message;
  }
  EXPECT_EQ(test::ReadFile(Root() + "/notes/keep.txt"), "a user's");
  for (const auto& name : {removing, staging, "a/" + staging}) EXPECT_FALSE(fs::exists(Root() + "/" + name)) << name;
  EXPECT_FALSE(fs::exists(Root() + "/notes/" + temp));

  // A staging folder is made and moved into place, and a folder moved aside, on purpose.
  auto staged = root.MakeTransientFolder(staging);
  ASSERT_TRUE(staged) << staged.error().message;
  ASSERT_TRUE(staged->WriteFile("SKILL.md", "new", Open::kNew));
  ASSERT_TRUE(root.MoveAside("notes", removing)) << "aside";
  ASSERT_TRUE(root.Rename(staging, "notes", Replace::kNo));
  EXPECT_EQ(test::ReadFile(Root() + "/notes/SKILL.md"), "new");
  EXPECT_EQ(test::ReadFile(Root() + "/" + removing + "/keep.txt"), "a user's");
  EXPECT_FALSE(root.MakeTransientFolder("plain"));
  EXPECT_FALSE(root.MoveAside("notes", "plain"));

  // A staged folder swaps places with the one it replaces in one step; the old one is then
  // under the staged name. Nothing but a staged name is swapped in, and a missing side moves
  // nothing.
  const std::string next = confined::StagingFolderName();
  auto second = root.MakeTransientFolder(next);
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_TRUE(second->WriteFile("SKILL.md", "newer", Open::kNew));
  ASSERT_TRUE(root.SwapWithStaged("notes", next)) << "swap";
  EXPECT_EQ(test::ReadFile(Root() + "/notes/SKILL.md"), "newer");
  EXPECT_EQ(test::ReadFile(Root() + "/" + next + "/SKILL.md"), "new");
  EXPECT_EQ(root.SwapWithStaged("notes", "plain").error().code, ErrorCode::kInvalid);
  EXPECT_EQ(root.SwapWithStaged(next + "/x", confined::StagingFolderName()).error().code, ErrorCode::kInvalid);
  EXPECT_EQ(root.SwapWithStaged("gone", next).error().code, ErrorCode::kNotFound);
  EXPECT_EQ(root.SwapWithStaged("notes", confined::StagingFolderName()).error().code, ErrorCode::kNotFound);
  EXPECT_EQ(test::ReadFile(Root() + "/notes/SKILL.md"), "newer");
}

// A tree filled out of sight and synced as a whole before it is moved costs no sync while it
// fills, whatever makes its files and folders, and then a few: each entry once for a small
// tree, one sync of the file system for a large one. Everything made is in it.
TEST_P(ConfinedTest, ATreeSyncedAsAWholeSyncsNothingWhileItFills) {
  Folder root = OpenRoot();
  auto each = root.MakeTransientFolder(confined::StagingFolderName());
  ASSERT_TRUE(each) << each.error().message;
  uint64_t before = SyncsSoFar();
  ASSERT_TRUE(each->WriteFile("f", "x", Open::kNew));
  EXPECT_GE(SyncsSoFar() - before, 2u) << "a file and its folder, synced as they are made";

  struct Case {
    int files;
    uint64_t most;  // syncs of SyncTree
  };
  // Beside the files: d0, d0/e, d1, d1/e, "empty" and "top", and the tree's own folder.
  for (const Case c : {Case{3, 3 + 6 + 1}, Case{300, 1}}) {
    auto tree = root.MakeTransientFolder(confined::StagingFolderName(), 0755, Syncs::kOnce);
    ASSERT_TRUE(tree) << tree.error().message;
    before = SyncsSoFar();
    for (int i = 0; i < c.files; ++i) {
      auto folder = tree->MakeFolders("d" + std::to_string(i % 2) + "/e");
      ASSERT_TRUE(folder) << folder.error().message;
      auto staged = folder->StageFile("f" + std::to_string(i), Replace::kYes);
      ASSERT_TRUE(staged) << staged.error().message;
      ASSERT_TRUE(staged->Write("x"));
      ASSERT_TRUE(staged->Commit());
    }
    ASSERT_TRUE(tree->CreateFolder("empty"));
    ASSERT_TRUE(tree->WriteFile("top", "t", Open::kNew));
    EXPECT_EQ(SyncsSoFar(), before) << c.files << " files";
    ASSERT_TRUE(tree->SyncTree());
    EXPECT_GE(SyncsSoFar() - before, 1u) << c.files << " files";
    EXPECT_LE(SyncsSoFar() - before, c.most) << c.files << " files";
    EXPECT_EQ(test::ReadFile(tree->path() + "/d1/e/f1"), "x");
    EXPECT_EQ(test::ReadFile(tree->path() + "/top"), "t");
  }
}

TEST_P(ConfinedTest, RefusesPathsThatLeaveTheFolder) {
  Folder root = OpenRoot();
  using namespace std::string_literals;
  // The kernel reads a name up to its first NUL: "..\0x" would be "..", and "f.txt\0" f.txt.
  const std::string paths[] = {
      "../outside/f.txt", "a/../../outside/f.txt", "/etc/passwd", "a/..",
      "..\0x/outside/f.txt"s, "a/..\0/..\0/outside/f.txt"s, "a/b/..\0/..\0/../outside/f.txt"s,
      "a/b/f.txt\0.png"s, "\0"s,
  };
  for (const std::string& rel : paths) {
    SCOPED_TRACE(testing::PrintToString(rel));
    auto got = root.WriteFile(rel, "x", Open::kReplace);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, ErrorCode::kInvalid);
    EXPECT_FALSE(root.ReadFile(rel));
    EXPECT_FALSE(root.MakeFolders(rel + "/deeper"));
    EXPECT_FALSE(root.OpenFolder(rel));
    EXPECT_FALSE(root.Rename("a/b/f.txt", rel, Replace::kYes));
    EXPECT_FALSE(root.RemoveTree(rel));
    EXPECT_FALSE(root.Stat(rel));
    EXPECT_FALSE(root.StageUnique(rel));
  }
  EXPECT_FALSE(Folder::OpenServerFolder(Root() + "\0/../outside"s));
  EXPECT_FALSE(MakeServerFolders(Root(), "x/..\0/..\0/made"s));
  EXPECT_FALSE(fs::exists(dir_.Join("made")));
  EXPECT_EQ(test::ReadFile(Root() + "/a/b/f.txt"), "inside");
  ExpectOutsideUntouched();
}

TEST_P(ConfinedTest, RemovesATreeWithoutFollowingItsLinks) {
  Folder root = OpenRoot();
  dir_.Write("root/t/one.txt", "1");
  dir_.Write("root/t/deep/er/two.txt", "2");
  fs::create_symlink(Outside(), Root() + "/t/to-outside");
  fs::create_symlink(Outside() + "/f.txt", Root() + "/t/deep/to-file");
  ASSERT_EQ(::mkfifo((Root() + "/t/deep/pipe").c_str(), 0600), 0);
  ASSERT_TRUE(root.RemoveTree("t"));
  EXPECT_FALSE(fs::exists(Root() + "/t"));
  EXPECT_TRUE(root.RemoveTree("t"));  // already gone
  ExpectOutsideUntouched();

  EXPECT_FALSE(root.RemoveTree(""));  // never the folder itself
  // Held below a moved folder: the removal happens where the folder really is.
  auto held = root.OpenFolder("a");
  ASSERT_TRUE(held);
  fs::rename(Root() + "/a", Root() + "/moved");
  LinkAt("a", Outside());
  ASSERT_TRUE(held->RemoveTree("b"));
  EXPECT_FALSE(fs::exists(Root() + "/moved/b"));
  ExpectOutsideUntouched();
}

TEST_P(ConfinedTest, ListsStatsAndRenamesWithoutReplacing) {
  Folder root = OpenRoot();
  dir_.Write("root/a/g.txt", "g");
  fs::create_symlink(Outside(), Root() + "/a/link");
  auto folder = root.OpenFolder("a");
  ASSERT_TRUE(folder);
  auto entries = folder->List();
  ASSERT_TRUE(entries);
  std::map<std::string, mode_t> kinds;
  for (const auto& e : *entries) kinds[e.name] = e.st.st_mode & S_IFMT;
  EXPECT_EQ(kinds, (std::map<std::string, mode_t>{{"b", S_IFDIR}, {"g.txt", S_IFREG}, {"link", S_IFLNK}}));
  auto st = root.Stat("a/g.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, 1);
  EXPECT_EQ(root.Stat("a/none").error().code, ErrorCode::kNotFound);

  auto refused = root.Rename("a/g.txt", "a/b/f.txt", Replace::kNo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::kConflict);
  EXPECT_EQ(test::ReadFile(Root() + "/a/b/f.txt"), "inside");
  ASSERT_TRUE(root.Rename("a/g.txt", "a/b/f.txt", Replace::kYes));
  EXPECT_EQ(test::ReadFile(Root() + "/a/b/f.txt"), "g");
}

// Each operation with a link at each level of "a/b/f.txt": refused, and nothing outside made,
// changed or read. Operations on the entry itself (moving, removing or replacing the link)
// pass a link at the file's own place, as they write nothing through it.
TEST_P(ConfinedTest, ALinkAtAnyLevelIsRefused) {
  using Op = std::function<Result<>(const Folder&)>;
  auto ok = [](auto result) -> Result<> { return result ? Ok() : Fail(result.error()); };
  struct Operation {
    const char* name;
    Op run;
    bool passes_a_file_link;
    const char* acts_on = "";  // a level whose link the operation takes as its own entry
  };
  const Operation ops[] = {
      {"open folder", [&](const Folder& r) { return ok(r.OpenFolder("a/b")); }, true},
      {"make folders", [&](const Folder& r) { return ok(r.MakeFolders("a/b/new")); }, true},
      {"write new", [&](const Folder& r) { return r.WriteFile("a/b/g.txt", "x", Open::kNew); }, true},
      {"replace", [&](const Folder& r) { return r.WriteFile("a/b/f.txt", "x", Open::kReplace); }, false},
      {"keep", [&](const Folder& r) { return ok(r.OpenFile("a/b/f.txt", Open::kKeep)); }, false},
      {"existing", [&](const Folder& r) { return ok(r.OpenFile("a/b/f.txt", Open::kExisting)); }, false},
      {"replace whole", [&](const Folder& r) { return r.ReplaceFile("a/b/f.txt", "x"); }, true},
      {"read", [&](const Folder& r) { return ok(r.ReadFile("a/b/f.txt")); }, false},
      {"rename", [&](const Folder& r) { return r.Rename("a/b/f.txt", "a/b/h.txt", Replace::kYes); }, true},
      {"remove", [&](const Folder& r) { return r.Remove("a/b/f.txt"); }, true},
      {"remove tree", [&](const Folder& r) { return r.RemoveTree("a/b/f.txt"); }, true},
      {"remove folder tree", [&](const Folder& r) { return r.RemoveTree("a/b"); }, true, "a/b"},
      {"stat", [&](const Folder& r) { return ok(r.Stat("a/b/f.txt")); }, true},
      {"rename, no replace", [&](const Folder& r) { return r.Rename("a/b/f.txt", "a/b/h.txt", Replace::kNo); }, true},
  };
  struct Level {
    const char* at;
    std::string target;
    bool is_the_file;
  };
  const Level levels[] = {
      {"a", Outside(), false},
      {"a/b", Outside() + "/b", false},
      {"a/b/f.txt", Outside() + "/f.txt", true},
  };
  for (const auto& level : levels) {
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(level.at) + ": " + op.name);
      fs::remove_all(Root() + "/a");
      dir_.Write("root/a/b/f.txt", "inside");
      LinkAt(level.at, level.target);
      auto got = op.run(OpenRoot());
      if ((level.is_the_file && op.passes_a_file_link) || std::string_view(level.at) == op.acts_on) {
        EXPECT_TRUE(got) << got.error().message;
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, ErrorCode::kForbidden) << got.error().message;
      }
      ExpectOutsideUntouched();
    }
  }
}

TEST_P(ConfinedTest, AFolderSwappedForALinkBetweenTwoCalls) {
  Folder root = OpenRoot();
  auto held = root.MakeFolders("a/b");
  ASSERT_TRUE(held);
  // The folder is moved away and a link to the outside put where it was.
  fs::rename(Root() + "/a", Root() + "/moved");
  LinkAt("a", Outside());

  // What the held folder writes stays in the real folder, now at its new place.
  ASSERT_TRUE(held->WriteFile("through-held.txt", "x", Open::kNew));
  EXPECT_EQ(test::ReadFile(Root() + "/moved/b/through-held.txt"), "x");
  // A new call resolves again and meets the link.
  auto fresh = root.WriteFile("a/b/fresh.txt", "x", Open::kNew);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().code, ErrorCode::kForbidden);
  auto made = root.MakeFolders("a/b/c");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, ErrorCode::kForbidden);
  ExpectOutsideUntouched();

  // The same one level down, after the first call made the folder.
  ASSERT_TRUE(root.MakeFolders("p/q"));
  fs::remove_all(Root() + "/p/q");
  fs::create_symlink(Outside() + "/b", Root() + "/p/q");
  auto second = root.WriteFile("p/q/f.txt", "x", Open::kReplace);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, ErrorCode::kForbidden);
  ExpectOutsideUntouched();
}

TEST_P(ConfinedTest, TheRootItselfIsTheCallersAndMayBeALink) {
  fs::create_symlink(Root(), dir_.Join("root-link"));
  auto root = Folder::OpenServerFolder(dir_.Join("root-link"), kExistingRoot, 0755, GetParam());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->ReadFile("a/b/f.txt").value_or(""), "inside");

  auto missing = Folder::OpenServerFolder(dir_.Join("new/deeper"), kExistingRoot);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
  auto made = Folder::OpenServerFolder(dir_.Join("new/deeper"), kCreateRoot, 0700, GetParam());
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(ModeOf(dir_.Join("new")), 0700u);
  EXPECT_EQ(ModeOf(dir_.Join("new/deeper")), 0700u);
  ASSERT_TRUE(WriteServerFile(dir_.Join("new/deeper"), "c/d.txt", "d", Open::kNew));
  EXPECT_EQ(test::ReadFile(dir_.Join("new/deeper/c/d.txt")), "d");
}

TEST_P(ConfinedTest, ReadsAndWritesOnlyRegularFiles) {
  Folder root = OpenRoot();
  ASSERT_EQ(::mkfifo((Root() + "/a/pipe").c_str(), 0600), 0);
  auto pipe = root.ReadFile("a/pipe");  // a FIFO is never waited on
  ASSERT_FALSE(pipe);
  for (Open how : {Open::kExisting, Open::kReplace, Open::kKeep}) EXPECT_FALSE(root.OpenFile("a/pipe", how));
  auto missing = root.ReadFile("a/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
  auto big = root.ReadFile("a/b/f.txt", 3);
  ASSERT_FALSE(big);
  EXPECT_EQ(root.ReadFile("a/b/f.txt", 6).value_or(""), "inside");
}

// What fails is named below the root as the caller gave it, never by where the root lies.
TEST_P(ConfinedTest, ErrorsNameThePathBelowTheRootNeverWhereItLies) {
  Folder root = OpenRoot();
  auto a = root.OpenFolder("a");
  ASSERT_TRUE(a);
  const std::string too_long(256, 'x');
  auto error = [](const auto& result) { return result ? Error{} : result.error(); };
  struct Case {
    std::string what;
    Error error;
    std::string named;
  };
  const Case cases[] = {
      {"a missing file", error(root.ReadFile("a/none.txt")), "open a/none.txt: "},
      {"through a folder below the root", error(a->ReadFile("b/none.txt")), "open a/b/none.txt: "},
      {"a name too long", error(root.ReadFile("a/" + too_long)), "open a/" + too_long + ": "},
      {"a folder made under a name too long", error(a->MakeFolders(too_long + "/c")), "open a/" + too_long + "/c: "},
      {"a rename to a name too long", error(a->Rename("b/f.txt", too_long, Replace::kNo)), "rename a/b/f.txt: "},
      {"a file on the way", error(root.MakeFolders("a/b/f.txt/c")), "open a/b/f.txt/c: "},
      {"a create that finds the name taken", error(a->CreateFile("b/f.txt", "x")), "create a/b/f.txt: "},
      {"a path that leaves the folder", error(root.WriteFile("a/../../x", "x", Open::kNew)), "open a/../../x: "},
      {"a folder where a file is read", error(a->ReadFile("b")), "a/b: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.error.message.starts_with(c.named)) << c.error.message;
    EXPECT_EQ(c.error.message.find(dir_.path()), std::string::npos) << c.error.message;
  }
}

// A fence seals a folder whole but for the places opened in it, and holds every folder above
// it in place, whatever path a root was opened by.
TEST(ConfinedFenceTest, SealsAFolderButItsOpenedPlacesAndHoldsWhatHoldsIt) {
  test::TempDir dir;
  dir.Write("data/conf/key", "k");
  dir.Write("data/ws/mine/a.txt", "a");
  dir.Write("data/ws/theirs/b.txt", "b");
  dir.Write("data/ro/r.txt", "r");
  dir.Write("free/f.txt", "f");
  fs::create_directory_symlink(dir.Join("data/conf"), dir.Join("free/conf-link"));
  const auto fence = Fence::Build({dir.Join("data")}, {{dir.Join("data/ws/mine"), Reach::kFree},
                                                       {dir.Join("data/ro"), Reach::kReadOnly}});
  auto top = Folder::OpenRoot(dir.path(), fence);
  ASSERT_TRUE(top) << top.error().message;
  // A user's root is never opened without a fence: that open has a name of its own.
  auto unfenced = Folder::OpenRoot(dir.path(), nullptr);
  ASSERT_FALSE(unfenced);
  EXPECT_EQ(unfenced.error().code, ErrorCode::kInvalid);
  auto refused = [](const auto& result, const std::string& what) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().code, ErrorCode::kForbidden) << what;
  };
  const auto before = Listing(dir.path());

  EXPECT_EQ(top->ReadFile("data/ws/mine/a.txt").value_or(""), "a");
  EXPECT_TRUE(top->WriteFile("data/ws/mine/n.txt", "n", Open::kNew));
  EXPECT_EQ(top->ReadFile("data/ro/r.txt").value_or(""), "r");
  EXPECT_EQ(top->ReadFile("free/f.txt").value_or(""), "f");
  refused(top->ReadFile("data/conf/key"), "a sealed file");
  refused(top->ReadFile("data/ws/theirs/b.txt"), "a place not opened");
  refused(top->Stat("data/ws/theirs"), "a place not opened, described");
  auto way = top->OpenFolder("data/ws");
  ASSERT_TRUE(way) << way.error().message;
  refused(way->List(), "the way to an opened place, listed");
  refused(top->Check("data/ws"), "the way itself");
  refused(top->WriteFile("data/planted", "x", Open::kNew), "a new file in the sealed folder");
  refused(top->MakeFolders("data/ws/new"), "a folder on the way");
  refused(top->WriteFile("data/ro/r.txt", "x", Open::kReplace), "a read-only place");
  refused(top->MakeFolders("data/ro/sub"), "a folder in a read-only place");
  refused(top->Remove("data/ro/r.txt"), "removal in a read-only place");
  refused(top->Rename("data", "moved", Replace::kYes), "the sealed folder moved");
  refused(top->RemoveTree("data"), "the sealed folder removed");
  refused(top->Rename("data/ws/mine", "free/mine", Replace::kYes), "an opened place moved out");
  EXPECT_TRUE(top->Check("data/ws/mine/a.txt"));
  EXPECT_TRUE(top->Check("data/ws/mine/new/x.txt"));

  // A root opened inside the sealed folder by another path is sealed too; one above it is held.
  auto linked = Folder::OpenRoot(dir.Join("free/conf-link"), fence);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->reach(), Reach::kSealed);
  refused(linked->ReadFile("key"), "a sealed file through a linked root");
  auto above = Folder::OpenRoot(fs::path(dir.path()).parent_path().string(), fence);
  ASSERT_TRUE(above);
  refused(above->RemoveTree(fs::path(dir.path()).filename().string()), "a folder above the sealed one removed");

  std::vector<std::string> expected = before;
  expected.push_back("data/ws/mine/n.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Listing(dir.path()), expected);
  EXPECT_EQ(test::ReadFile(dir.Join("data/ro/r.txt")), "r");
}

// The server's own files are sealed under every name they have: a second name made in a free
// folder, before or after the fence was built, for a file that was there or was written anew.
TEST(ConfinedFenceTest, KeptFilesAreSealedUnderAnyOtherName) {
  test::TempDir dir;
  dir.Write("data/conf/settings.ini", "password=1");
  dir.Write("data/conf/keys/token.key", "KEY");
  dir.Write("data/db", "DB");
  dir.Write("free/own.txt", "own");
  auto link = [&](const std::string& from, const std::string& name) {
    fs::create_hard_link(dir.Join(from), dir.Join("free/" + name));
  };
  link("data/conf/settings.ini", "settings.ini");
  link("data/db", "db");
  link("free/own.txt", "own-again.txt");
  const auto fence = Fence::Build({dir.Join("data")}, {}, {dir.Join("data/conf"), dir.Join("data/db"), dir.Join("data/db-wal")});

  // Made after the fence: a new kept file, a journal, a kept file written anew (a new inode),
  // each linked afterwards.
  dir.Write("data/conf/late.key", "LATE");
  dir.Write("data/db-wal", "WAL");
  dir.Write("data/conf/keys/token.key.new", "NEW KEY");
  fs::rename(dir.Join("data/conf/keys/token.key.new"), dir.Join("data/conf/keys/token.key"));
  link("data/conf/late.key", "late.key");
  link("data/db-wal", "db-wal");
  link("data/conf/keys/token.key", "token.key");

  auto free = Folder::OpenRoot(dir.Join("free"), fence);
  ASSERT_TRUE(free) << free.error().message;
  for (const char* name : {"settings.ini", "db", "late.key", "db-wal", "token.key"}) {
    SCOPED_TRACE(name);
    auto read = free->ReadFile(name);
    ASSERT_FALSE(read) << *read;
    EXPECT_EQ(read.error().code, ErrorCode::kForbidden);
    for (Open how : {Open::kExisting, Open::kKeep, Open::kReplace}) EXPECT_FALSE(free->OpenFile(name, how));
    EXPECT_FALSE(free->Check(name));
    auto st = free->Stat(name);
    ASSERT_TRUE(st) << "described, never opened";
    EXPECT_EQ(st->st_nlink, 2u);
  }
  EXPECT_EQ(free->ReadFile("own-again.txt").value_or(""), "own") << "a user's own file with two names";
  const std::map<std::string, std::string> kept = {{"data/conf/settings.ini", "password=1"},
                                                   {"data/db", "DB"},
                                                   {"data/conf/late.key", "LATE"},
                                                   {"data/db-wal", "WAL"},
                                                   {"data/conf/keys/token.key", "NEW KEY"}};
  for (const auto& [rel, content] : kept) EXPECT_EQ(test::ReadFile(dir.Join(rel)), content) << rel << " changed";
}

// A shelf of records' folders is sealed as it stands: each folder in it is opened as the record
// behind it says, whatever path reaches it, and a record is asked about only when a path leads
// into the shelf.
TEST(ConfinedFenceTest, AShelfOpensOnlyTheFoldersItsRecordsGive) {
  test::TempDir dir;
  dir.Write("data/shelf/mine/a.txt", "a");
  dir.Write("data/shelf/shared/r.txt", "r");
  dir.Write("data/shelf/theirs/deep/b.txt", "b");
  dir.Write("free/f.txt", "f");
  fs::create_directory_symlink(dir.Join("data/shelf/mine"), dir.Join("free/mine-link"));
  fs::create_directory_symlink(dir.Join("data/shelf/theirs"), dir.Join("free/theirs-link"));
  const std::map<std::string, Reach> records = {{"mine", Reach::kFree}, {"shared", Reach::kReadOnly}, {"new", Reach::kFree}};
  std::vector<std::string> asked;
  Fence::Shelf shelf{dir.Join("data/shelf"), [&](const std::string& name) -> std::optional<Reach> {
                       asked.push_back(name);
                       auto it = records.find(name);
                       return it == records.end() ? std::nullopt : std::optional<Reach>(it->second);
                     }};
  // A root of the caller's handed over in the shelf still has its record's reach.
  const auto fence = Fence::Build({dir.Join("data")}, {{dir.Join("data/shelf/shared"), Reach::kFree}}, {}, {shelf});
  auto refused = [](const auto& result, const std::string& what) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().code, ErrorCode::kForbidden) << what;
  };
  auto top = Folder::OpenRoot(dir.path(), fence);
  ASSERT_TRUE(top) << top.error().message;
  asked.clear();
  EXPECT_EQ(top->ReadFile("free/f.txt").value_or(""), "f");
  EXPECT_TRUE(top->List());
  EXPECT_TRUE(asked.empty()) << "asked about " << asked.front();

  EXPECT_EQ(top->ReadFile("data/shelf/mine/a.txt").value_or(""), "a");
  EXPECT_TRUE(top->WriteFile("data/shelf/mine/n.txt", "n", Open::kNew));
  EXPECT_EQ(top->ReadFile("data/shelf/shared/r.txt").value_or(""), "r");
  refused(top->WriteFile("data/shelf/shared/n.txt", "n", Open::kNew), "a read-only record");
  refused(top->ReadFile("data/shelf/theirs/deep/b.txt"), "no record of the caller's");
  refused(top->Check("data/shelf/theirs/deep"), "no record of the caller's, checked");
  refused(top->MakeFolders("data/shelf/other/sub"), "a folder made in the shelf");
  auto way = top->OpenFolder("data/shelf");
  ASSERT_TRUE(way) << way.error().message;
  refused(way->List(), "the shelf listed");
  refused(top->Rename("data/shelf/mine", "free/moved", Replace::kNo), "a record's folder moved out");
  for (const auto& name : asked) EXPECT_TRUE(name == "mine" || name == "shared" || name == "theirs" || name == "other") << name;

  // Roots in the shelf, by its path or through a link: their record's reach.
  const std::vector<std::pair<std::string, Reach>> roots = {
      {"data/shelf/mine", Reach::kFree},       {"data/shelf/shared", Reach::kReadOnly},
      {"data/shelf/theirs", Reach::kSealed},   {"data/shelf/theirs/deep", Reach::kSealed},
      {"data/shelf", Reach::kSealed},          {"free/mine-link", Reach::kFree},
      {"free/theirs-link/deep", Reach::kSealed},
  };
  for (const auto& [rel, reach] : roots) {
    auto root = Folder::OpenRoot(dir.Join(rel), fence);
    ASSERT_TRUE(root) << rel << ": " << root.error().message;
    EXPECT_EQ(root->reach(), reach) << rel;
  }
  // A record's folder that does not exist yet is made as its root, only for the caller's own.
  auto made = Folder::OpenRoot(dir.Join("data/shelf/new"), fence, kCreateRoot);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->reach(), Reach::kFree);
  EXPECT_FALSE(Folder::OpenRoot(dir.Join("data/shelf/unknown"), fence, kCreateRoot));
  EXPECT_FALSE(fs::exists(dir.Join("data/shelf/unknown")));
  EXPECT_EQ(test::ReadFile(dir.Join("data/shelf/shared/r.txt")), "r");
  EXPECT_TRUE(fs::exists(dir.Join("data/shelf/mine/a.txt")));
}

// A link put where an opened place stands (a user's command can replace its own folder with
// one) lends the place's reach to nothing sealed: not to a sealed folder, not to another
// record's folder, not to a folder inside either. Links outside every sealed place, and a data
// folder reached through a link, keep working.
TEST(ConfinedFenceTest, ALinkWhereAnOpenedPlaceStandsOpensNothingSealed) {
  test::TempDir dir;
  dir.Write("real-data/conf/key", "k");
  dir.Write("real-data/shelf/theirs/b.txt", "b");
  dir.Write("real-data/shelf/mine/a.txt", "a");
  dir.Write("real-data/own/o.txt", "o");
  dir.Write("outside/f.txt", "f");
  fs::create_directory_symlink(dir.Join("real-data"), dir.Join("data"));  // the data folder's own path holds a link
  auto shelf_for = [&](std::set<std::string> own) {
    return Fence::Shelf{dir.Join("data/shelf"), [own](const std::string& name) -> std::optional<Reach> {
                          return own.contains(name) ? std::optional<Reach>(Reach::kFree) : std::nullopt;
                        }};
  };
  auto fence_with = [&](const std::string& place) {
    return Fence::Build({dir.Join("data")}, {{dir.Join(place), Reach::kFree}, {dir.Join("data/own"), Reach::kFree}}, {},
                        {shelf_for({"mine", "swapped"})});
  };
  // The caller's own places, reached through the data folder's link: opened.
  auto own = Folder::OpenRoot(dir.Join("data/own"), fence_with("data/shelf/mine"));
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->reach(), Reach::kFree);
  EXPECT_EQ(own->ReadFile("o.txt").value_or(""), "o");
  auto mine = Folder::OpenRoot(dir.Join("data/shelf/mine"), fence_with("data/shelf/mine"));
  ASSERT_TRUE(mine) << mine.error().message;
  EXPECT_EQ(mine->ReadFile("a.txt").value_or(""), "a");

  struct Swap {
    const char* what;
    std::string place;   // an opened place, replaced by a link
    std::string target;  // where the link leads
    Reach reach;
  };
  const std::vector<Swap> swaps = {
      {"a record's folder, to another record's", "data/shelf/swapped", "real-data/shelf/theirs", Reach::kSealed},
      {"a record's folder, to a sealed folder", "data/shelf/swapped", "real-data/conf", Reach::kSealed},
      {"an added folder, to another record's", "outside/added", "real-data/shelf/theirs", Reach::kSealed},
      {"an added folder, to the shelf", "outside/added", "real-data/shelf", Reach::kSealed},
      {"an added folder, to the data folder", "outside/added", "real-data", Reach::kSealed},
      {"an added folder, to a free folder", "outside/added", "outside", Reach::kFree},
  };
  for (const auto& swap : swaps) {
    SCOPED_TRACE(swap.what);
    fs::remove_all(dir.Join(swap.place));
    fs::create_directory_symlink(dir.Join(swap.target), dir.Join(swap.place));
    for (bool built_after : {true, false}) {
      // The link is there when the fence is built, or put there after.
      if (!built_after) fs::remove(dir.Join(swap.place)), fs::create_directory(dir.Join(swap.place));
      const auto fence = fence_with(swap.place);
      if (!built_after) {
        fs::remove(dir.Join(swap.place));
        fs::create_directory_symlink(dir.Join(swap.target), dir.Join(swap.place));
      }
      auto root = Folder::OpenRoot(dir.Join(swap.place), fence);
      ASSERT_TRUE(root) << root.error().message;
      EXPECT_EQ(root->reach(), swap.reach) << (built_after ? "built after" : "built before");
    }
    fs::remove(dir.Join(swap.place));
  }
  EXPECT_EQ(test::ReadFile(dir.Join("real-data/shelf/theirs/b.txt")), "b");

  // Named by its real path, as a rule that followed the links hands it over, and made on its
  // first use: still the caller's.
  auto by_real = Folder::OpenRoot(dir.Join("real-data/own"), fence_with("data/shelf/mine"));
  ASSERT_TRUE(by_real) << by_real.error().message;
  EXPECT_EQ(by_real->reach(), Reach::kFree);
  auto fresh = Folder::OpenRoot(dir.Join("real-data/shelf/swapped"), fence_with("real-data/shelf/swapped"), kCreateRoot);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->reach(), Reach::kFree);

  // The link swapped in and out while the place is opened: its reach never reaches theirs.
  fs::create_directory_symlink(dir.Join("real-data/shelf/theirs"), dir.Join("real-data/shelf/swap-link"));
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const std::string a = dir.Join("real-data/shelf/swapped"), b = dir.Join("real-data/shelf/swap-link");
    while (!done) (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int leaked = 0;
  for (int i = 0; i < 400; ++i) {
    // By its path, or by where its path led a moment ago (as a rule that followed the links).
    const std::string place = dir.Join("real-data/shelf/swapped");
    const auto fence = fence_with("real-data/shelf/swapped");
    auto root = Folder::OpenRoot(i % 2 ? place : confined::RealPath(place).value_or(place), fence);
    if (root && root->reach() == Reach::kFree && root->ReadFile("b.txt")) ++leaked;
  }
  done = true;
  swapper.join();
  EXPECT_EQ(leaked, 0) << "their file read through a swapped link";
}

// The folder of this process in /proc, by any name and through any folder above it, its
// threads' folders too: nothing in it is read. Another process's folder is not sealed.
TEST(ConfinedFenceTest, ThisProcessFolderIsSealedByEveryName) {
  std::promise<pid_t> started;
  std::promise<void> done;
  std::thread worker([&] {
    started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    done.get_future().wait();
  });
  const std::string pid = std::to_string(::getpid());
  const std::string tid = std::to_string(started.get_future().get());
  const auto fence = Fence::Build({}, {});
  struct Case {
    std::string root, rel;
    bool inside;  // the root itself lies in the sealed folder
  };
  const Case cases[] = {
      {"/proc/self", "environ", true},
      {"/proc/thread-self", "environ", true},
      {"/proc/" + pid, "cmdline", true},
      {"/proc/" + tid, "environ", true},
      {"/proc/" + pid + "/task/" + tid, "environ", true},
      {"/proc/self/task", tid + "/environ", true},
      {"/proc/self/fdinfo", "0", true},
      {"/proc", pid + "/environ", false},
      {"/proc", tid + "/maps", false},
      {"/", "proc/" + pid + "/task/" + pid + "/environ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.rel);
    auto root = Folder::OpenRoot(c.root, fence);
    ASSERT_TRUE(root) << root.error().message;
    auto read = root->ReadFile(c.rel);
    ASSERT_FALSE(read) << read->substr(0, 40);
    EXPECT_EQ(read.error().code, ErrorCode::kForbidden);
    if (c.inside) {
      EXPECT_FALSE(root->List()) << "listed";
    }
  }
  done.set_value();
  worker.join();
  auto proc = Folder::OpenRoot("/proc", fence);
  ASSERT_TRUE(proc);
  // The first process is another account's unless this one runs as its owner.
  struct stat first {};
  ASSERT_EQ(::stat("/proc/1", &first), 0);
  EXPECT_EQ(static_cast<bool>(proc->ReadFile("1/stat")), first.st_uid != ::geteuid()) << "the first process's folder";
  EXPECT_TRUE(proc->ReadFile("uptime"));
}

// Every program this account runs is sealed too, whoever started it: its environment (where a
// user's secret for it would be) and its command line, by every name.
TEST(ConfinedFenceTest, EveryProcessFolderOfTheAccountIsSealed) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    char* const envp[] = {const_cast<char*>("THEIR_SECRET=child-secret-6a1f"), nullptr};
    ::execve("/bin/sleep", argv, envp);
    ::_exit(127);
  }
  const std::string pid = std::to_string(child);
  const auto fence = Fence::Build({}, {});
  const std::pair<std::string, std::string> cases[] = {
      {"/proc", pid + "/environ"},
      {"/proc", pid + "/cmdline"},
      {"/proc", pid + "/task/" + pid + "/environ"},
      {"/proc/" + pid, "environ"},
      {"/proc/" + pid + "/task", pid + "/cmdline"},
      {"/", "proc/" + pid + "/environ"},
  };
  for (const auto& [root_path, rel] : cases) {
    auto root = Folder::OpenRoot(root_path, fence);
    ASSERT_TRUE(root) << root_path;
    auto read = root->ReadFile(rel);
    EXPECT_FALSE(read) << root_path << " " << rel << ": " << read.value_or("").substr(0, 60);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ConfinedTest, ::testing::Values(Resolver::kAuto, Resolver::kWalk),
                         [](const auto& info) { return info.param == Resolver::kAuto ? "Kernel" : "Walk"; });

}  // namespace
}  // namespace orv::confined
