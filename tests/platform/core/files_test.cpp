/*
 * Checks reading a whole file under an optional size cap, and telling from two path strings
 * whether one lies in the other. Both tests run tables of cases; the read cases share one
 * temporary folder with a single file of six bytes.
 */
#include "platform/core/files.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace orv::files {
namespace {

TEST(ReadFileTest, ReadsBytesAndClassifiesFailures) {
  test::TempDir dir;
  // The length is given because the bytes hold a NUL: from the literal alone the string would end
  // after the a.
  const std::string bytes("a\0b\r\n\xff", 6);
  dir.Write("f.bin", bytes);
  EXPECT_EQ(ReadFile(dir.Join("f.bin")).value_or(""), bytes);
  // A cap equal to the size still passes: 6 bytes under a cap of 6 are read, under 5 they are
  // refused below.
  EXPECT_EQ(ReadFile(dir.Join("f.bin"), 6).value_or(""), bytes);

  struct Case {
    std::string path;
    size_t max_bytes;
    ErrorCode code;
    std::string message_start;
  };
  const Case cases[] = {
      {dir.Join("missing"), 0, ErrorCode::kNotFound, "open "},
      {dir.Join("f.bin/below"), 0, ErrorCode::kNotFound, "open "},  // a file where a folder should be
      {dir.path(), 0, ErrorCode::kIO, "read "},                     // a folder opens but does not read
      {dir.Join("f.bin"), 5, ErrorCode::kIO, dir.Join("f.bin") + ": larger than 5 bytes"},
  };
  for (const auto& c : cases) {
    auto got = ReadFile(c.path, c.max_bytes);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().code, c.code) << c.path;
    // Searching backwards from position 0 can match at the start alone, so this tests a prefix.
    EXPECT_EQ(got.error().message.rfind(c.message_start, 0), 0u) << got.error().message;
  }
}

TEST(IsWithinTest, ComparesWholeElements) {
  struct Case {
    std::string path, folder;
    bool want;
  };
  // A shared beginning is not enough: /a/bc starts with /a/b, but its second element is bc, not b.
  const Case cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},
      {"/x", "/", true},        {"conf", "conf", true},   {"conf/k", "conf", true}, {"config", "conf", false},
      {"", "conf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWithin(c.path, c.folder), c.want) << c.path << " in " << c.folder;
}

}  // namespace
}  // namespace orv::files
