#pragma once
// Debug lines: lines for a developer (the timing of each step of a turn), written to standard
// output only while debug lines are on ([sys] log_debug), off by default. Nothing is formatted
// while they are off.
#include <fmt/core.h>

#include <string_view>
#include <utility>

namespace orv::log {

void SetDebug(bool on);
bool DebugOn();
void Debug(std::string_view line);

template <class... A>
void Debugf(fmt::format_string<A...> fmt, A&&... args) {
  if (DebugOn()) Debug(fmt::format(fmt, std::forward<A>(args)...));
}

}  // namespace orv::log
