// The nesting the export takes: the estimate it refuses deep HTML by, and the paragraph-style
// pass over a tree deeper than a small stack would hold if it were walked by recursion.
#include <gtest/gtest.h>
#include <gumbo.h>
#include <malloc.h>
#include <pthread.h>

#include <cstdlib>

#include "modules/agent/md2word/internal.h"

namespace orv::agent::md2word {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(HtmlNestingDepth, CountsWhatTheParserKeepsOpen) {
  std::string distinct;  // formatting the parser opens again after each paragraph, all different
  for (int i = 0; i < 600; ++i) distinct += "<p><b class=\"c" + std::to_string(i) + "\">x</p>";
  struct Case {
    std::string html;
    size_t depth;
  } cases[] = {
      {"<p>a</p><p>b</p>", 1},
      {"<div><div><span>x</span></div></div>", 3},
      {"<p>a<p>b<p>c", 1},
      {"<ul><li>a<li>b<li>c</ul>", 2},
      {"<br><img src=x><hr><input><svg><path/><circle/></svg>", 1},
      {"<div></span></div><div>x", 1},
      {"<td><b>x</td><td>y", 2},
      {Repeat("<p><b>x</p>", 600), 4},  // alike formatting: the parser keeps three
      {Repeat("<div>", 600), 513},      // counting stops past the bound
      {distinct, 513},
      {Repeat("<div>x</div>", 5000), 1},
      // Alike formatting written inside itself nests as deep as it is written.
      {Repeat("<b>", 1100) + "x", 513},
      {Repeat("<b>x", 1100), 513},
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlNestingDepth(c.html, 512), c.depth) << c.html.substr(0, 60);
}

// The elements gumbo makes by opening formatting again, counted in its tree.
size_t ReopenedByGumbo(const std::string& html) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  size_t reopened = 0;
  std::vector<const GumboNode*> stack = {out->root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    if (node->parse_flags & GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT) ++reopened;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) stack.push_back(static_cast<const GumboNode*>(children.data[i]));
  }
  gumbo_destroy_output(&options, out);
  return reopened;
}

std::string UnclosedDistinct(int n, std::string_view tag = "b") {
  std::string out;
  for (int i = 0; i < n; ++i) out += "<" + std::string(tag) + " class=\"c" + std::to_string(i) + "\">";
  return out;
}

// The elements the parser opens again are estimated from above and near what it makes: the
// unclosed formatting times the blocks after it, whatever the blocks and the way they close it.
TEST(EstimateHtmlParse, ReopenedFormattingFromAbove) {
  struct Case {
    std::string name, html;
    bool near = true;  // within four times what the parser makes
  } cases[] = {
      {"unclosed distinct, then paragraphs", "<p>" + UnclosedDistinct(50) + "</p>" + Repeat("<p>x</p>", 200)},
      {"unclosed alike in every paragraph", Repeat("<p><b>x</p>", 300)},
      {"unclosed in a division, then divisions", "<div>" + UnclosedDistinct(20, "i") + "</div>" + Repeat("<div>x</div>", 100)},
      {"reopened by a button", "<p>" + UnclosedDistinct(20) + "</p>" + Repeat("<div><button></div>", 100)},
      {"reopened by a line break end tag", "<p>" + UnclosedDistinct(20) + "</p>" + Repeat("<div></br></div>", 100)},
      {"closed behind a table", "<div>" + UnclosedDistinct(20) + "<table></b></table></div>" + Repeat("<p>x</p>", 100)},
      {"cells", "<p>" + UnclosedDistinct(20) + "</p><table>" + Repeat("<tr><td>x<b>y</b></td>", 50) + "</table>" +
                    Repeat("<p>x</p>", 50)},
      // A cell's end clears what the cell left unclosed, however the cell ends.
      {"unclosed in every cell", Repeat("<table><tr><td><b>x</td></tr></table><p>y</p>", 50)},
      {"unclosed in cells ended by the next", "<table><tr>" + Repeat("<td><b class=c>x<i>y", 300) + "</table>" +
                                                  Repeat("<p>x</p>", 50)},
      {"unclosed in cells of nested tables", Repeat("<table><tr><td><b>a<table><tr><td><i>b</td></tr></table>c</td></tr>"
                                                    "</table><p>y</p>", 40)},
      // Where the parser does not end the cell, the estimate does not either.
      {"cells outside a table", "<td>" + UnclosedDistinct(20) + "</td>" + Repeat("<p>x</p>", 50), false},
      {"a table begun right in a table", "<table><table></table>" + Repeat("<td>" + UnclosedDistinct(3) + "x</td>", 20) +
                                             Repeat("<p>x</p>", 50), false},
      {"an end tag the cell holds", "<table><tr><td><div><table><tr><td>" + UnclosedDistinct(20) + "</div></td>" +
                                        Repeat("<p>x</p>", 50), false},
      {"cells in a template", "<table><tr><td><template><td>" + UnclosedDistinct(20) + "</td></template>x" +
                                  Repeat("<p>x</p>", 50), false},
      {"cells in foreign content", "<table><tr><td><svg><td>" + UnclosedDistinct(20) + "</td></svg>x</td>" +
                                       Repeat("<p>x</p>", 50), false},
      {"a caption", "<table><caption>" + UnclosedDistinct(20) + "<td>x</td>" + Repeat("<p>x</p>", 50), false},
      {"foster parented text", "<p>" + UnclosedDistinct(20) + "</p><table>" + Repeat("x<tr>", 100) + "</table>"},
      {"misnested", Repeat("<b><i>x</b>y</i><p>z</p>", 200)},
      {"well formed", Repeat("<p>a <b>b</b> <a href=\"u\"><i>c</i></a></p><ul><li><strong>d</strong></li></ul>", 200)},
  };
  for (const auto& c : cases) {
    const size_t made = ReopenedByGumbo(c.html);
    const HtmlParseEstimate estimate = EstimateHtmlParse(c.html, SIZE_MAX, SIZE_MAX);
    EXPECT_GE(estimate.reopened, made) << c.name;
    if (c.near) {
      EXPECT_LE(estimate.reopened, 4 * made + 100) << c.name << ": " << made;
    }
  }
  EXPECT_EQ(EstimateHtmlParse("<p>a <b>b</b></p>", SIZE_MAX, SIZE_MAX).reopened, 0u) << "nothing reopened, nothing counted";
}

// What gumbo's parse takes from the allocator at its peak: each request as glibc's malloc
// hands it out (its usable size and the chunk's header).
size_t ParsedByGumbo(const std::string& html) {
  struct Count {
    size_t now = 0, peak = 0;
  } count;
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  options.userdata = &count;
  options.allocator = [](void* userdata, size_t size) -> void* {
    auto* c = static_cast<Count*>(userdata);
    void* p = std::malloc(size);
    c->now += malloc_usable_size(p) + 8;
    c->peak = std::max(c->peak, c->now);
    return p;
  };
  options.deallocator = [](void* userdata, void* p) {
    if (p) static_cast<Count*>(userdata)->now -= malloc_usable_size(p) + 8;
    std::free(p);
  };
  gumbo_destroy_output(&options, gumbo_parse_with_options(&options, html.data(), html.size()));
  return count.peak;
}

// The memory the parse will take, estimated before it runs, is at least what it takes, and
// within a few times of it, for each shape of markup.
TEST(EstimateHtmlParse, ParseMemoryFromAbove) {
  std::string attributes = "<p";
  for (int i = 0; i < 200; ++i) attributes += " a" + std::to_string(i) + "=v";
  struct Case {
    std::string name, html;
  } cases[] = {
      {"cells", "<table><tr>" + Repeat("<td>x", 20000) + "</table>"},
      {"rows", "<table>" + Repeat("<tr><td>x</td></tr>", 10000) + "</table>"},
      {"cells without rows", "<table>" + Repeat("</tr><td>x", 10000) + "</table>"},
      {"paragraphs", Repeat("<p>x</p>", 20000)},
      {"text", "<p>" + std::string(2 << 20, 'x') + "</p>"},
      {"pictures", Repeat("<img src=a alt=b>", 20000)},
      {"attributes", Repeat(attributes + ">x</p>", 200)},
      {"list items", Repeat("<ul><li>a<li>b</ul>", 5000)},
  };
  for (const auto& c : cases) {
    const size_t parsed = ParsedByGumbo(c.html);
    const size_t estimate = EstimateHtmlParse(c.html, SIZE_MAX, SIZE_MAX).parse_bytes;
    EXPECT_GE(estimate, parsed) << c.name;
    EXPECT_LE(estimate, 4 * parsed) << c.name << ": " << parsed;
  }
}

// Runs fn on a thread with a stack of the given size.
void OnSmallStack(size_t bytes, void (*fn)(void*), void* arg) {
  struct Call {
    void (*fn)(void*);
    void* arg;
  } call{fn, arg};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* c = static_cast<Call*>(p);
                  c->fn(c->arg);
                  return nullptr;
                },
                &call),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(InlineParagraphStyles, DeepTreeOnASmallStack) {
  // 4,000 levels written back on 512 KiB: a walk by recursion needs several times that.
  struct Run {
    std::string html, out;
  } run{Repeat("<div>", 4000) + "<p>x</p>", ""};
  OnSmallStack(512 * 1024, [](void* p) {
    auto* r = static_cast<Run*>(p);
    r->out = *InlineParagraphStyles(r->html, "c: 1");
  }, &run);
  EXPECT_NE(run.out.find("<p style=\"c: 1\">x</p>" + Repeat("</div>", 4000) + "</body></html>"), std::string::npos);
}

// Shapes that cost the parser or the office program far more than their size are refused before
// anything is parsed, each with its limit named; the same shapes within their bounds pass.
TEST(CheckHtmlParseCost, RefusesShapesBeyondTheirBounds) {
  auto tag_of = [](int attributes) {
    std::string tag = "<p";
    for (int i = 0; i < attributes; ++i) tag += " a" + std::to_string(i);
    return tag + ">x</p>";
  };
  auto nested_tables = [](int n) { return Repeat("<table><tr><td>", n) + "x" + Repeat("</td></tr></table>", n); };
  struct Case {
    std::string name, html, refused;  // refused: the 400's text, "" when it passes
  } cases[] = {
      {"256 attributes", tag_of(256), ""},
      {"257 attributes", tag_of(257), "HTML 元素的属性超过 256 个，无法导出"},
      {"60,000 attributes", tag_of(60000), "HTML 元素的属性超过 256 个，无法导出"},
      {"32 nested tables", nested_tables(32), ""},
      {"33 nested tables", nested_tables(33), "HTML 表格嵌套超过 32 层，无法导出"},
      {"170 nested tables", nested_tables(170), "HTML 表格嵌套超过 32 层，无法导出"},
      {"a million cells", "<table><tr>" + Repeat("<td>x", 1000000), "HTML 解析所需内存超过 256 MB 的上限，无法导出"},
      {"a hundred thousand cells", "<table><tr>" + Repeat("<td>x", 100000), ""},
      {"600 cells each with an unclosed b", "<table><tr>" + Repeat("<td><b>x</td>", 600) + "</tr></table>" +
                                                Repeat("<p>y</p>", 600), ""},
  };
  for (const auto& c : cases) {
    auto checked = CheckHtmlParseCost(c.html);
    EXPECT_EQ(checked ? "" : checked.error().message, c.refused) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().status, 400) << c.name;
    }
  }
}

// The template's paragraph style copied into every paragraph outside block containers is
// counted before the parse: 40,000 paragraphs (a footnote is two) are refused without one.
TEST(CheckHtmlParseCost, CountsTheParagraphStylesCopies) {
  const std::string style(120, 's');
  const std::string refused = "模板段落样式复制到每个段落后估计超过 4 MB 的上限，无法导出";
  struct Case {
    std::string name, html, refused;
  } cases[] = {
      {"40,000 paragraphs", Repeat("<p>x</p>", 40000), refused},
      {"40,000 paragraphs left open", Repeat("<p>x", 40000), refused},
      {"40,000 empty paragraphs from end tags", Repeat("</p>", 40000), refused},
      {"30,000 paragraphs", Repeat("<p>x</p>", 30000), ""},
      {"40,000 paragraphs in cells", "<table><tr>" + Repeat("<td><p>x</p></td>", 40000) + "</tr></table>", ""},
      {"40,000 paragraphs in quotes", Repeat("<blockquote><p>x</p></blockquote>", 40000), ""},
  };
  for (const auto& c : cases) {
    auto checked = CheckHtmlParseCost(c.html, {}, style);
    EXPECT_EQ(checked ? "" : checked.error().message, c.refused) << c.name;
  }
  EXPECT_TRUE(CheckHtmlParseCost(cases[0].html)) << "without a style nothing is copied";
}

}  // namespace
}  // namespace orv::agent::md2word
