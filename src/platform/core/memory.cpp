#include "platform/core/memory.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace orv::mem {

namespace {

constexpr size_t kStillBytes = size_t{256} << 10;

// The work has stopped when the memory in use moved by less than a small share of itself
// between two looks: a crowd's tail still frees and takes megabytes, while an idle server's
// timers move a few kilobytes.
bool Still(size_t before, size_t now) {
  const size_t moved = before > now ? before - now : now - before;
  return moved <= std::max(kStillBytes, now / 32);
}

}  // namespace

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
  size_t kept_at_last_trim = 0;
  bool caches_released = false;
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, every_, [this] { return stop_; })) {
    HeapFigures now = Heap();
    const bool still = Still(last_in_use, now.in_use);
    if (!still) caches_released = false;
    if (still && !caches_released && release_caches_) {
      release_caches_();
      caches_released = true;
      now = Heap();
    }
    // Given back while the work winds down or idles, once for each lot freed: the pages given
    // back stay counted as kept, and a trim walks every free block.
    const bool winding_down = now.in_use <= last_in_use + kStillBytes;
    if (winding_down && now.kept_free > kept_limit_ && !Still(kept_at_last_trim, now.kept_free)) {
      malloc_trim(0);
      kept_at_last_trim = now.kept_free;
    }
    last_in_use = now.in_use;
  }
}

}  // namespace orv::mem
