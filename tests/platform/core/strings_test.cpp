/*
 * Checks text helpers that work on UTF-8 but accept bytes that are not: trimming, case, splitting
 * and joining, validation and repair, and the words for system errors. Invalid bytes pass through
 * trimming and field splitting unchanged; ToValidUTF8 is the call that replaces them.
 */
#include "platform/core/strings.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orv::str {
namespace {

struct TrimCase {
  std::string in;
  std::string want;
};

TEST(StringsTest, TrimLikeGo) {
  const TrimCase cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\rabc \t\n\v\f\r", "abc"},
      {"a b", "a b"},
      {"\xC2\x85" "x" "\xC2\xA0", "x"},                       // NEL, no-break space
      {"\xE3\x80\x80" "中文" "\xE3\x80\x80", "中文"},          // ideographic space
      {"\xE2\x80\x80\xE2\x80\x8A" "y" "\xE2\x80\xA8\xE2\x80\xA9", "y"},
      {"\xE1\x9A\x80" "z" "\xE2\x80\xAF\xE2\x81\x9F", "z"},
      {"\xEF\xBB\xBF[sys]", "\xEF\xBB\xBF[sys]"},             // a byte-order mark is no space
      {"\xE2\x80\x8B" "w", "\xE2\x80\x8B" "w"},               // zero-width space is no space
      {" \xFF ", "\xFF"},                                      // invalid bytes stay
      {"\xC2", "\xC2"},
  };
  for (const auto& c : cases) {
    // Both forms run over the same table, so they cannot drift apart on what counts as space.
    EXPECT_EQ(Trim(c.in), c.want) << "input: " << c.in;
    EXPECT_EQ(TrimView(c.in), c.want);
  }
}

TEST(StringsTest, CaseHelpers) {
  // Case changes for ASCII letters alone, so the Ä keeps its capital.
  EXPECT_EQ(ToLower("AbC-Ä"), "abc-Ä");
  EXPECT_TRUE(EqualFold("Installed", "INSTALLED"));
  EXPECT_FALSE(EqualFold("install", "installed"));
  EXPECT_TRUE(StartsWith("abc", "ab"));
  EXPECT_FALSE(StartsWith("abc", "bc"));
  EXPECT_TRUE(EndsWith("abc", "bc"));
  EXPECT_TRUE(EndsWith("abc", ""));
}

TEST(StringsTest, SplitAndJoin) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  // Empty input gives one empty part, not an empty list.
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Split("a--b", "--"), (std::vector<std::string>{"a", "b"}));
  // An empty separator splits by character, not byte: the three bytes of 中 stay together.
  EXPECT_EQ(Split("a中", ""), (std::vector<std::string>{"a", "中"}));
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ","), "");
  // Unlike Split, a run of spaces makes one break and the ends give no empty parts.
  EXPECT_EQ(Fields(" a\t\n b\u3000c\u00a0 "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Fields("中文 \xff x"), (std::vector<std::string>{"中文", "\xff", "x"}));
  EXPECT_TRUE(Fields(" \u2003 ").empty());
}

TEST(StringsTest, UTF8) {
  EXPECT_TRUE(IsValidUTF8("plain 中文 😀"));
  EXPECT_FALSE(IsValidUTF8("\xFF"));
  // These two bytes would decode to 0x2F, the slash, which must be written as one byte.
  EXPECT_FALSE(IsValidUTF8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(IsValidUTF8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(IsValidUTF8("\xE4\xB8"));          // cut short
  // A run of invalid bytes becomes a single U+FFFD. The literal is split because b is a hex digit
  // and would join the escape before it.
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ToValidUTF8("ok"), "ok");
  EXPECT_EQ(RuneLen(""), 0u);
  EXPECT_EQ(RuneLen("a"), 1u);
  EXPECT_EQ(RuneLen("中"), 3u);
  EXPECT_EQ(RuneLen("😀"), 4u);
  // A continuation byte cannot start a character, so the length is 0, as for empty text; a loop
  // that steps by this length must handle 0 or it never ends.
  EXPECT_EQ(RuneLen("\x80"), 0u);
}

TEST(StringsTest, ErrnoText) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
}

}  // namespace
}  // namespace orv::str
