#include "platform/core/memory.h"

#include <malloc.h>

namespace orv::mem {

void ShapeAllocatorForServer() {
  mallopt(M_ARENA_MAX, kArenas);
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedFrom));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimAbove));
}

HeapFigures Heap() {
  const struct mallinfo2 info = mallinfo2();
  return {.in_use = info.uordblks + info.hblkhd, .kept_free = info.fordblks};
}

FreedMemoryReturner::FreedMemoryReturner(std::chrono::milliseconds every, size_t kept_limit)
    : every_(every), kept_limit_(kept_limit), thread_([this] { Watch(); }) {}

FreedMemoryReturner::~FreedMemoryReturner() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void FreedMemoryReturner::Watch() {
  size_t last_in_use = Heap().in_use;
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, every_, [this] { return stop_; })) {
    const HeapFigures now = Heap();
    if (now.in_use <= last_in_use && now.kept_free > kept_limit_) malloc_trim(0);
    last_in_use = now.in_use;
  }
}

}  // namespace orv::mem
