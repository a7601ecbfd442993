#pragma once
// Process-wide settings of the memory allocator.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace orv::mem {

// Long answers (a session list of thousands, a file) are built in buffers of megabytes. Left to
// itself the allocator gives such buffers back to the system at once and maps fresh pages for
// the next answer, paying a page fault per 4 KiB every time; this keeps up to 64 MiB of freed
// memory per arena for reuse and serves blocks below 32 MiB from it. Call once, early in main.
void KeepFreedMemoryForReuse();

// What the allocator holds: in use by the program, and freed but kept from the system.
struct HeapFigures {
  size_t in_use = 0;
  size_t kept_free = 0;
};
HeapFigures Heap();

// Hands the freed memory that the allocator keeps back to the system once work has settled:
// after a burst of large work the kept memory would otherwise stay resident for good (56 MB
// kept for 19 MB in use). Looks every `every`; when the memory in use has not grown since the
// last look (the work is over, or the server idles) and more than `kept_limit` is kept free,
// gives it back. Stops with the object.
class FreedMemoryReturner {
 public:
  explicit FreedMemoryReturner(std::chrono::milliseconds every = std::chrono::seconds(10),
                               size_t kept_limit = size_t{16} << 20);
  ~FreedMemoryReturner();
  FreedMemoryReturner(const FreedMemoryReturner&) = delete;
  FreedMemoryReturner& operator=(const FreedMemoryReturner&) = delete;

 private:
  void Watch();

  const std::chrono::milliseconds every_;
  const size_t kept_limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orv::mem
