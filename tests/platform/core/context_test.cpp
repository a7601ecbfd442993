// Why a context ended, as the work below it sees it.
#include "platform/core/context.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

using namespace std::chrono_literals;

// The cancel with a cause goes down from the root through a plain child to a context with its own
// deadline; the hour is far too long for that deadline to be what ended it.
TEST(ContextCause, ReachesEveryDescendantItEndsAndNoOther) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  auto below_deadline = Context::WithTimeout(child, 1h);
  auto stopped_before = Context::WithCancel(root);
  // Ended before the root, without a cause, so the later cause from above must not fill in the
  // empty one.
  stopped_before->Cancel();

  root->CancelFor("gone");
  for (const auto& c : {root, child, below_deadline}) {
    EXPECT_TRUE(c->Done());
    EXPECT_EQ(c->Err(), "context canceled");
    EXPECT_EQ(c->Cause(), "gone");
  }
  EXPECT_EQ(stopped_before->Cause(), "") << "a context that ended first keeps its own end";
}

TEST(ContextCause, OtherEndsNameNone) {
  auto plain = Context::WithCancel(Context::Background());
  plain->Cancel();
  plain->CancelFor("late");  // the first end holds
  auto expired = Context::WithTimeout(Context::Background(), 1ms);
  // True means the 1 ms deadline has passed; without that end the checks on expired below would
  // mean nothing.
  ASSERT_TRUE(expired->WaitFor(5s));
  auto running = Context::WithCancel(Context::Background());

  EXPECT_EQ(plain->Cause(), "");
  EXPECT_EQ(expired->Cause(), "");
  EXPECT_EQ(expired->Err(), "context deadline exceeded");
  EXPECT_EQ(running->Cause(), "");
}

}  // namespace
}  // namespace orv
