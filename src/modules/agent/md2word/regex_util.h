#pragma once
// Pattern helpers over RE2 for the text edits of the export: every match replaced by what a
// function makes of it, the first match, all matches.
#include <re2/re2.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::agent::md2word {

// One match: groups[0] the whole match, then the groups (empty views for groups that did not
// take part); begin is the match's offset in the searched text.
struct Match {
  std::vector<std::string_view> groups;
  size_t begin = 0;
  size_t end() const { return begin + groups[0].size(); }
};

// Every non-overlapping match, left to right (an empty match moves on by one character).
std::vector<Match> FindAll(std::string_view text, const re2::RE2& re);
// The first match at or after from.
bool FindFirst(std::string_view text, const re2::RE2& re, Match& out, size_t from = 0);
// Each match replaced by fn(match).
std::string ReplaceAll(std::string_view text, const re2::RE2& re, const std::function<std::string(const Match&)>& fn);
// Each match replaced by the literal text.
std::string ReplaceAllLiteral(std::string_view text, const re2::RE2& re, std::string_view with);
// The first occurrence of from replaced by to (unchanged when there is none).
std::string ReplaceFirst(std::string_view text, std::string_view from, std::string_view to);

}  // namespace orv::agent::md2word
