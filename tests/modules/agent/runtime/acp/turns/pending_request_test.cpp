// A request of the agent waiting for the user: an answer that races the end of the run's
// context is taken, and the end's wake-up, when it comes late, no longer reaches the request
// (which its holder may have freed by then).
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "modules/agent/runtime/acp/turns/core.h"

namespace orv::agent::acp {
namespace {

using namespace std::chrono_literals;

TEST(PendingRequest, AnAnswerRacingTheRunsEndLeavesNoWakeUpBehind) {
  auto ctx = Context::WithCancel(Context::Background());
  std::latch ending(1);
  std::promise<void> go_on;
  // Registered first, so it runs first when the run ends, and holds the end there.
  ctx->OnDone([&] {
    ending.count_down();
    go_on.get_future().wait();
  });
  auto request = std::make_shared<PendingRequest>();
  auto waiting = std::async(std::launch::async, [&] { return request->Wait(ctx); });
  std::this_thread::sleep_for(20ms);
  auto cancelling = std::async(std::launch::async, [&] { ctx->Cancel(); });
  ending.wait();
  ASSERT_TRUE(request->Offer(Decision{.approved = true}));
  auto decision = waiting.get();
  ASSERT_TRUE(decision);
  EXPECT_TRUE(decision->approved);
  // The request is its holder's again: a wake-up still pending would reach into it.
  std::unique_lock held(request->mu);
  go_on.set_value();
  EXPECT_EQ(cancelling.wait_for(2s), std::future_status::ready) << "the run's end still reaches the request";
  held.unlock();
  cancelling.get();
}

}  // namespace
}  // namespace orv::agent::acp
