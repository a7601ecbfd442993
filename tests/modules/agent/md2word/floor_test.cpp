// What an answer's Markdown surely becomes, read before it is converted: never more blocks or
// bytes than the document the conversion makes of it (pandoc's or the built-in one), so that no
// export the conversion would accept is refused early; and nothing counted where the Markdown
// may hide or change what follows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/agent/md2word/internal.h"
#include "modules/agent/md2word/templates.h"
#include "platform/process/process.h"

namespace orv::agent::md2word {
namespace {

// Runs one shared table of Markdown samples through MarkdownFloorOf and checks the block and byte
// counts it gives against those of the Word document built from the same sample. The HTML for that
// document comes from the built-in converter in one test and from pandoc in another, and the
// fixture's ExpectBelow makes the comparison for both. Two further tests stand apart from the
// table: one pins the exact count for plain paragraphs, the other lists inputs for which no floor
// may be given. The tests share only constant samples, so they can run in any order.
std::string Copies(const std::string& block, int n) {
  std::string out;
  // The blank line ends each copy as a block of its own, also the last one, so text appended by
  // the caller starts a new block. Two copies of "words" give "words\n\nwords\n\n". Inside an open
  // fence the same blank lines are only part of the code, which the fence samples make use of.
  for (int i = 0; i < n; ++i) out += block + "\n\n";
  return out;
}

// Joins the pieces with nothing between them, unlike Copies, so a piece without a line end stays
// on one line: "x y " taken 500 times is a single run of 2000 bytes.
std::string Repeated(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Every shape of Markdown an answer may take, each where it could make less than it seems.
const std::vector<std::pair<std::string, std::string>>& Shapes() {
  // The first string of a pair is only the label shown on failure, the second is the input. An
  // input belongs here only if MarkdownFloorOf gives a floor for it, since ExpectBelow fails
  // without one; inputs it declines go in the last test's list. The long samples give wrongly
  // counted text room to show: three copies of a 3000-letter address carry over 9000 bytes. When
  // adding bytes as \x escapes, mind that such an escape swallows every hex digit after it, so
  // text starting with a to f or a digit needs a separate literal.
  static const std::vector<std::pair<std::string, std::string>> shapes = {
      {"paragraphs", Copies("Plain words in a paragraph of their own.", 40)},
      {"CJK paragraphs", Copies("中文段落，没有别的标记。", 40)},
      {"paragraphs of several lines", Copies("First line of it\nsecond line\nthird line", 20)},
      {"emphasis and strikeout", Copies("Some *emphasis*, __strong__ and ~~struck~~ words", 20)},
      {"links and pictures", Copies("See [the link text](http://example.com/a_long/path \"title\") and ![alt text](p.png)", 20)},
      {"reference links", Copies("A [text][ref] here\n\n[ref]: http://example.com/very/long/address/indeed", 20)},
      {"bare addresses", Copies("Visit www.example.com or http://example.com/x now", 20)},
      {"entities and emoji", Copies("Caf&eacute; &#x4e2d;&#20013; :smile: :thumbsup: done", 20)},
      {"escapes", Copies("Escaped \\*stars\\* and \\$dollars\\$ and \\[brackets\\] here", 20)},
      {"code spans", Copies("Use `some code here` and ``more `code` here``", 20)},
      {"formulas", Copies("Inline $x^2 + y^2$ and $$\\frac{a}{b}$$ and $5 and $x$ text", 20)},
      {"display formulas", Copies("$$\na + b\n$$", 20)},
      // What is dropped or replaced at length: a formula, an address, a picture.
      {"a long formula", Copies("Before $" + std::string(400, 'a') + "$ after", 10)},
      {"a long address", Copies("See [x](http://example.com/" + std::string(400, 'a') + ") after", 10)},
      {"a long picture", Copies("See ![" + std::string(400, 'a') + "](p.png) after", 10)},
      {"footnotes", Copies("A note[^n] here.\n\n[^n]: The note's text.", 20)},
      {"headings", Copies("# Heading\n\nSetext heading\n==============\n\nAnother\n---", 10)},
      {"lists", Copies("- one item\n- two item\n\n1. first\n2. second\n\n3) third", 10)},
      {"task lists", Copies("- [ ] open task\n- [x] done task", 20)},
      {"loose list", Copies("- one\n\n  continued paragraph\n\n- two", 10)},
      {"quotes", Copies("> quoted words\n> more words", 20)},
      {"tables", Copies("a | b\n--|--\n1 | 2\nthree | four", 10)},
      {"one line with a pipe", Copies("left | right", 20)},
      {"fenced code", "```\n" + Copies("code that looks like a paragraph", 30) + "```\n\nafter\n"},
      {"tilde fence", "~~~\n" + Copies("code that looks like a paragraph", 30) + "~~~\n\nafter\n"},
      {"fence without end", "after\n\n```\n" + Copies("never closed", 30)},
      {"a longer fence", "````\ncode\n\n````\n\nafter\n"},
      {"indented code", Copies("    indented code line", 20) + "text"},
      {"hard breaks", Copies("line with a hard break  \nnext line\\\nlast", 20)},
      {"numbers", Copies("2024 年的数字 100 and 3.5 too", 20)},
      {"thematic breaks", Copies("---\n\nwords after a rule", 20)},
      {"windows line ends", "first paragraph\r\n\r\nsecond paragraph\r\n\r\nthird\r\n"},
      {"a long definition after a heading", Copies("Word\n# H\n[a]: http://example.com/" + std::string(3000, 'a'), 3)},
      {"a long unused note after a heading", Copies("Word\n# H\n[^a]: " + Repeated("note words ", 300), 3)},
      {"a row of more cells than the header", Copies("a | b\n--|--\n1 | 2 | " + Repeated("extra words ", 300), 3)},
      {"a piped row of more cells than the header", Copies("| a | b |\n|---|---|\n| 1 | 2 | " + Repeated("extra words ", 300) + " |", 3)},
      {"a long unused note after a rule", Copies("Word\n***\n[^a]: " + Repeated("note words ", 300), 3)},
      {"a picture that begins a line", Copies("Word\n![a](p.png) " + Repeated("lost words ", 300), 3)},
      {"an indented picture that begins a line", Copies("Word\n  ![a](p.png) " + Repeated("lost words ", 300), 3)},
      {"a picture in a heading", Copies("Word\n# ![a](p.png) " + Repeated("lost words ", 300), 3)},
      {"a picture in an item", Copies("Word\n- ![a](p.png) " + Repeated("lost words ", 300), 3)},
      {"formulas in escaped brackets", Copies("Word \\[" + Repeated("x y ", 500) + "\\] after", 3)},
      {"formulas in escaped parentheses", Copies("Word \\(" + Repeated("x y ", 500) + "\\) after", 3)},
      {"a display formula in escaped brackets", Copies("\\[\n" + Repeated("x y ", 500) + "\n\\]", 3)},
      {"a formula environment", Copies("Word\n\\begin{equation}\n" + Repeated("x y ", 500) + "\n\\end{equation}", 3)},
      {"a byte order mark", "\xEF\xBB\xBFwords after a mark\n\nmore words\n"},
      {"lines of ideographic spaces only", Copies("\xE3\x80\x80\xE3\x80\x80", 30)},
      {"ideographic indents", Copies("\xE3\x80\x80words", 30)},
      {"definitions after a heading", Copies("Word\n# Heading\n[ref]: http://example.com/aaaaaaaaaaaaaaa", 20)},
      {"definitions after a rule", Copies("Word\n***\n[ref]: http://example.com/aaaaaaaaaaaaaaa", 20)},
      {"a note after a heading", Copies("Word\n# Heading\n[^n]: note text here", 20)},
      {"a note under a paragraph", Copies("Word here\n[^n]: note text here", 20)},
      {"nested lists", Copies("- a\n  - b\n    - c\n\n1. x\n   1. y", 10)},
      {"nested quotes", Copies("> a\n> > b words\n\nlazy\n> c", 10)},
      {"tabs", Copies("word\tword\t\tword", 20)},
      {"zero-width, combining and emoji characters", Copies("a\xE2\x80\x8B b\xCC\x81 c \xF0\x9F\x98\x80 d", 20)},
      {"long lines", Copies(std::string(5000, 'a'), 3)},
      {"old line ends", "one\r\rtwo\r\rthree\r"},
      {"a fence closed off the margin", "```\n" + Copies("code", 5) + "   ```\n\nafter\n\n" + Copies("tail words", 5)},
      {"a fence closed with spaces after", "```\n" + Copies("code", 5) + "```   \n\nafter\n"},
      {"backslashes before spaces", Copies("a \\ b \\\\ c", 20)},
      {"entities of spaces", Copies("a &nbsp; b &#32; c &#x20; d", 20)},
      {"emoji codes of digits", Copies(":+1: done 1 :100: 2", 20)},
      {"mail addresses", Copies("mail foo@example.com now", 20)},
      {"underscores in words", Copies("snake_case_word __init__ a_b", 20)},
      {"spaces between CJK characters", Copies("中 文 字", 20)},
      {"lists numbered with parentheses", Copies("1) one\n2) two", 20)},
      {"a letter and a parenthesis", Copies("a) one", 20)},
      {"a table without rows", Copies("a | b\n---|---", 20)},
      {"a table of one column", Copies("| a |\n| --- |\n| b |", 20)},
      {"an escaped pipe in a table", Copies("a \\| b | c\n--|--\n1 | 2", 10)},
      {"dollars after numbers", Copies("costs 5$ and 6$ each", 20)},
      {"ideographic spaces at the end", Copies("words" + Repeated("\xE3\x80\x80", 200), 5)},
      {"an underline after a list", Copies("- item\nWord\n===", 10)},
      {"closed headings", Copies("Title ##\n\n## Title ##", 10)},
      {"a tilde fence with a code span", "~~~ `x`\n" + Copies("code", 5) + "~~~\n\n" + Copies("words", 5)},
  };
  return shapes;
}

class MarkdownFloorTest : public ::testing::Test {
 protected:
  // The document the export makes of html, with the template's style.
  WordDocument Built(const std::string& html, const std::string& markdown) {
    auto doc = BuildWordCompatibleHTML(html, css_, "t", markdown, {});
    // The message is evaluated only when the check fails, so error() is not called on a result
    // that holds a document.
    EXPECT_TRUE(doc) << doc.error().message;
    // A function that returns a value cannot use ASSERT_TRUE, so a failed build is recorded above
    // and an empty document is handed back. Comparisons that fail after that follow from the build
    // error and say nothing about the floor.
    return doc ? *doc : WordDocument{};
  }
  // Returns void so that ASSERT_TRUE can be used in it. That assertion leaves only this function,
  // so the caller's loop still goes on to the next shape.
  void ExpectBelow(const std::string& converter, const std::string& name, const std::string& markdown,
                   const std::string& html) {
    // The paragraph style counted by the floor must come from the same CSS as the document in
    // Built. With a longer style here, the floor would count bytes per paragraph that the document
    // does not hold.
    const auto floor = MarkdownFloorOf(markdown, BuildBodyParagraphInlineStyle(css_));
    // Without this check a floor that declined every input would seem to keep the bound, and the
    // lines below would read a value that is not there.
    ASSERT_TRUE(floor) << name;
    const WordDocument doc = Built(html, markdown);
    // A lower count is allowed, because the floor may leave out whatever it is unsure of; only a
    // higher one breaks the rule.
    EXPECT_LE(floor->blocks, doc.blocks) << converter << ", " << name;
    EXPECT_LE(floor->bytes, doc.content_bytes) << converter << ", " << name;
  }

  // A fresh fixture is made for each test, so the CSS is loaded once per test and then used for
  // all its shapes.
  const std::string css_ = BuiltinTemplateCSS();
};

TEST_F(MarkdownFloorTest, NeverAboveWhatTheBuiltInConverterMakes) {
  for (const auto& [name, markdown] : Shapes()) ExpectBelow("built-in", name, markdown, SimpleMarkdownToHTML(markdown));
}

TEST_F(MarkdownFloorTest, NeverAboveWhatPandocMakes) {
  // Skipping ends the test here and is reported as a skip, so a run on a machine without pandoc
  // shows nothing about the bound against it.
  if (!process::LookPath("pandoc")) GTEST_SKIP() << "pandoc is not installed";
  OfficeTools tools;
  for (const auto& [name, markdown] : Shapes()) {
    auto html = RenderMarkdownToHTML(markdown, tools);
    // Unlike the assertion inside ExpectBelow, this one stands in the test body: the first shape
    // that fails to render ends the loop, and the shapes after it go unchecked.
    ASSERT_TRUE(html) << name << ": " << html.error().message;
    ExpectBelow("pandoc", name, markdown, *html);
  }
}

// Plain paragraphs are counted as the document counts them: the floor is close, not only low.
TEST_F(MarkdownFloorTest, PlainParagraphsAreCountedWhole) {
  // A short fixed style replaces the template's, so that the expected bytes can be worked out by
  // hand.
  const auto floor = MarkdownFloorOf(Copies("word word word", 100), "color: red");
  ASSERT_TRUE(floor);
  EXPECT_EQ(floor->blocks, 100u);
  // Per paragraph: 14 bytes for "word word word", 7 for the <p> and </p> tags, and 19 for the
  // style attribute with its leading space. That makes 40, and 4000 for the hundred paragraphs.
  // The blank lines between them add nothing.
  EXPECT_EQ(floor->bytes, 100u * (14 + 7 + std::string(" style=\"color: red\"").size()));
}

TEST_F(MarkdownFloorTest, WhatMayHideTheBlocksAfterItLeavesTheCountToTheConversion) {
  // Each input leaves open which later lines are paragraphs. Take the last one: a converter that
  // trims the no-break space sees the fence closed there, so the five "words" are paragraphs and
  // the next fence opens a new code block. One that does not trim it keeps the first fence open
  // over those words, and the "words in code" become the paragraphs.
  const std::vector<std::pair<std::string, std::string>> unknown = {
      {"raw HTML", "<div>\n\n" + Copies("words", 5) + "</div>\n"},
      {"a comment", "<!--\n\n" + Copies("words", 5) + "-->\n"},
      {"an autolink", "see <http://example.com>\n"},
      {"a fence away from the margin", "  ```\n" + Copies("words", 5)},
      {"a fence inside a fence that does not close it", "````\n```\n" + Copies("words", 5) + "````\n"},
      {"a fence in a list", Copies("- item\n\n  ```\n  code\n  ```", 5)},
      {"a metadata block", "---\ntitle: x\n---\n\n" + Copies("words", 5)},
      // The built-in converter trims all white space off a line; pandoc only spaces and tabs.
      {"a fence behind a no-break space", "\xC2\xA0```\n\n" + Copies("words in code", 5) + "```\n"},
      {"a fence behind an ideographic space", "\xE3\x80\x80```\n\n" + Copies("words in code", 5) + "```\n"},
      {"a fence closed behind a no-break space", "```\ncode\n\xC2\xA0```\n" + Copies("words", 5) + "```\n\n" + Copies("words in code", 5)},
  };
  // A false result means that no floor is given, which differs from a floor of zero. EXPECT_FALSE
  // lets the loop go on, so one run names every input that wrongly got a floor.
  for (const auto& [name, markdown] : unknown) EXPECT_FALSE(MarkdownFloorOf(markdown, "")) << name;
}

}  // namespace
}  // namespace orv::agent::md2word
