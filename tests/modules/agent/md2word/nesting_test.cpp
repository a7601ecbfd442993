// The nesting the export takes: the estimate it refuses deep HTML by, and the paragraph-style
// pass over a tree deeper than a small stack would hold if it were walked by recursion.
#include <gtest/gtest.h>
#include <gumbo.h>
#include <pthread.h>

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
      // What a cell leaves unclosed is counted on (the end of a cell clears it only inside a table).
      {"unclosed in every cell", Repeat("<table><tr><td><b>x</td></tr></table><p>y</p>", 50), false},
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
  EXPECT_EQ(EstimateHtmlParse(cases[10].html, SIZE_MAX, SIZE_MAX).reopened, 0u) << "nothing reopened, nothing counted";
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

}  // namespace
}  // namespace orv::agent::md2word
