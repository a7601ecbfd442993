#pragma once
// Waiting in tests for what other threads bring about, without sleeping a fixed time.
#include <chrono>
#include <functional>
#include <thread>

namespace orv::test {

// Polls pred until it holds (true) or the limit passes (false, after one last look).
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                      std::chrono::microseconds poll = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace orv::test
