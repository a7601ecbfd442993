/*
 * Checks how a file is made on first use and read back afterwards, both with a caller-supplied
 * maker of the content and with random key bytes. Each test works in its own temporary folder and
 * looks at the returned value as well as at what is left on disk. Failures must come back as error
 * values, and callers racing for the same path must all end up with the one content that is
 * stored.
 */
#include "config/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "support/test_support.h"

namespace orv::paths {
namespace {

// Gives 0 when stat fails, so a missing file cannot pass the comparison with 0600. The mask drops
// the file type bits and leaves the permissions.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(PrivateFileTest, MadeOnceWithModeOwnerOnlyThenReadAsItIs) {
  test::TempDir dir;
  const std::string path = dir.Join("a/b/conf/first.txt");
  int made = 0;
  // The content changes with each run of the maker, so a second run would show both in the counter
  // and in the text.
  auto fresh = [&made]() -> Result<std::string> {
    ++made;
    return "content " + std::to_string(made) + "\n";
  };
  auto first = ReadOrCreatePrivateFile(path, fresh);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "content 1\n");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(ReadOrCreatePrivateFile(path, fresh).value(), "content 1\n");
  EXPECT_EQ(made, 1);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Join("a/b/conf"))) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file left behind";

  // A file someone wrote by hand is taken as it is, whatever its mode.
  dir.Write("hand.txt", "by hand");
  EXPECT_EQ(ReadOrCreatePrivateFile(dir.Join("hand.txt"), fresh).value(), "by hand");
  EXPECT_EQ(made, 1);
}

TEST(PrivateFileTest, FailuresAreErrorsAndLeaveNothingBehind) {
  test::TempDir dir;
  auto failing = []() -> Result<std::string> { return Fail("no randomness today"); };
  auto r = ReadOrCreatePrivateFile(dir.Join("never.txt"), failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no randomness today");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("never.txt")));

  dir.Write("folder/inner", "");
  // The path is a folder here, so reading it fails; the message has to name the path.
  auto unreadable = ReadOrCreatePrivateFile(dir.Join("folder"), failing);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().message.find(dir.Join("folder")), std::string::npos) << unreadable.error().message;
}

TEST(PrivateFileTest, KeyFilesHoldRandomBytesOfTheirSize) {
  test::TempDir dir;
  auto a = ReadOrCreateKeyFile(dir.Join("a.key"), 32);
  auto b = ReadOrCreateKeyFile(dir.Join("b.key"), 32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(ReadOrCreateKeyFile(dir.Join("a.key"), 32).value(), *a);
  // The file holds 32 bytes, so asking for 16 is an error and not a shortened key.
  auto other_size = ReadOrCreateKeyFile(dir.Join("a.key"), 16);
  ASSERT_FALSE(other_size);
  EXPECT_EQ(other_size.error().message, "key file " + dir.Join("a.key") + ": not a key of 16 bytes");
}

TEST(PrivateFileTest, RacingFirstUsesAgreeOnOneContent) {
  test::TempDir dir;
  const std::string path = dir.Join("conf/race.key");
  // The slots are allocated before any thread starts, so each thread writes its own element and
  // nothing is moved.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen)
    threads.emplace_back([&path, &slot] { slot = ReadOrCreateKeyFile(path, 32).value_or(""); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, test::ReadFile(path));
  // A failed call leaves an empty slot, so the size check rules out eight equal but empty results.
  EXPECT_EQ(seen[0].size(), 32u);
}

}  // namespace
}  // namespace orv::paths
