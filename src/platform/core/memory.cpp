#include "platform/core/memory.h"

#include <malloc.h>

#include <utility>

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

FreedMemoryReturner::FreedMemoryReturner(std::chrono::milliseconds every, size_t kept_limit,
                                         std::function<void()> release_caches)
    : every_(every), kept_limit_(kept_limit), release_caches_(std::move(release_caches)), thread_([this] { Watch(); }) {}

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
  bool caches_released = false;
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, every_, [this] { return stop_; })) {
    HeapFigures now = Heap();
    const bool settled = now.in_use <= last_in_use;
    if (!settled) caches_released = false;
    if (settled && !caches_released && release_caches_) {
      release_caches_();
      caches_released = true;
      now = Heap();
    }
    if (settled && now.kept_free > kept_limit_) malloc_trim(0);
    last_in_use = now.in_use;
  }
}

}  // namespace orv::mem
