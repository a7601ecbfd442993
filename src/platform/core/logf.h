#pragma once
// Formatted log lines: log::Printf / log::Errorf with fmt's "{}" syntax, checked at compile time.
#include <fmt/core.h>

#include <utility>

#include "platform/core/log.h"

namespace orv::log {

template <class... A>
void Printf(fmt::format_string<A...> fmt, A&&... args) {
  Out(fmt::format(fmt, std::forward<A>(args)...));
}
template <class... A>
void Errorf(fmt::format_string<A...> fmt, A&&... args) {
  Err(fmt::format(fmt, std::forward<A>(args)...));
}

}  // namespace orv::log
