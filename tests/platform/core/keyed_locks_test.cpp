/*
 * Checks locks made on demand by key: one holder per key at a time, different keys independent,
 * and an entry that lasts no longer than its holders. The object Lock returns carries the hold, so
 * the end of its scope releases it.
 */
#include "platform/core/keyed_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orv {
namespace {

TEST(KeyedLocks, OneKeyAtATimeOtherKeysFreeAndUnusedKeysLeave) {
  KeyedLocks<std::string> locks;
  {
    auto a = locks.Lock("a");
    auto b = locks.Lock("b");  // another key: no wait
    EXPECT_EQ(locks.Size(), 2u);
    // The move hands the hold over: if the emptied object still released its key, the count would
    // be wrong.
    auto moved = std::move(a);
    EXPECT_EQ(locks.Size(), 2u);
  }
  EXPECT_EQ(locks.Size(), 0u) << "entries leave with their last holder";
}

TEST(KeyedLocks, HoldersOfOneKeyNeverOverlapAndTheMapEmpties) {
  KeyedLocks<int> locks;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto hold = locks.Lock(t % 2);
        // Four threads share key 0, so a count other than 0 before the add means two of them were
        // inside together.
        if (t % 2 == 0 && inside.fetch_add(1) != 0) overlapped = true;
        if (t % 2 == 0) inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(locks.Size(), 0u);
}

}  // namespace
}  // namespace orv
