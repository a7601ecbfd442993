/*
 * Checks two ways of escaping text for display, as a quoted string and as HTML, both of which keep
 * printable text beyond ASCII as it is.
 */
#include "platform/core/quote.h"

#include <gtest/gtest.h>

namespace orv::str {
namespace {

// The line separator U+2028 is escaped though it is valid UTF-8, while the no-break space stays.
TEST(StrQuote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"acp:codex", R"("acp:codex")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\t\r", R"("l1\nl2\t\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"中文 名", "\"中文 名\""},
      {"bad\xff", R"("bad\xff")"},
      {"\u2028\u00a0", "\"\\u2028\u00a0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(StrHtmlEscape, MarkupAndQuotesBecomeEntities) {
  EXPECT_EQ(HtmlEscape("<a href=\"x\">Tom & 'Jerry'</a> 中文"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt; 中文");
}

}  // namespace
}  // namespace orv::str
