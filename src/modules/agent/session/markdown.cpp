#include "modules/agent/session/markdown.h"

#include <re2/re2.h>

#include "platform/core/strings.h"

namespace orv::agent::session {

namespace {

struct Rewrite {
  RE2 pattern;
  const char* replacement;
  // A text holding none of these characters cannot match; most previews skip most patterns.
  std::string_view needs_any;
};

// Compiled once, applied in this order.
struct MarkdownPatterns {
  Rewrite rules[10] = {
      {RE2(R"(!\[([^\]]*)\]\([^)]*\))", RE2::Quiet), R"(\1)", "!"},                    // images: their alternative text
      {RE2(R"(\[([^\]]+)\]\([^)]*\))", RE2::Quiet), R"(\1)", "["},                     // links: their text
      {RE2(R"((?m)^\s*```[^\n]*$)", RE2::Quiet), " ", "`"},                             // code fences
      {RE2(R"((?m)^\s*(?:[-*_]\s*){3,}$)", RE2::Quiet), " ", "-*_"},                     // horizontal rules
      {RE2(R"((?m)^\s*\|?(?:\s*:?-{3,}:?\s*\|)+\s*$)", RE2::Quiet), " ", "-"},           // table separator rows
      {RE2(R"((?m)^\s{0,3}#{1,6}\s*)", RE2::Quiet), "", "#"},                             // heading marks
      {RE2(R"((?m)^\s*>+\s*)", RE2::Quiet), "", ">"},                                     // quote marks
      {RE2(R"((?m)^\s*(?:[-+*]|\d+[.)])\s+)", RE2::Quiet), "", "-+*0123456789"},          // list markers
      {RE2(R"(<[^>]+>)", RE2::Quiet), " ", "<"},                                         // HTML tags
      {RE2(R"([*_~`]+)", RE2::Quiet), "", "*_~`"},                                       // emphasis and code marks
  };
  RE2 white_space{R"(\s+)", RE2::Quiet};
};

const MarkdownPatterns& Patterns() {
  static const MarkdownPatterns patterns;
  return patterns;
}

std::string DropCarriageReturnsBeforeLineFeeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// "|" and tabs become spaces; control characters (U+0000 to U+009F) other than the line feed
// are dropped. U+0080 to U+009F are the two-byte sequences C2 80 to C2 9F.
std::string CleanControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '|' || c == '\t') {
      out.push_back(' ');
    } else if (c == '\n' || (c >= 0x20 && c != 0x7f && c != 0xc2)) {
      out.push_back(text[i]);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      ++i;
    } else if (c == 0xc2) {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Whether folding white space changes anything: a run of two or more, or one that is not a space.
bool NeedsFolding(const std::string& text) {
  return text.find_first_of("\t\n\f\r") != std::string::npos || text.find("  ") != std::string::npos;
}

}  // namespace

std::string MarkdownPlainText(std::string_view text) {
  std::string s = DropCarriageReturnsBeforeLineFeeds(text);
  for (const auto& rule : Patterns().rules) {
    if (s.find_first_of(rule.needs_any) == std::string::npos) continue;
    RE2::GlobalReplace(&s, rule.pattern, rule.replacement);
  }
  s = CleanControls(s);
  if (NeedsFolding(s)) RE2::GlobalReplace(&s, Patterns().white_space, " ");
  return str::Trim(s);
}

}  // namespace orv::agent::session
