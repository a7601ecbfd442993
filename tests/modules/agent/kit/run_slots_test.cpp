// Which runs an owner's end reaches, and what they are told: a sign-out ends the runs of the
// sign-ins it ended only, and every end of an owner (not the server's stop) leaves no row.
#include "modules/agent/kit/run_slots.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

namespace orv::agent::kit {
namespace {

using namespace std::chrono_literals;

TEST(RunSlots, ASignOutEndsOnlyTheRunsOfTheSignInsItEnded) {
  SessionRunSlots slots;
  auto signed_in = slots.TryRun("s1", 1, nullptr, SignIn{1, 4});
  auto signed_in_since = slots.TryRun("s2", 1, nullptr, SignIn{1, 5});  // after the sign-out
  auto scheduled = slots.TryRun("s3", 1);                                // started by the server
  auto another_user = slots.TryRun("s4", 2, nullptr, SignIn{2, 4});
  // Another user's session run under user 1's sign-in (an administrator's view of it).
  auto on_their_session = slots.TryRun("s5", 2, nullptr, SignIn{1, 3});
  // A member's run under a run that ends with it (a group's turn).
  auto member = slots.TryRun("s6", 1, signed_in->RunContext());

  EXPECT_EQ(slots.EndRunsOfSignIns(1, 4), 2u);

  struct Case {
    const char* name;
    const SessionRunSlots::Hold& hold;
    bool ends;
  } cases[] = {{"the sign-in that signed out", *signed_in, true},
               {"a later sign-in", *signed_in_since, false},
               {"a scheduled run", *scheduled, false},
               {"another user's sign-in", *another_user, false},
               {"a run of that sign-in on another's session", *on_their_session, true},
               {"a member of an ended run", *member, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hold.RunContext()->Done(), c.ends);
    EXPECT_EQ(OwnerGone(c.hold.RunContext()), c.ends);
    EXPECT_EQ(OwnerGone(Context::WithCancel(c.hold.RunContext())), c.ends) << "below the run too";
  }
}

// A request checks its token, then a sign-out ends it, then the request reaches its run's start:
// that run must not start (nothing would end it). Later sign-ins and the server's own work do.
TEST(RunSlots, ARunOfASignInThatSignedOutAlreadyDoesNotStart) {
  SessionRunSlots slots;
  EXPECT_EQ(slots.EndRunsOfSignIns(1, 4), 0u);
  struct Case {
    const char* name;
    int64_t user_id;
    std::optional<SignIn> signin;
    bool starts;
  } cases[] = {{"the sign-in that signed out", 1, SignIn{1, 4}, false},
               {"an older sign-in of the user", 1, SignIn{1, 2}, false},
               {"that sign-in on another's session", 2, SignIn{1, 4}, false},
               {"a sign-in after the sign-out", 1, SignIn{1, 5}, true},
               {"another user's sign-in", 2, SignIn{2, 4}, true},
               {"work the server starts", 1, std::nullopt, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "s" + std::to_string(++n);
    EXPECT_EQ(slots.TryRun(session, c.user_id, nullptr, c.signin).has_value(), c.starts);
    EXPECT_EQ(slots.TryUserWork(c.user_id, nullptr, c.signin).has_value(), c.starts);
  }
  EXPECT_EQ(slots.Runs(), 0u);
  slots.EndRunsOfSignIns(1, 3);  // an older sign-out told late does not bring sign-in 4 back
  EXPECT_FALSE(slots.TryRun("again", 1, nullptr, SignIn{1, 4}));
}

TEST(RunSlots, EveryOwnersEndButTheServersStopLeavesNoRow) {
  SessionRunSlots slots;
  auto deleted = slots.TryRun("gone", 1);
  auto other = slots.TryRun("kept", 1);
  auto removing = std::async(std::launch::async, [&] { return slots.EndRunsAndHold("gone", 5s); });
  ASSERT_TRUE(deleted->RunContext()->WaitFor(5s));
  EXPECT_TRUE(OwnerGone(deleted->RunContext())) << "a session delete";
  deleted.reset();
  auto held = removing.get();
  EXPECT_TRUE(held);

  auto of_user = slots.TryRun("u", 7);
  EXPECT_EQ(slots.EndRunsOfUser(7), 1u);
  EXPECT_TRUE(OwnerGone(of_user->RunContext())) << "a user deleted or disabled";

  EXPECT_FALSE(other->RunContext()->Done());
  held.reset();
  std::thread stopper([&] { EXPECT_TRUE(slots.EndAll(5s)); });
  ASSERT_TRUE(other->RunContext()->WaitFor(5s));
  EXPECT_FALSE(OwnerGone(other->RunContext())) << "the server's stop: what was said so far is kept";
  other.reset();
  of_user.reset();
  stopper.join();
}

}  // namespace
}  // namespace orv::agent::kit
