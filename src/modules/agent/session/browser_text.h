#pragma once
// Text helpers of the message browser and voice wake, counted in characters (code points).
#include <cstddef>
#include <string>
#include <string_view>

namespace orv::agent::session {

// The text around the first hit of `query` (letter case ignored), at most max_chars characters
// with "..." where it was cut; white space runs become one blank. Without a hit, the start.
std::string MessageSnippet(std::string_view text, std::string_view query, size_t max_chars);

}  // namespace orv::agent::session
