// The nesting the export takes: the estimate it refuses deep HTML by, and the paragraph-style
// pass over a tree deeper than a small stack would hold if it were walked by recursion.
#include <gtest/gtest.h>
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
    r->out = InlineParagraphStyles(r->html, "c: 1");
  }, &run);
  EXPECT_NE(run.out.find("<p style=\"c: 1\">x</p>" + Repeat("</div>", 4000) + "</body></html>"), std::string::npos);
}

}  // namespace
}  // namespace orv::agent::md2word
