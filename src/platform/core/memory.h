#pragma once
// Process-wide settings of the memory allocator.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace orv::mem {

// The allocator's shape for a long-running server whose requests come and go in bursts: a few
// arenas shared by every thread (one per thread, the default, leaves each arena's freed pages
// stranded once its burst is over), freed memory above a few MiB given back at once, and blocks
// of 32 KiB and more (a body, an answer, a file, a read buffer) mapped on their own so that they
// return to the system when freed, instead of growing the arenas among small blocks that stay.
// Call once, early in main, before any thread starts.
inline constexpr int kArenas = 4;
inline constexpr size_t kMappedFrom = size_t{32} << 10;
inline constexpr size_t kTrimAbove = size_t{4} << 20;
void ShapeAllocatorForServer();

// What the allocator holds: in use by the program, and freed but kept from the system.
struct HeapFigures {
  size_t in_use = 0;
  size_t kept_free = 0;
};
HeapFigures Heap();

// Hands the freed memory that the allocator keeps back to the system once work has settled:
// after a burst of work the freed pages inside the arenas would otherwise stay resident for
// good. Looks every `every`; when the memory in use has not grown since the last look (the work
// winds down, or the server idles) and more than `kept_limit` was freed since it last gave
// memory back, gives it back. Stops with the object.
//
// Caches that keep memory for good (the database connections) are asked to give it back first,
// through release_caches, once each time the memory in use stops moving: a crowd that winds
// down still frees megabytes from one look to the next, while its last requests hold what the
// caches would give.
class FreedMemoryReturner {
 public:
  explicit FreedMemoryReturner(std::chrono::milliseconds every = std::chrono::seconds(10),
                               size_t kept_limit = size_t{4} << 20, std::function<void()> release_caches = {});
  ~FreedMemoryReturner();
  FreedMemoryReturner(const FreedMemoryReturner&) = delete;
  FreedMemoryReturner& operator=(const FreedMemoryReturner&) = delete;

 private:
  void Watch();

  const std::chrono::milliseconds every_;
  const size_t kept_limit_;
  const std::function<void()> release_caches_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orv::mem
