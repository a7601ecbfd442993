#pragma once
// Clocks as values: a store that keeps times takes one, so that a test can run it on its own
// clock. `Clock` is the wall clock, for what is stored or shown; `ElapsedClock` is the monotonic
// clock, for every duration the server measures (lifetimes, locks, caches, expiry), which a
// correction of the wall clock must neither stretch nor cut short.
#include <chrono>
#include <functional>
#include <utility>

namespace orv {

template <class Source>
class BasicClock {
 public:
  using TimePoint = typename Source::time_point;

  // The system's clock.
  BasicClock() = default;
  // A clock that reads now() (a test's clock).
  explicit BasicClock(std::function<TimePoint()> now) : now_(std::move(now)) {}

  TimePoint Now() const { return now_ ? now_() : Source::now(); }

 private:
  std::function<TimePoint()> now_;
};

using Clock = BasicClock<std::chrono::system_clock>;
using ElapsedClock = BasicClock<std::chrono::steady_clock>;

}  // namespace orv
