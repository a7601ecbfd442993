/*
 * Cuts a short excerpt around a search hit out of a message text. The text is decoded from UTF-8
 * to code points, its white space is collapsed, and the hit is sought in a lower-cased copy.
 * Positions and lengths therefore count code points, and a cut never splits a UTF-8 sequence.
 */
#include "modules/agent/session/browser_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>

namespace orv::agent::session {

namespace {

std::u32string Decode(std::string_view s) {
  std::u32string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(bytes, i, n, c);
    // U8_NEXT yields a negative value for malformed bytes; each becomes U+FFFD and decoding goes
    // on.
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

std::string Encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    uint8_t buf[4];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
    if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  return out;
}

bool IsSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::u32string CollapseSpaces(const std::u32string& text) {
  std::u32string out;
  bool pending_blank = false;
  for (char32_t c : text) {
    if (IsSpace(c)) {
      // A blank is written only before a later character, so leading and trailing white space
      // vanish: "  a \n b " becomes "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(U' ');
    pending_blank = false;
    out.push_back(c);
  }
  return out;
}

std::u32string Lower(std::u32string s) {
  // Maps one code point to one, so an index in the lowered copy is valid in the original.
  for (char32_t& c : s) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return s;
}

}  // namespace

std::string MessageSnippet(std::string_view text, std::string_view query, size_t max_chars) {
  std::u32string collapsed = CollapseSpaces(Decode(text));
  if (collapsed.empty()) return {};
  const size_t n = collapsed.size();
  size_t hit = Lower(collapsed).find(Lower(Decode(query)));
  if (hit == std::u32string::npos) {
    if (n <= max_chars) return Encode(collapsed);
    return Encode(std::u32string_view(collapsed).substr(0, max_chars)) + "...";
  }
  if (n <= max_chars) return Encode(collapsed);
  // About a third of the window precedes the hit: with max_chars 120 and a hit at 100, start is
  // 60.
  size_t start = hit > max_chars / 3 ? hit - max_chars / 3 : 0;
  // Near the end the window slides back to stay full: with n 130, start 60 becomes 10.
  if (start + max_chars > n) start = n - max_chars;
  size_t end = start + max_chars;
  std::string out = start > 0 ? "..." : "";
  out += Encode(std::u32string_view(collapsed).substr(start, max_chars));
  if (end < n) out += "...";
  return out;
}

}  // namespace orv::agent::session
