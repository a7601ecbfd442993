/*
 * Runs RE2 patterns over a text and builds edited copies of it. FindAll steps FindFirst through
 * the text, and ReplaceAll stitches the stretches between those matches together with the
 * replacements. Matches hold views into the searched text, so that text must outlive them.
 */
#include "modules/agent/md2word/regex_util.h"

namespace orv::agent::md2word {

bool FindFirst(std::string_view text, const re2::RE2& re, Match& out, size_t from) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  re2::StringPiece input(text.data(), text.size());
  // On a miss, or with from past the end, out keeps its old contents.
  if (from > text.size() || !re.Match(input, from, text.size(), re2::RE2::UNANCHORED, groups.data(), n)) return false;
  out.groups.clear();
  for (const auto& g : groups) out.groups.emplace_back(g.data() ? std::string_view(g.data(), g.size()) : std::string_view());
  // Counted from the start of text, not from the search position; FindAll and ReplaceAll rely on
  // that.
  out.begin = static_cast<size_t>(groups[0].data() - text.data());
  return true;
}

std::vector<Match> FindAll(std::string_view text, const re2::RE2& re) {
  std::vector<Match> all;
  size_t pos = 0;
  Match m;
  while (pos <= text.size() && FindFirst(text, re, m, pos)) {
    all.push_back(m);
    // Without the extra step an empty match would be found again forever. With x* on "a", matches
    // come at 0 and 1, then pos 2 ends the loop.
    pos = m.groups[0].empty() ? m.end() + 1 : m.end();
  }
  return all;
}

std::string ReplaceAll(std::string_view text, const re2::RE2& re, const std::function<std::string(const Match&)>& fn) {
  std::string out;
  size_t copied = 0;
  for (const Match& m : FindAll(text, re)) {
    out.append(text.substr(copied, m.begin - copied));
    out += fn(m);
    copied = m.end();
  }
  out.append(text.substr(copied));
  return out;
}

std::string ReplaceAllLiteral(std::string_view text, const re2::RE2& re, std::string_view with) {
  // The text goes in verbatim, so a backslash and digit in it is no group reference.
  return ReplaceAll(text, re, [&](const Match&) { return std::string(with); });
}

std::string ReplaceFirst(std::string_view text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, at));
  out.append(to).append(text.substr(at + from.size()));
  return out;
}

}  // namespace orv::agent::md2word
