#pragma once
// Plain log lines on the console streams, each written whole. Modules put their own
// prefix ("[LAN] ", "[Timing]", ...) in the text; there are no levels. Printf and Errorf
// (formatted lines) are in logf.h.
#include <string_view>

namespace orv::log {

void Out(std::string_view line);  // standard output
void Err(std::string_view line);  // standard error

}  // namespace orv::log
