// Waiting for a condition until a context ends: what ends the wait, and a context's end that
// comes late, after the waiter returned, touching nothing of the waiter's.
#include "platform/core/context_wait.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  void Set() {
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  }
  // Whether the wait saw the condition, and how long it took.
  std::pair<bool, Clock::duration> Wait(const ContextPtr& ctx, std::optional<Clock::time_point> deadline = {}) {
    const auto began = Clock::now();
    std::unique_lock lock(mu);
    const bool held = WaitCondition(ctx, lock, cv, [&] { return ready; }, deadline);
    EXPECT_TRUE(lock.owns_lock());
    return {held, Clock::now() - began};
  }
};

TEST(WaitCondition, EndsWithTheConditionTheContextOrTheDeadline) {
  {
    Slot slot;
    auto ctx = Context::WithCancel(Context::Background());
    auto waiting = std::async(std::launch::async, [&] { return slot.Wait(ctx); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    slot.Set();
    EXPECT_TRUE(waiting.get().first);
  }
  {
    Slot slot;
    auto ctx = Context::WithCancel(Context::Background());
    auto waiting = std::async(std::launch::async, [&] { return slot.Wait(ctx); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    ctx->Cancel();
    EXPECT_FALSE(waiting.get().first) << "the context's end wakes the wait";
  }
  {
    Slot slot;
    auto [held, took] = slot.Wait(Context::WithCancel(Context::Background()), Clock::now() + 50ms);
    EXPECT_FALSE(held);
    EXPECT_GE(took, 50ms);
    EXPECT_LT(took, 5s);
  }
  {
    Slot slot;
    auto ended = Context::WithCancel(Context::Background());
    ended->Cancel();
    EXPECT_FALSE(slot.Wait(ended).first) << "an ended context does not wait";
    slot.ready = true;
    EXPECT_TRUE(slot.Wait(ended).first) << "a condition that holds is seen whatever the context";
    EXPECT_TRUE(slot.Wait(nullptr).first) << "no context: the condition alone";
  }
}

// A context runs the hooks of its end outside its lock: the waiter's hook may run after the
// waiter saw its answer, returned and went on (here: holds its own lock for good, as freed
// memory would be reused). That late hook must not reach into the waiter's state.
TEST(WaitCondition, AContextsEndRunningLateTouchesNothingOfTheWaiter) {
  auto ctx = Context::WithCancel(Context::Background());
  std::latch ending(1);
  std::promise<void> go_on;
  // Registered first, so it runs first when the context ends, and holds the end there.
  ctx->OnDone([&] {
    ending.count_down();
    go_on.get_future().wait();
  });
  Slot slot;
  auto waiting = std::async(std::launch::async, [&] { return slot.Wait(ctx); });
  std::this_thread::sleep_for(20ms);  // the waiter sleeps
  auto cancelling = std::async(std::launch::async, [&] { ctx->Cancel(); });
  ending.wait();  // the end runs its first hook: the waiter's hook is out of the context's hands
  slot.Set();     // the answer comes at that moment
  EXPECT_TRUE(waiting.get().first);
  std::unique_lock held(slot.mu);  // the waiter's state is the waiter's again
  go_on.set_value();
  EXPECT_EQ(cancelling.wait_for(2s), std::future_status::ready) << "the late hook waits for the waiter's lock";
  held.unlock();
  cancelling.get();
}

}  // namespace
}  // namespace orv
