#include "platform/core/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace orv::mem {
namespace {

// Touches every page so that the allocation cannot be left out and is resident.
char* Filled(size_t size) {
  auto* p = static_cast<char*>(std::malloc(size));
  std::memset(p, 'x', size);
  return p;
}

TEST(AllocatorShapeTest, ALargeBlockIsMappedOnItsOwnAndGoesBackWhenFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own allocator is in use, which these settings do not shape";
#endif
  ShapeAllocatorForServer();
  const size_t mapped_before = mallinfo2().hblkhd;
  char* block = Filled(4 << 20);
  EXPECT_GE(mallinfo2().hblkhd, mapped_before + (4 << 20));
  std::free(block);
  EXPECT_LE(mallinfo2().hblkhd, mapped_before);
}

TEST(AllocatorShapeTest, SmallBlocksFreedByManyThreadsAreNotKept) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own allocator is in use, which these settings do not shape";
#endif
  ShapeAllocatorForServer();
  constexpr int kThreads = 8;
  constexpr size_t kPerThread = size_t{8} << 20;  // in blocks of 4 KiB, below the mapped size
  const size_t kept_before = Heap().kept_free;
  std::barrier all_allocated(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<char*> blocks;
      for (size_t n = 0; n < kPerThread; n += 4096) blocks.push_back(Filled(4096));
      all_allocated.arrive_and_wait();  // every thread holds its blocks at once, each in an arena
      for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
    });
  }
  for (auto& t : threads) t.join();
  const size_t kept_after = Heap().kept_free;
  // Each arena may keep up to the trim size at its top; a thread per arena keeping all it freed
  // would hold the whole 64 MiB.
  EXPECT_LT(kept_after, kept_before + kArenas * kTrimAbove + (size_t{4} << 20))
      << "kept free: " << (kept_after >> 20) << " MiB after, " << (kept_before >> 20) << " MiB before";
}

// Caches are asked to give back what they hold once each time the work settles: not at every
// look while the server idles, and again after the next burst of work.
TEST(FreedMemoryReturnerTest, CachesAreReleasedOnceEachTimeTheWorkSettles) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own allocator is in use, whose memory in use the returner does not see";
#endif
  std::atomic<int> released{0};
  const auto every = std::chrono::milliseconds(20);
  const auto released_at_least = [&](int n) {
    for (int i = 0; i < 500 && released.load() < n; ++i) std::this_thread::sleep_for(every);
    return released.load() >= n;
  };
  std::vector<char*> held;
  {
    const FreedMemoryReturner returner(every, size_t{4} << 20, [&] { released.fetch_add(1); });
    ASSERT_TRUE(released_at_least(1));
    std::this_thread::sleep_for(every * 10);
    EXPECT_EQ(released.load(), 1) << "asked again while nothing changed";

    // More memory in use at a look is work going on; the look after it finds it settled.
    for (int i = 0; i < 64; ++i) held.push_back(Filled(64 << 10));
    EXPECT_TRUE(released_at_least(2));
  }
  for (char* p : held) std::free(p);
}

// A crowd winds down over several looks, freeing as its last requests end: that is no idle
// server yet. The caches are released once the memory in use stops moving, when what the crowd
// held (idle connections) can go, not at the first look that finds less in use than before.
TEST(FreedMemoryReturnerTest, CachesAreReleasedOnceTheWindDownHasEnded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own allocator is in use, whose memory in use the returner does not see";
#endif
  ShapeAllocatorForServer();
  const auto every = std::chrono::milliseconds(20);
  std::atomic<bool> winding_down{false};
  std::atomic<int> released_idle{0};
  std::vector<char*> held;
  for (int i = 0; i < 24; ++i) held.push_back(Filled(1 << 20));
  {
    const FreedMemoryReturner returner(every, size_t{4} << 20, [&] {
      if (!winding_down.load()) released_idle.fetch_add(1);
    });
    std::this_thread::sleep_for(every * 4);
    const int before = released_idle.load();
    winding_down = true;
    while (!held.empty()) {
      for (int i = 0; i < 2; ++i) {
        std::free(held.back());
        held.pop_back();
      }
      std::this_thread::sleep_for(every);
    }
    winding_down = false;
    for (int i = 0; i < 50 && released_idle.load() == before; ++i) std::this_thread::sleep_for(every);
    EXPECT_GT(released_idle.load(), before) << "no release once the wind-down had ended";
  }
}

}  // namespace
}  // namespace orv::mem
