#pragma once
// Ids of the built-in runtime's messages and approvals: nanoseconds since the Unix epoch in
// decimal. The clock alone repeats when two runs ask in the same tick (or when the clock steps
// back), so every id is at least one above the last one handed out in this process.
#include <atomic>
#include <cstdint>
#include <string>

namespace orv::agent::zede {

class IdSource {
 public:
  // The next id for a clock reading: now_ns, or the last id plus one when that is not above it.
  int64_t NextAt(int64_t now_ns);
  int64_t Next();  // from the system clock

 private:
  std::atomic<int64_t> last_{0};
};

// From the process-wide source, written in decimal.
std::string NewID();

}  // namespace orv::agent::zede
