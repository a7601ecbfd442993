#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace orv::str {

std::string_view TrimView(std::string_view s);  // ASCII and Unicode white space
std::string Trim(std::string_view s);
// The pieces between runs of ASCII and Unicode white space; none for a blank text.
std::vector<std::string> Fields(std::string_view s);
std::string ToLower(std::string_view s);         // ASCII only
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool IsValidUTF8(std::string_view s);
// Length of the valid UTF-8 sequence that starts s, 0 when s is empty or starts with an
// invalid one (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t RuneLen(std::string_view s);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// The text of a system error number as error messages carry it: "no such file or directory".
std::string ErrnoText(int errnum);

}  // namespace orv::str
