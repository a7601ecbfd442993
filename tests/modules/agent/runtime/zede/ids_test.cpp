// Ids of the built-in runtime's messages and approvals.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modules/agent/runtime/zede/ids.h"

namespace orv::agent::zede {
namespace {

using namespace std::chrono_literals;

// NextAt returns the given time, or the last id plus one when that time is not later than the last
// id.
TEST(Ids, NanosecondClockWithAStrictlyIncreasingBump) {
  IdSource ids;
  EXPECT_EQ(ids.NextAt(1000), 1000);
  EXPECT_EQ(ids.NextAt(1000), 1001);  // the same tick
  EXPECT_EQ(ids.NextAt(500), 1002);   // the clock stepped back
  EXPECT_EQ(ids.NextAt(5000), 5000);  // and caught up again

  // The clock is read before the id is made, so the id cannot be smaller; the upper bound leaves
  // room for bumped ids.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string id = NewID();
  ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  EXPECT_GE(std::stoll(id), now);
  EXPECT_LT(std::stoll(id), now + std::chrono::nanoseconds(10s).count());
}

TEST(Ids, UniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  // All lists exist before the first thread starts, so each thread fills its own without a lock
  // and no reference moves.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (auto& list : got) {
    threads.emplace_back([&list] {
      list.reserve(kEach);
      for (int i = 0; i < kEach; ++i) list.push_back(NewID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : got) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) {
        ASSERT_LT(std::stoll(list[i - 1]), std::stoll(list[i]));
      }
      all.insert(list[i]);
    }
  }
  // Order is checked within a thread only; uniqueness is checked over all 8 * 5000 = 40000 ids.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace orv::agent::zede
