/*
 * Trims, splits, compares and repairs byte strings that are meant to hold UTF-8 but may not.
 * RuneLen judges what a valid sequence is, and the functions that walk text step by its answer;
 * where it says 0, they either stop or take one byte as a bad one, so their loops cannot stall.
 * The white-space tests return a byte length rather than yes or no, which tells trimming and
 * Fields how much to cut. Case folding touches ASCII letters alone and uses no locale.
 */
#include "platform/core/strings.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace orv::str {

namespace {

// UTF-8 forms of the white-space code points above ASCII: U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
};
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

bool IsASCIISpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white-space code point at the start of s, 0 when there is none.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (IsASCIISpace(static_cast<unsigned char>(s[0]))) return 1;
  for (auto w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  if (s.starts_with(kIdeographicSpace)) return kIdeographicSpace.size();
  return 0;
}

// Length of the white-space code point at the end of s, 0 when there is none. A valid
// multi-byte form at the very end is one code point whatever precedes it.
size_t TrailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (IsASCIISpace(static_cast<unsigned char>(s.back()))) return 1;
  for (auto w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  if (s.ends_with(kIdeographicSpace)) return kIdeographicSpace.size();
  return 0;
}

}  // namespace

size_t RuneLen(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  // lo and hi bound the second byte only. After E0 it starts at A0 and after F0 at 90, which bars
  // overlong forms; after ED it ends at 9F, which bars surrogates; after F4 it ends at 8F, which
  // bars code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) { n = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else return 0;
  // A sequence cut off by the end of s counts as invalid, and the reads below stay inside s.
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

// The result points into the caller's bytes and must not outlive them.
std::string_view TrimView(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
    if (s.empty()) return out;
    // s starts with no white space here, so end comes out at least 1 and the outer loop advances.
    // Stepping by whole sequences keeps the space test from starting inside a character; an
    // invalid byte stays in its field.
    size_t end = 0;
    while (end < s.size() && LeadingSpace(s.substr(end)) == 0) end += std::max<size_t>(RuneLen(s.substr(end)), 1);
    out.emplace_back(s.substr(0, end));
    s.remove_prefix(end);
  }
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Empty pieces are kept: "a,,b" at "," gives "a", "" and "b". An empty s gives one empty piece,
// but none when sep is empty too.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // One element per UTF-8 sequence (an invalid byte stands alone).
    while (!s.empty()) {
      size_t n = RuneLen(s);
      if (n == 0) n = 1;
      out.emplace_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  while (!s.empty()) {
    // Texts are mostly ASCII: whole words of it are passed over eight bytes at a time.
    for (uint64_t word; s.size() >= 8; s.remove_prefix(8)) {
      std::memcpy(&word, s.data(), 8);
      // A set top bit marks a non-ASCII byte somewhere in the word. RuneLen below then passes one
      // sequence, perhaps just an ASCII byte ahead of it, before words are tried again.
      if (word & 0x8080808080808080ull) break;
    }
    if (s.empty()) break;
    size_t n = RuneLen(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  // Only a first guess: a lone bad byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  bool in_bad_run = false;
  while (!s.empty()) {
    size_t n = RuneLen(s);
    if (n == 0) {
      // A run of invalid bytes becomes one replacement character.
      if (!in_bad_run) out.append("\xEF\xBF\xBD");
      in_bad_run = true;
      s.remove_prefix(1);
      continue;
    }
    in_bad_run = false;
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

std::string ErrnoText(int errnum) {
  // Copied at once, since a later strerror call may overwrite the buffer it returns.
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace orv::str
