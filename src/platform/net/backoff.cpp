/*
 * Next hands out the current wait less a random cut, and stores the doubled, capped wait for the
 * call after.
 */
#include "platform/net/backoff.h"

#include <algorithm>
#include <random>

namespace orv::net {

Backoff::Backoff(BackoffTiming timing, std::function<double()> random01)
    : timing_(timing), random01_(std::move(random01)), wait_(timing.first_wait) {
  if (!random01_) {
    random01_ = [engine = std::minstd_rand(std::random_device{}())]() mutable {
      return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    };
  }
}

std::chrono::milliseconds Backoff::Next(std::chrono::milliseconds lasted) {
  if (lasted >= timing_.healthy) wait_ = timing_.first_wait;
  auto full = wait_;
  wait_ = std::min(wait_ * 2, timing_.max_wait);
  double jitter = std::clamp(timing_.jitter, 0.0, 1.0);
  // With a full wait of 1000 ms, jitter 0.5 and a draw of 0.5, 250 ms are cut and 750 returned.
  auto cut = static_cast<std::chrono::milliseconds::rep>(static_cast<double>(full.count()) * jitter * random01_());
  return full - std::chrono::milliseconds(cut);
}

}  // namespace orv::net
