/*
 * Turns text into a quoted literal for messages, or into text that can stand in HTML. Quote walks
 * the input rune by rune: ASCII goes through the switch, while longer runes are decoded only to
 * decide whether they are shown as they are or escaped.
 */
#include "platform/core/quote.h"

#include <fmt/format.h>

#include "platform/core/strings.h"

namespace orv::str {

namespace {

// Expects a len of 2 to 4 from RuneLen and checks nothing itself. The bytes C3 A9 give (0x03 << 6)
// | 0x29 = 0xE9.
uint32_t DecodeRune(std::string_view s, size_t len) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  if (len == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (len == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

bool PrintableAbove127(uint32_t r) {
  if (r < 0xA0) return false;  // C1 controls
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Two hex digits for the remaining control characters: byte 0x01 becomes \x01.
          if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
          else out += static_cast<char>(c);
      }
      s.remove_prefix(1);
      continue;
    }
    size_t len = RuneLen(s);
    // No valid rune starts here: this one byte is escaped and the walk resumes at the next, so a
    // broken sequence costs no valid text after it.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      s.remove_prefix(1);
      continue;
    }
    uint32_t r = DecodeRune(s, len);
    if (PrintableAbove127(r)) out.append(s.substr(0, len));
    else if (r <= 0xFFFF) out += fmt::format("\\u{:04x}", r);
    else out += fmt::format("\\U{:08x}", r);
    s.remove_prefix(len);
  }
  out += '"';
  return out;
}

// Each input character is replaced once in a single pass, so the '&' of an entity just written is
// not escaped again. Both quote characters are covered, so the result also fits inside a quoted
// attribute.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace orv::str
