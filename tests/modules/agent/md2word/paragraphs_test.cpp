// Long paragraphs of the Word HTML cut into consecutive ones before the office program reads
// them: where the cuts fall, what is closed and opened again, and what is left as written.
#include <gtest/gtest.h>

#include <algorithm>

#include "modules/agent/md2word/internal.h"

namespace orv::agent::md2word {
namespace {

std::string Times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The text of an HTML fragment with its tags taken out.
std::string TextOf(std::string_view html) {
  std::string text;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') in_tag = true;
    if (!in_tag) text += c;
    if (c == '>') in_tag = false;
  }
  return text;
}

// The text of each <p> of html, in order.
std::vector<std::string> ParagraphTexts(std::string_view html) {
  std::vector<std::string> texts;
  for (size_t at = html.find("<p"); at != std::string_view::npos; at = html.find("<p", at + 1)) {
    const size_t open_end = html.find('>', at) + 1;
    texts.push_back(TextOf(html.substr(open_end, html.find("</p>", open_end) - open_end)));
  }
  return texts;
}

// The formula placeholders ("MD2WORDMATHINLINE" and four digits) that stand whole in text.
size_t WholePlaceholders(std::string_view text) {
  constexpr std::string_view kStem = "MD2WORDMATHINLINE";
  size_t n = 0;
  for (size_t at = text.find(kStem); at != std::string_view::npos; at = text.find(kStem, at + 1)) {
    const std::string_view digits = text.substr(at + kStem.size(), 4);
    n += digits.size() == 4 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return n;
}

constexpr std::string_view kWords = "aaaa bbbb cccc dddd eeee ffff gggg hhhh";  // 39 bytes
constexpr std::string_view kGoesOn = "<p style=\"margin-top:0;text-indent:0\">";
constexpr std::string_view kBegun = "<p style=\"margin-top:0;text-indent:0;\">";

TEST(CutLongParagraphs, CutsWhereTheTextAndItsFormattingStayWhole) {
  const std::string cjk = Times("中", 15);  // 45 bytes, no white space
  const std::string s = std::string(kGoesOn);
  const std::string begun = std::string(kBegun);
  struct Case {
    std::string name, html, want;
  } cases[] = {
      {"after the last white space before the bound", "<p class=\"x\">" + std::string(kWords) + "</p>",
       "<p class=\"x\">aaaa bbbb cccc dddd eeee ffff </p><p class=\"x\" style=\"margin-top:0;text-indent:0\">gggg hhhh</p>"},
      {"text without spaces between two characters", "<p>" + cjk + "</p>",
       "<p>" + Times("中", 10) + "</p>" + s + Times("中", 5) + "</p>"},
      {"formatting closed before the cut and opened again after",
       "<h2 id=\"t\"><b>aaaa bbbb <span style=\"color:red\">cccc dddd eeee ffff gggg</span> hhhh</b></h2>",
       "<h2 id=\"t\"><b>aaaa bbbb <span style=\"color:red\">cccc dddd eeee ffff </span></b></h2>"
       "<h2 id=\"t\" style=\"margin-top:0;text-indent:0\"><b><span style=\"color:red\">gggg</span> hhhh</b></h2>"},
      {"code block keeps its style", "<pre style=\"border:1px\">" + std::string(kWords) + "</pre>",
       "<pre style=\"border:1px\">aaaa bbbb cccc dddd eeee ffff </pre><pre style=\"border:1px; margin-top:0;text-indent:0\">"
       "gggg hhhh</pre>"},
      {"a cell goes on in a paragraph of its own, never a new cell",
       "<table><tr><td>" + std::string(kWords) + "</td><td>x</td></tr></table>",
       "<table><tr><td>aaaa bbbb cccc dddd eeee ffff " + begun + "gggg hhhh</p></td><td>x</td></tr></table>"},
      {"a quote's begun paragraph ends where a block begins, formatting carried around it",
       "<div class=\"q\"><i>" + std::string(kWords) + "<p>next</p></i></div>",
       "<div class=\"q\"><i>aaaa bbbb cccc dddd eeee ffff </i>" + begun + "<i>gggg hhhh</i></p><i><p>next</p></i></div>"},
      {"text outside any block", std::string(kWords), "aaaa bbbb cccc dddd eeee ffff " + begun + "gggg hhhh</p>"},
      {"a formula placeholder stays whole", "<p>" + Times("中", 7) + "MD2WORDMATHINLINE0001中中</p>",
       "<p>" + Times("中", 7) + "</p>" + s + "MD2WORDMATHINLINE0001中中</p>"},
      {"a character reference stays whole", "<p>" + Times("中", 10) + "&amp;中中</p>",
       "<p>" + Times("中", 10) + "</p>" + s + "&amp;中中</p>"},
      {"a cut right at a tag when the text before filled the paragraph",
       "<p>" + std::string(30, 'x') + "<b>" + Times("中", 4) + "</b></p>",
       "<p>" + std::string(30, 'x') + "<b></b></p>" + s + "<b>" + Times("中", 4) + "</b></p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutLongParagraphs(c.html, 32), c.want) << c.name;
}

TEST(CutLongParagraphs, WhatFitsIsLeftByteForByte) {
  const std::string full = "<p>" + std::string(20, 'a') + "<b>" + std::string(12, 'b') + "</b></p>";  // 32 bytes of text
  const std::string kept[] = {
      full,
      "<p class='a'  id=x>Short &amp; <b>bold</b><br>next<BR/>line</p>\n<!-- c --><pre>code\n  x</pre>"
      "<table border=\"1\"><tr><td>cell</td></tr></table><div><p>" + std::string(30, 'q') + "</p>" + std::string(30, 'r') +
          "</div>",
      "<style>p { margin: 0 } " + std::string(100, 's') + "</style><svg><text>" + std::string(100, 't') + "</text></svg>",
      // Tags too long to write again at every cut: the paragraph stays whole.
      "<p><span style=\"" + std::string(5000, 'c') + "\">" + Times(kWords, 10) + "</span></p>",
      "", "just text", "<p>unclosed <b>bold</p></div></b> &amp &#x4e2d; a < b",
  };
  for (const auto& html : kept) EXPECT_EQ(CutLongParagraphs(html, 32), html);
  // A placeholder longer than the bound leaves no place to cut before it.
  EXPECT_EQ(CutLongParagraphs("<p>MD2WORDMATHINLINE0001</p>", 16), "<p>MD2WORDMATHINLINE0001</p>");
}

// Text kept whole under tags too long to write again, or under 2000 nested inline elements,
// leaves the paragraph over the bound: the text after those tags close begins a new paragraph.
TEST(CutLongParagraphs, TextAfterAnUncutRunBeginsANewParagraph) {
  const std::string long_span = "<span style=\"" + std::string(5000, 'c') + "\">";
  const std::string deep = Times("<b>", 2000), deep_end = Times("</b>", 2000);
  struct Case {
    std::string name, html, want;
  } cases[] = {
      {"after a long-styled span", "<p>" + long_span + Times(kWords, 2) + "</span>tail</p>",
       "<p>" + long_span + Times(kWords, 2) + "</span></p>" + std::string(kGoesOn) + "tail</p>"},
      {"after inline elements 2000 deep", "<p>" + deep + Times(kWords, 2) + deep_end + "tail</p>",
       "<p>" + deep + Times(kWords, 2) + deep_end + "</p>" + std::string(kGoesOn) + "tail</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutLongParagraphs(c.html, 32), c.want) << c.name;
}

// A paragraph of many formatting runs is cut before the run past the bound, whatever its text;
// every paragraph and cut counts as a block.
TEST(CutLongParagraphs, ManyRunsAreCutAndEveryBlockCounted) {
  std::string runs;
  for (size_t i = 0; i < 2 * kMaxParagraphRuns + 10; ++i) runs += "<i>" + std::to_string(i % 10) + "</i>";
  size_t blocks = 0;
  const std::string cut = CutLongParagraphs("<p><b>" + runs + "</b></p><p>z</p>", kMaxParagraphTextBytes, kMaxParagraphRuns,
                                            {}, &blocks);
  const auto paragraphs = ParagraphTexts(cut);
  ASSERT_EQ(paragraphs.size(), 4u) << cut;
  EXPECT_EQ(TextOf(cut), TextOf("<p><b>" + runs + "</b></p><p>z</p>"));
  EXPECT_EQ(paragraphs[0].size(), kMaxParagraphRuns - 1) << "the <b> holding them is a run too";
  EXPECT_EQ(paragraphs[3], "z");
  EXPECT_EQ(blocks, 4u);
  EXPECT_EQ(cut.find("<p style=\"margin-top:0;text-indent:0\"><b><i>"), cut.find("</b></p>") + 8) << cut;

  size_t table_blocks = 0;
  (void)CutLongParagraphs("<table><tr><td>a</td><td>b</td></tr></table>", 32, kMaxParagraphRuns, {},
                          &table_blocks);
  EXPECT_EQ(table_blocks, 4u) << "the table, its row and two cells";
}

// Elements not known as blocks (custom ones, SVG, buttons, selects) stand inside the paragraph:
// they neither end its text so far nor count as blocks, so a paragraph that holds them is still
// cut; what an opaque element holds stays whole.
TEST(CutLongParagraphs, UnknownAndOpaqueElementsStandInsideTheParagraph) {
  const std::string words(kWords);
  const std::string s(kGoesOn);
  struct Case {
    std::string name, html, want;
    size_t blocks;
  } cases[] = {
      {"a custom element between words", "<p>aaaa bbbb <x-a></x-a>cccc dddd eeee ffff gggg hhhh</p>",
       "<p>aaaa bbbb <x-a></x-a>cccc dddd eeee ffff </p>" + s + "gggg hhhh</p>", 2},
      {"text inside a custom element is cut like formatting", "<p><x-a>" + words + "</x-a></p>",
       "<p><x-a>aaaa bbbb cccc dddd eeee ffff </x-a></p>" + s + "<x-a>gggg hhhh</x-a></p>", 2},
      {"an SVG left whole, the text around it counted", "<p>aaaa bbbb <svg><text>t</text></svg>cccc dddd eeee ffff gggg</p>",
       "<p>aaaa bbbb <svg><text>t</text></svg>cccc dddd eeee ffff </p>" + s + "gggg</p>", 2},
      {"a button and a select", "<p>aaaa <button>b</button>bbbb cccc <select><option>o</option></select>dddd eeee ffff gggg</p>",
       "<p>aaaa <button>b</button>bbbb cccc <select><option>o</option></select>dddd eeee ffff </p>" + s + "gggg</p>", 2},
  };
  for (const auto& c : cases) {
    size_t blocks = 0;
    EXPECT_EQ(CutLongParagraphs(c.html, 32, kMaxParagraphRuns, {}, &blocks), c.want) << c.name;
    EXPECT_EQ(blocks, c.blocks) << c.name;
  }

  // 100 KB in one paragraph with a custom element every 8 KB: cut as the plain text is.
  std::string text, marked;
  for (int i = 0; i < 2600; ++i) {
    text += words + " ";
    marked += words + " " + (i % 200 == 0 ? "<x-a></x-a>" : "");
  }
  const auto plain = ParagraphTexts(CutLongParagraphs("<p>" + text + "</p>", kMaxParagraphTextBytes));
  const auto with_elements = ParagraphTexts(CutLongParagraphs("<p>" + marked + "</p>", kMaxParagraphTextBytes));
  EXPECT_GT(plain.size(), 4u);
  EXPECT_EQ(with_elements.size(), plain.size());
}

// At the real bound, long answers of words, of Chinese text with formulas, and in a table
// come out as paragraphs within the bound, their text whole and in order.
TEST(CutLongParagraphs, LongAnswersComeOutInParagraphsWithinTheBound) {
  std::string words, cjk;
  for (int i = 0; i < 40000; ++i) words += "word" + std::to_string(i) + (i % 7 == 0 ? " <b>bold</b> " : " ");
  for (int i = 0; i < 20000; ++i) cjk += i % 50 == 0 ? "MD2WORDMATHINLINE" + std::to_string(1000 + i / 50) : "中文";
  const std::string inputs[] = {"<p style=\"margin:8pt 0;\">" + words + "</p>", "<p>" + cjk + "</p>",
                                "<table><tr><td>" + words + "</td></tr></table>"};
  for (const auto& html : inputs) {
    const std::string cut = CutLongParagraphs(html);
    EXPECT_EQ(TextOf(cut), TextOf(html));
    const auto paragraphs = ParagraphTexts(cut);
    EXPECT_GE(paragraphs.size(), TextOf(html).size() / kMaxParagraphTextBytes);
    size_t placeholders = 0;
    for (const auto& text : paragraphs) {
      EXPECT_LE(text.size(), kMaxParagraphTextBytes);
      placeholders += WholePlaceholders(text);
    }
    EXPECT_EQ(placeholders, WholePlaceholders(TextOf(html)));
  }
}

}  // namespace
}  // namespace orv::agent::md2word
