/*
 * Feeds small inputs to the two functions that make preview text and compares the results exactly.
 * MarkdownPlainText takes Markdown and gives one line of plain words, and AttachmentPreview takes
 * a file block and gives a label with the file's name. Each test is a table of inputs and wanted
 * outputs run by one loop.
 */
#include <gtest/gtest.h>

#include "modules/agent/session/list_preview.h"
#include "modules/agent/session/markdown.h"
#include "platform/json/json.h"

namespace orv::test {
namespace {

using agent::session::AttachmentPreview;
using agent::session::MarkdownPlainText;

TEST(MarkdownPlainText, DropsMarkupAndFoldsWhiteSpace) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Some pairs mark a border: three spaces before "###" still make a heading while four leave the
  // marks in place, and "1." goes as a list marker while "3.14" stays.
  const Case cases[] = {
      {"", ""},
      {"plain words", "plain words"},
      {"# Title\n\n- one\n- [two](http://x/y) | word", "Title one two word"},
      {"**bold** and _it_ and ~~gone~~ and `code`", "bold and it and gone and code"},
      {"![a cat](cat.png) sits", "a cat sits"},
      {"![](pic.png)", ""},
      {"see [the docs]() now", "see the docs now"},
      {"[](empty)", "[](empty)"},  // a link needs text
      {"```cpp\nint x;\n```", "int x;"},
      {"above\n---\nbelow\n* * *\nend", "above below end"},
      {"| a | b |\n|---|:---:|\n| 1 | 2 |", "a b 1 2"},
      {"   ### three spaces\n    #### four spaces", "three spaces #### four spaces"},
      {"#hash", "hash"},
      {"> quoted\n>> twice", "quoted twice"},
      {"1. first\n2) second\n+ third", "first second third"},
      {"3.14 is pi", "3.14 is pi"},
      {"a<br/>b <span class=\"x\">c</span>", "a b c"},
      {"line\r\nnext\rsame", "line nextsame"},  // a lone carriage return is a control character
      {"tab\there", "tab here"},
      {"bell\x07 and nul", "bell and nul"},
      {"c1 \xC2\x85 control, \xC2\xA0 no-break", "c1 control, \xC2\xA0 no-break"},
      {"\xE3\x80\x80 全角空格 \xE3\x80\x80", "全角空格"},
      {"snake_case_name", "snakecasename"},
      {"  \n\n  ", ""},
  };
  // The input is printed as JSON, so line breaks and control characters are readable in a failure.
  for (const auto& c : cases) EXPECT_EQ(MarkdownPlainText(c.in), c.want) << json::Dump(Json(c.in));
}

TEST(MarkdownPlainText, AttachmentLabels) {
  struct Case {
    Json block;
    const char* want;
  };
  // The kind is matched without regard to case, and a missing or non-string mime_type gives the
  // general file label. A name that is empty or no string leaves the label without a colon.
  const Case cases[] = {
      {{{"type", "file"}, {"mime_type", "image/png"}, {"name", " cat.png "}}, "图片：cat.png"},
      {{{"type", "file"}, {"mime_type", "IMAGE/JPEG"}}, "图片"},
      {{{"type", "file"}, {"mime_type", "video/mp4"}, {"name", "v.mp4"}}, "视频：v.mp4"},
      {{{"type", "file"}, {"mime_type", "audio/wav"}, {"name", ""}}, "音频"},
      {{{"type", "file"}, {"mime_type", "application/pdf"}, {"name", "a.pdf"}}, "文件：a.pdf"},
      {{{"type", "file"}, {"name", "notes"}}, "文件：notes"},
      {{{"type", "file"}, {"mime_type", 3}, {"name", 4}}, "文件"},
  };
  for (const auto& c : cases) EXPECT_EQ(AttachmentPreview(c.block), c.want) << json::Dump(c.block);
}

}  // namespace
}  // namespace orv::test
