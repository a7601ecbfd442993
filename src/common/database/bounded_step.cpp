/*
 * Loops a callback until it fails, finishes or passes a steady-clock deadline.
 */
#include "common/database/bounded_step.h"

namespace orv::database {

Result<bool> RepeatForAbout(std::chrono::milliseconds aim, const std::function<Result<bool>()>& unit) {
  const auto until = std::chrono::steady_clock::now() + aim;
  for (;;) {
    auto more = unit();
    // An error stops the loop too, and reaches the caller unchanged.
    if (!more || !*more) return more;
    if (std::chrono::steady_clock::now() >= until) return true;
  }
}

}  // namespace orv::database
