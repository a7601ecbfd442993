#pragma once
// UTF-8 text cut by characters (a character is a byte that does not continue one).
#include <cstddef>
#include <string_view>

namespace orv::str {

// The first n characters of the text; the whole text when it has no more.
inline std::string_view FirstChars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool starts_one = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    if (starts_one && chars++ == n) return s.substr(0, i);
  }
  return s;
}

}  // namespace orv::str
