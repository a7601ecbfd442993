/*
 * Checks a file named by a held folder and a relative path, read so that neither links nor dot-dot
 * elements lead out of that folder. The helper opens the folder once and shares it among the files
 * built on it; reads and sizes then go through that open folder, not through its path.
 */
#include "platform/core/placed_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/test_support.h"

namespace orv::confined {
namespace {

namespace fs = std::filesystem;

// A failed open is recorded but does not stop the test, so the result can be null. The folder is
// shared because several files are built on the same one.
std::shared_ptr<const Folder> Held(const std::string& root) {
  auto folder = Folder::OpenServerFolder(root);
  EXPECT_TRUE(folder) << folder.error().message;
  return folder ? std::make_shared<const Folder>(std::move(*folder)) : nullptr;
}

TEST(PlacedFile, ReadsTheRegularFileBelowItsRootAndNothingALinkLeadsTo) {
  test::TempDir dir;
  dir.Write("root/a/f.txt", "inside");
  dir.Write("root/big.bin", std::string(11, 'x'));
  dir.Write("outside/f.txt", "outside");
  fs::create_directories(dir.Join("root/folder"));
  fs::create_directory_symlink(dir.Join("outside"), dir.Join("root/swapped"));
  fs::create_symlink(dir.Join("outside/f.txt"), dir.Join("root/link.txt"));
  const std::string root = dir.Join("root");
  const auto held = Held(root);

  struct Case {
    std::string rel;
    std::optional<std::string> bytes;  // nullopt when refused
    ErrorCode code = ErrorCode::kUnknown;
  };
  // The code tells the reasons apart: a link on the way or at the end is forbidden, a folder or a
  // climbing path is invalid. The last path would reach outside/f.txt, which exists, so its
  // refusal is not for a missing file.
  const std::vector<Case> cases = {
      {"a/f.txt", "inside"},
      {"missing.txt", std::nullopt, ErrorCode::kNotFound},
      {"swapped/f.txt", std::nullopt, ErrorCode::kForbidden},
      {"link.txt", std::nullopt, ErrorCode::kForbidden},
      {"folder", std::nullopt, ErrorCode::kInvalid},
      {"a/../../outside/f.txt", std::nullopt, ErrorCode::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const PlacedFile file{held, c.rel};
    auto read = file.Read();
    if (c.bytes) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *c.bytes);
      // No file has size -1, so a failed Size cannot pass as a match.
      EXPECT_EQ(file.Size().value_or(-1), static_cast<int64_t>(c.bytes->size()));
      continue;
    }
    ASSERT_FALSE(read) << *read;
    EXPECT_EQ(read.error().code, c.code) << read.error().message;
    EXPECT_FALSE(file.Size());
  }

  const PlacedFile big{held, "big.bin"};
  EXPECT_EQ(big.Name(), "big.bin");
  EXPECT_EQ(big.Path(), root + "/big.bin");
  EXPECT_EQ(PlacedFile({held, "a/f.txt"}).Name(), "f.txt");
  // The file has 11 bytes, so a cap of 11 passes and 10 is refused. The caller's words, when
  // given, replace the message with the path.
  EXPECT_TRUE(big.Read(11));
  auto over = big.Read(10, "too large for the chat");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "too large for the chat");
  EXPECT_EQ(over.error().code, ErrorCode::kInvalid);
  EXPECT_EQ(big.Read(10).error().message, root + "/big.bin: larger than 10 bytes");
  // A default file has no folder, and reading it is an ordinary error.
  EXPECT_EQ(PlacedFile{}.Read().error().code, ErrorCode::kNotFound);
}

// The file is read from the folder held at the check: a link put in the folder's place since
// then leads nowhere.
TEST(PlacedFile, ReadsFromTheHeldFolderWhateverNowStandsAtItsPath) {
  test::TempDir dir;
  dir.Write("root/f.txt", "checked");
  dir.Write("outside/f.txt", "elsewhere");
  const PlacedFile file{Held(dir.Join("root")), "f.txt"};
  // An open folder survives its rename. A read by path would now follow the link and give
  // "elsewhere", 9 bytes, instead of the 7 of "checked".
  fs::rename(dir.Join("root"), dir.Join("moved"));
  fs::create_directory_symlink(dir.Join("outside"), dir.Join("root"));
  EXPECT_EQ(file.Read().value_or(""), "checked");
  EXPECT_EQ(file.Size().value_or(-1), 7);
}

}  // namespace
}  // namespace orv::confined
