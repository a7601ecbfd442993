#include "modules/agent/session/hub.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "modules/agent/session/stream_fixture.h"

namespace orv::agent::session {
namespace {

using namespace std::chrono_literals;

TEST(SessionHubQueue, AWindowThatDoesNotReadKeepsTheFirstEightWhileAReadingOneGetsAll) {
  EventHub hub;
  auto idle = hub.Subscribe(1);
  auto reading = hub.Subscribe(1);
  std::vector<std::string> read;
  for (int i = 0; i < 12; ++i) {
    hub.Emit(1, SessionEvent{"messages_changed", "s" + std::to_string(i)});
    read.push_back(reading->Next(0s)->session_id);
  }
  EXPECT_EQ(read.size(), 12u);
  EXPECT_EQ(read.back(), "s11");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(idle->Next(0s)->session_id, "s" + std::to_string(i));
  EXPECT_FALSE(idle->Next(0s));
}

TEST(SessionHubQueue, StreamsComeAndGoPerUser) {
  EventHub hub;
  auto a = hub.Subscribe(1);
  auto b = hub.Subscribe(1);
  hub.Subscribe(2);
  EXPECT_EQ(hub.Streams(1), 2u);
  hub.Unsubscribe(1, a);
  hub.Emit(1, SessionEvent{"messages_changed", "s"});
  EXPECT_FALSE(a->Next(0s));
  EXPECT_TRUE(b->Next(0s));
  hub.Unsubscribe(1, b);
  EXPECT_EQ(hub.Streams(1), 0u);
  EXPECT_EQ(hub.Streams(2), 1u);
  hub.Emit(1, SessionEvent{"messages_changed", "s"});  // nobody left: nothing happens
}

TEST(SessionHubQueue, WakeEndsAWaitingReader) {
  EventQueue queue;
  auto waiting = std::async(std::launch::async, [&] { return queue.Next(30s); });
  std::this_thread::sleep_for(20ms);
  queue.Wake();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

TEST(SessionHubEvent, KeysInOrderEmptyOnesLeftOut) {
  struct Case {
    SessionEvent event;
    std::string json;
  };
  const Case cases[] = {
      {{"messages_changed", "s1", "m9", 2, "2026-01-02T03:04:05+08:00"},
       R"({"type":"messages_changed","session_id":"s1","message_id":"m9","count":2,"occurred_at":"2026-01-02T03:04:05+08:00"})"},
      {{"messages_changed", "s1", "", 0, ""}, R"({"type":"messages_changed","session_id":"s1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Dump(c.event.ToJson()), c.json);

  auto now = SessionEvent::MessagesChanged("s1", "m1", 1);
  EXPECT_EQ(now.type, "messages_changed");
  EXPECT_TRUE(std::regex_match(now.occurred_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << now.occurred_at;
}

class SessionHubRoute : public SessionRoutesTest {
 protected:
  EventHub& Hub() { return server_.server().Services().Get<EventHub>(); }

  // An open event stream that has seen its ": connected" (so it is subscribed).
  std::unique_ptr<SSEClient> Open(const std::string& token) {
    auto c = std::make_unique<SSEClient>(server_.port(), "GET", "/api/agent/session-events", token);
    auto head = c->Head();
    EXPECT_TRUE(head && head->status == 200);
    if (head) {
      EXPECT_EQ(head->Header("content-type"), "text/event-stream; charset=utf-8");
      EXPECT_EQ(head->Header("cache-control"), "no-cache");
      EXPECT_EQ(head->Header("x-accel-buffering"), "no");
    }
    EXPECT_EQ(c->NextFrame(), ": connected");
    return c;
  }

  bool WaitStreams(int64_t user_id, size_t n) {
    for (int i = 0; i < 500 && Hub().Streams(static_cast<uint64_t>(user_id)) != n; ++i) std::this_thread::sleep_for(10ms);
    return Hub().Streams(static_cast<uint64_t>(user_id)) == n;
  }
};

TEST_F(SessionHubRoute, AnEventReachesEveryWindowOfItsUserAndNoOther) {
  auto first = Open(user_);
  auto second = Open(user_);
  auto stranger = Open(other_);

  Hub().Emit(static_cast<uint64_t>(user_id_), SessionEvent{"messages_changed", "s1", "m9", 2, "2026-01-02T03:04:05Z"});
  const std::string frame =
      R"(data: {"type":"messages_changed","session_id":"s1","message_id":"m9","count":2,"occurred_at":"2026-01-02T03:04:05Z"})";
  EXPECT_EQ(first->NextFrame(), frame);
  EXPECT_EQ(second->NextFrame(), frame);
  Hub().Emit(static_cast<uint64_t>(other_id_), SessionEvent{"messages_changed", "s2"});
  EXPECT_EQ(stranger->NextFrame(), R"(data: {"type":"messages_changed","session_id":"s2"})");
}

TEST_F(SessionHubRoute, ClosedWindowsLeaveTheHub) {
  auto first = Open(user_);
  auto second = Open(user_);
  EXPECT_TRUE(WaitStreams(user_id_, 2));
  first->Close();
  EXPECT_TRUE(WaitStreams(user_id_, 1));
  second->Close();
  EXPECT_TRUE(WaitStreams(user_id_, 0));
}

TEST_F(SessionHubRoute, AWindowThatNeverReadsDoesNotHoldUpTheOffers) {
  auto stalled = Open(user_);  // reads nothing from here on
  auto reading = Open(user_);
  const std::string big(4096, 'x');  // enough to fill the stalled socket's buffers
  auto offers = std::async(std::launch::async, [&] {
    for (int i = 0; i < 5000; ++i) Hub().Emit(static_cast<uint64_t>(user_id_), SessionEvent{"messages_changed", big});
  });
  ASSERT_EQ(offers.wait_for(10s), std::future_status::ready);
  // The reading window lost part of the flood too (it read nothing meanwhile), but gets what
  // comes once its queue has room again.
  std::this_thread::sleep_for(200ms);
  Hub().Emit(static_cast<uint64_t>(user_id_), SessionEvent{"messages_changed", "last"});
  std::string frame;
  do frame = reading->NextFrame();
  while (!frame.empty() && frame.find("\"last\"") == std::string::npos);
  EXPECT_FALSE(frame.empty());
}

TEST_F(SessionHubRoute, NeedsASignedInUser) {
  EXPECT_EQ(Call("GET", "/api/agent/session-events", "").status, 401);
}

}  // namespace
}  // namespace orv::agent::session
