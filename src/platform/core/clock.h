#pragma once
// Clocks as values: a store that keeps times takes one, so that a test can run it on its own
// clock. `Clock` is the wall clock, for what is stored or shown; `ElapsedClock` counts elapsed
// time, for every duration the server measures (lifetimes, locks, caches, expiry), which a
// correction of the wall clock must neither stretch nor cut short.
#include <time.h>

#include <chrono>
#include <functional>
#include <utility>

namespace orv {

// Time passed since the machine started, its suspends included, never stepped (the kernel's
// CLOCK_BOOTTIME): a lifetime measured on it ends while a laptop sleeps as it would while awake,
// and a correction of the wall clock leaves it alone.
struct SinceBoot {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SinceBoot>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    struct timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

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
using ElapsedClock = BasicClock<SinceBoot>;

}  // namespace orv
