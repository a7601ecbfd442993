/*
 * Checks a cap on the bytes one thread may log, by capturing stderr and comparing it whole. A
 * Budget applies for its scope and reports what it dropped when the scope ends, so the inner block
 * closes before the capture is read.
 */
#include "platform/core/log.h"
#include "platform/core/log_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace orv::log {
namespace {

// The newline counts toward the budget, so the text is one byte shorter; a size of 0 would wrap
// around.
std::string Line(char c, size_t bytes_with_newline) { return std::string(bytes_with_newline - 1, c); }

TEST(LogBudgetTest, LinesPastTheBudgetAreDroppedAndCountedInOneLine) {
  ::testing::internal::CaptureStderr();
  {
    Budget budget(25, "POST /x");
    Err(Line('a', 10));
    Err(Line('b', 10));
    Err(Line('c', 10));  // 30 bytes would pass the 25
    Err(Line('d', 2));   // would fit what is left, but the budget is spent
  }
  Err("after");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            Line('a', 10) + "\n" + Line('b', 10) + "\n" +
                "[log] 2 lines (12 bytes) of POST /x not written: over its log budget\nafter\n");
}

TEST(LogBudgetTest, ABudgetCountsOnlyItsOwnThreadAndTheInnermostOne) {
  ::testing::internal::CaptureStderr();
  {
    Budget outer(100, "outer");
    {
      Budget inner(1, "inner");
      // With its newline this is 2 bytes, over the inner limit of 1 though the outer one has room.
      Err("x");
      // Joined at once, so its line lands before the inner summary.
      std::thread([] { Err("other thread"); }).join();
    }
    Err("y");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "other thread\n[log] 1 line (2 bytes) of inner not written: over its log budget\ny\n");
}

}  // namespace
}  // namespace orv::log
