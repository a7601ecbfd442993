#pragma once
// The wall clock as a value: stores with expiry take one, so that a test can run them on its
// own clock.
#include <chrono>
#include <functional>
#include <utility>

namespace orv {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The system clock.
  Clock() = default;
  // A clock that reads now() (a test's clock).
  explicit Clock(std::function<TimePoint()> now) : now_(std::move(now)) {}

  TimePoint Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

 private:
  std::function<TimePoint()> now_;
};

}  // namespace orv
