#pragma once
// Plain log lines on the console streams, each written whole. Modules put their own
// prefix ("[LAN] ", "[Timing]", ...) in the text; there are no levels.
#include <fmt/format.h>
#include <string_view>

namespace orv::log {

void Out(std::string_view line);  // standard output
void Err(std::string_view line);  // standard error

template <class... A>
void Printf(fmt::format_string<A...> fmt, A&&... args) {
  Out(fmt::format(fmt, std::forward<A>(args)...));
}
template <class... A>
void Errorf(fmt::format_string<A...> fmt, A&&... args) {
  Err(fmt::format(fmt, std::forward<A>(args)...));
}

}  // namespace orv::log
