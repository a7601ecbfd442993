#pragma once
// The wait between attempts of a connection that should stay up: it doubles from the first
// wait up to the longest, starts over after a connection that lasted, and is spread by a
// random share so that many clients cut off at once do not come back at once.
#include <chrono>
#include <functional>

namespace orv::net {

struct BackoffTiming {
  std::chrono::milliseconds first_wait{1000};
  std::chrono::milliseconds max_wait{60000};
  // A connection that lasted this long counts as working: the wait starts over.
  std::chrono::milliseconds healthy{30000};
  // The share of each wait that is random: a wait w becomes one in [w * (1 - jitter), w].
  double jitter = 0.5;
};

class Backoff {
 public:
  // random01 gives numbers in [0, 1); the default draws them from a random engine.
  explicit Backoff(BackoffTiming timing, std::function<double()> random01 = nullptr);
  // The wait before the next attempt, given how long the last connection lasted (zero for an
  // attempt that did not connect).
  std::chrono::milliseconds Next(std::chrono::milliseconds lasted);

 private:
  BackoffTiming timing_;
  std::function<double()> random01_;
  std::chrono::milliseconds wait_;
};

}  // namespace orv::net
