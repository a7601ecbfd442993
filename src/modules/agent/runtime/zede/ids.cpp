/*
 * Turns clock readings into ids that rise strictly within one IdSource, without taking a lock.
 */
#include "modules/agent/runtime/zede/ids.h"

#include <chrono>

namespace orv::agent::zede {

int64_t IdSource::NextAt(int64_t now_ns) {
  int64_t last = last_.load(std::memory_order_relaxed);
  for (;;) {
    const int64_t next = now_ns > last ? now_ns : last + 1;
    // A failed exchange reloads last, so next is worked out again: with last at 100, a reading of
    // 90 gives 101.
    if (last_.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
  }
}

int64_t IdSource::Next() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return NextAt(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::string NewID() {
  static IdSource source;
  return std::to_string(source.Next());
}

}  // namespace orv::agent::zede
