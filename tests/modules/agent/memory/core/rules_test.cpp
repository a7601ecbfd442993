// The text rules of the memory service: hashtags, attachment names and types.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "modules/agent/memory/core/memory.h"

namespace orv::test {
namespace {

namespace mem = agent::memory;

// Calls the service's text rules directly, with no server or database: which hashtags a text
// holds, which attachment names are accepted, and which type a file gets. Each test walks a table
// of inputs and exact results, most of them chosen at an edge such as a length limit, a letter
// case or a stray byte. The three rules are independent, and so are their tests.
TEST(MemoryTags, AreFoundOncePerLetterCaseInOrder) {
  const std::string forty(40, 'a');
  // Gives n marks that all name the same tag, which shows that the limit counts marks looked at,
  // not distinct tags. After kMaxTagMarks - 1 of them "#B" is the last mark read; after
  // kMaxTagMarks it is one too many.
  auto marks = [](size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += "#a ";
    return text;
  };
  // A mark inside a word starts a tag, and another mark ends it. Of forty letters the first 32 are
  // kept. Letters and digits of other scripts count, as do "_" and "-", while "!" ends a tag.
  struct Case {
    std::string text;
    std::vector<std::string> tags;
  } cases[] = {
      {"Plan #Work and #work, then #工作", {"Work", "工作"}},
      {"a#b ##x", {"b", "x"}},
      {"#" + forty + " done", {std::string(32, 'a')}},
      {"#Ünïcode #ünïcode #١٢٣ #snake_case-tag!", {"Ünïcode", "١٢٣", "snake_case-tag"}},
      {"# alone, #. and plain text", {}},
      {"#会议#会议 #Meeting", {"会议", "Meeting"}},
      {"#a\xff#b #c\x80", {"a", "b", "c"}},  // an invalid byte ends a tag
      {marks(mem::kMaxTagMarks - 1) + "#B", {"a", "B"}},
      {marks(mem::kMaxTagMarks) + "#B", {"a"}},  // a tag past the marks looked at
  };
  for (const auto& c : cases) EXPECT_EQ(mem::ExtractTags(c.text), c.tags) << c.text;
}

TEST(MemoryAttachmentNames, ExtensionAndValidation) {
  // The extension comes from the last path part alone, lower-cased, so the dot in "dir.d" does not
  // count. A Dockerfile has no dot and is treated as if its name were the extension.
  struct Case {
    std::string name;
    std::string extension;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"Report.PDF", ".pdf", ""},
      {" notes.MD ", ".md", ""},
      {".env", ".env", ""},
      {"Dockerfile", ".dockerfile", ""},
      {"sub/dockerFILE", ".dockerfile", ""},
      {"archive.tar.gz", ".gz", "暂不支持附件格式：archive.tar.gz"},
      {"Makefile", "", "暂不支持附件格式：Makefile"},
      {"x.doc", ".doc", "暂不支持附件格式：x.doc"},
      {"dir.d/readme", "", "暂不支持附件格式：readme"},
      {"  ", "", "附件名称无效"},
      {"a/.", ".", "附件名称无效"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mem::AttachmentExtension(c.name), c.extension) << c.name;
    // The size equals the limit, which is allowed, so only the name can cause a refusal.
    auto ok = mem::ValidateAttachmentFile(c.name, 10, 10);
    EXPECT_EQ(ok ? "" : ok.error().message, c.refusal) << c.name;
  }
  EXPECT_TRUE(mem::ValidateAttachmentFile("a.png", mem::kUploadSizeLimit, mem::kUploadSizeLimit));
  // One byte over is refused, and the message names the file without its folder.
  auto big = mem::ValidateAttachmentFile("dir/a.png", mem::kUploadSizeLimit + 1, mem::kUploadSizeLimit);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "附件 a.png 超过大小限制");
}

TEST(MemoryAttachmentTypes, TableFirstThenSniffedPrefixes) {
  // Known extensions take the table's type without parameters, whatever the bytes.
  EXPECT_EQ(mem::AttachmentMimeType("a.PNG", "plain text"), "image/png");
  EXPECT_EQ(mem::AttachmentMimeType("a.md", "\x89PNG\r\n\x1a\n"), "text/markdown");
  EXPECT_EQ(mem::AttachmentMimeType("a.py", ""), "application/octet-stream");

  // Extensions the table does not know: the first bytes decide.
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of heads holding zero bytes; the mp4 one would otherwise be
  // empty. Some literals are split because a hex escape takes all the hex digits after it, and
  // "\x18" would swallow the "f" of "ftyp". RIFF files are told apart by the name after the four
  // size bytes.
  struct Case {
    std::string_view head;
    std::string type;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n...."sv, "image/png"},
      {"GIF89a.."sv, "image/gif"},
      {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
      {"RIFF\x10\x00\x00\x00" "WEBPVP8 "sv, "image/webp"},
      {"RIFF\x10\x00\x00\x00" "WAVEfmt "sv, "audio/wave"},
      {"%PDF-1.7"sv, "application/pdf"},
      {"PK\x03\x04" "zip"sv, "application/zip"},
      {"ID3\x03"sv, "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"\x00\x00\x00\x18" "ftypmp42"sv, "video/mp4"},
      {"  <!DOCTYPE html><p>"sv, "text/html; charset=utf-8"},
      {"<html>"sv, "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>"sv, "text/xml; charset=utf-8"},
      {"\xEF\xBB\xBF" "hello"sv, "text/plain; charset=utf-8"},
      {"def main():\n    print('hi')\n"sv, "text/plain; charset=utf-8"},
      {"\x01\x02\x00" "binary"sv, "application/octet-stream"},
  };
  // The table does not know .py, so each result comes from the bytes.
  for (const auto& c : cases) EXPECT_EQ(mem::AttachmentMimeType("notes.py", c.head), c.type) << c.head;
}

}  // namespace
}  // namespace orv::test
