/*
 * Checks the per-user event hub twice: directly against in-memory streams, then through the
 * running server with event-stream clients. In both, Emit names a user and the frame goes to the
 * streams subscribed under that user. The route tests read the greeting frame before they emit,
 * because a stream that is not yet subscribed would miss the event. The server notices opened and
 * closed connections in its own time, so stream counts there are polled rather than read once.
 */
#include "modules/agent/session/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>

#include "modules/agent/session/stream_fixture.h"

namespace orv::agent::session {
namespace {

using namespace std::chrono_literals;

// A stream that records what it is sent.
class RecordingStream final : public http::DetachedStream {
 public:
  // Refuses bytes once closed, so sent holds just the frames that arrived before Close.
  bool Send(std::string bytes) override {
    if (closed_) return false;
    sent.push_back(std::move(bytes));
    return true;
  }
  void Close() override { closed_ = true; }
  bool Closed() const override { return closed_; }
  std::vector<std::string> sent;

 private:
  bool closed_ = false;
};

TEST(SessionHubStreams, StreamsComeAndGoPerUserAndEachOfTheUsersGetsTheEvent) {
  EventHub hub;
  auto a = std::make_shared<RecordingStream>();
  auto b = std::make_shared<RecordingStream>();
  auto c = std::make_shared<RecordingStream>();
  // Ids are kept because Unsubscribe names a stream by user and id, not by pointer.
  const uint64_t ida = hub.NextStreamId(), idb = hub.NextStreamId(), idc = hub.NextStreamId();
  hub.Subscribe(1, ida, a);
  hub.Subscribe(1, idb, b);
  hub.Subscribe(2, idc, c);
  EXPECT_EQ(hub.Streams(1), 2u);
  hub.Emit(1, SessionEvent{"messages_changed", "s1"});
  // The blank line ends an event in the event-stream format. A vector of one element also shows
  // that the frame goes out in a single Send.
  const std::vector<std::string> one{"data: {\"type\":\"messages_changed\",\"session_id\":\"s1\"}\n\n"};
  EXPECT_EQ(a->sent, one);
  EXPECT_EQ(b->sent, one);
  EXPECT_TRUE(c->sent.empty());
  hub.Unsubscribe(1, ida);
  // The same event again tells the two apart: a stays at 1 frame while b goes to 2.
  hub.Emit(1, SessionEvent{"messages_changed", "s1"});
  EXPECT_EQ(a->sent.size(), 1u);
  EXPECT_EQ(b->sent.size(), 2u);
  hub.Unsubscribe(1, idb);
  EXPECT_EQ(hub.Streams(1), 0u);
  EXPECT_EQ(hub.Streams(2), 1u);
  hub.Emit(1, SessionEvent{"messages_changed", "s"});  // nobody left: nothing happens
}

TEST(SessionHubStreams, AUserBeyondTheLimitLosesTheOldestStream) {
  EventHub hub;
  std::vector<std::shared_ptr<RecordingStream>> streams;
  // With a limit of 3, the fourth Subscribe is accepted and streams[0] is closed in its place, so
  // the count stays at 3 and streams 1 to 3 remain open.
  for (int i = 0; i < 4; ++i) {
    streams.push_back(std::make_shared<RecordingStream>());
    hub.Subscribe(1, hub.NextStreamId(), streams.back(), /*limit=*/3);
  }
  EXPECT_TRUE(streams[0]->Closed());
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(streams[i]->Closed()) << i;
  EXPECT_EQ(hub.Streams(1), 3u);
}

TEST(SessionHubEvent, KeysInOrderEmptyOnesLeftOut) {
  struct Case {
    SessionEvent event;
    std::string json;
  };
  // The second case has an empty message id, a count of 0 and an empty time, and all three keys
  // vanish from the JSON.
  const Case cases[] = {
      {{"messages_changed", "s1", "m9", 2, "2026-01-02T03:04:05+08:00"},
       R"({"type":"messages_changed","session_id":"s1","message_id":"m9","count":2,"occurred_at":"2026-01-02T03:04:05+08:00"})"},
      {{"messages_changed", "s1", "", 0, ""}, R"({"type":"messages_changed","session_id":"s1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Dump(c.event.ToJson()), c.json);

  // MessagesChanged stamps the current time itself, so only the shape can be compared: whole
  // seconds, then Z or an offset such as +08:00.
  auto now = SessionEvent::MessagesChanged("s1", "m1", 1);
  EXPECT_EQ(now.type, "messages_changed");
  EXPECT_TRUE(std::regex_match(now.occurred_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << now.occurred_at;
}

class SessionHubRoute : public SessionRoutesTest {
 protected:
  // This is the hub of the running server, so an Emit from the test reaches streams opened over
  // HTTP.
  EventHub& Hub() { return server_.server().Services().Get<EventHub>(); }

  // An open event stream that has seen its ": connected" (so it is subscribed).
  std::unique_ptr<SSEClient> Open(const std::string& token) {
    auto c = std::make_unique<SSEClient>(server_.port(), "GET", "/api/agent/session-events", token);
    auto head = c->Head();
    // EXPECT and the check on head are used because ASSERT macros cannot stand in a function that
    // returns a value.
    EXPECT_TRUE(head && head->status == 200);
    if (head) {
      EXPECT_EQ(head->Header("content-type"), "text/event-stream; charset=utf-8");
      EXPECT_EQ(head->Header("cache-control"), "no-cache");
      // This header tells an nginx proxy not to buffer the response, which would hold events back.
      EXPECT_EQ(head->Header("x-accel-buffering"), "no");
    }
    EXPECT_EQ(c->NextFrame(), ": connected");
    return c;
  }

  // Polls up to 500 times at 10 ms, about five seconds, then reads the count once more for the
  // answer.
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
  // The stranger's next frame must be its own s2 event; had the first Emit leaked to it, the s1
  // frame would come out here instead.
  Hub().Emit(static_cast<uint64_t>(other_id_), SessionEvent{"messages_changed", "s2"});
  EXPECT_EQ(stranger->NextFrame(), R"(data: {"type":"messages_changed","session_id":"s2"})");
}

TEST_F(SessionHubRoute, ClosedWindowsLeaveTheHub) {
  auto first = Open(user_);
  auto second = Open(user_);
  EXPECT_TRUE(WaitStreams(user_id_, 2));
  // Only the client side closes; the count falls once the server has noticed and unsubscribed the
  // stream.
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
    // 5000 events of 4 KiB make about 20 MB for each window, and neither window reads meanwhile.
    for (int i = 0; i < 5000; ++i) Hub().Emit(static_cast<uint64_t>(user_id_), SessionEvent{"messages_changed", big});
  });
  // An Emit that waited for the stalled socket would keep this future from becoming ready.
  ASSERT_EQ(offers.wait_for(10s), std::future_status::ready);
  // The reading window lost part of the flood too (it read nothing meanwhile), but gets what
  // comes once it has read what its connection still held.
  std::atomic<bool> seen{false};
  auto later = std::async(std::launch::async, [&] {
    // The event is repeated because one sent while the connection is still full may be dropped;
    // 1000 rounds of 20 ms give the reader about 20 seconds.
    for (int i = 0; i < 1000 && !seen; ++i) {
      Hub().Emit(static_cast<uint64_t>(user_id_), SessionEvent{"messages_changed", "last"});
      std::this_thread::sleep_for(20ms);
    }
  });
  std::string frame;
  // Skips what is left of the flood; an empty frame means that the stream ended, which fails the
  // check below.
  do frame = reading->NextFrame();
  while (!frame.empty() && frame.find("\"last\"") == std::string::npos);
  // Set before the wait, or the wait would last until the sender had used up its rounds.
  seen = true;
  later.wait();
  EXPECT_FALSE(frame.empty());
}

TEST_F(SessionHubRoute, TheThirtyThirdStreamOfAUserClosesTheOldest) {
  std::vector<std::unique_ptr<SSEClient>> windows;
  for (int i = 0; i < 32; ++i) windows.push_back(Open(user_));
  auto stranger = Open(other_);
  // All 32 must be counted first, so that the next one is surely the stream over the limit.
  ASSERT_TRUE(WaitStreams(user_id_, 32));
  windows.push_back(Open(user_));
  EXPECT_EQ(windows.front()->NextFrame(), "");  // the oldest ends
  EXPECT_TRUE(WaitStreams(user_id_, 32));
  EXPECT_TRUE(WaitStreams(other_id_, 1));
  Hub().Emit(static_cast<uint64_t>(user_id_), SessionEvent{"messages_changed", "s1"});
  // Samples windows 1, 9, 17 and 25; index 0 is the stream that was closed.
  for (size_t i = 1; i < windows.size(); i += 8)
    EXPECT_EQ(windows[i]->NextFrame(), R"(data: {"type":"messages_changed","session_id":"s1"})") << i;
}

TEST_F(SessionHubRoute, NeedsASignedInUser) {
  EXPECT_EQ(Call("GET", "/api/agent/session-events", "").status, 401);
}

}  // namespace
}  // namespace orv::agent::session

namespace orv::agent::session {
namespace {

// Linux lists one directory entry here for each thread of the process.
int CountThreads() {
  int n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class SessionHubManyStreams : public SessionRoutesTest {
 protected:
  // The raised limit leaves room for 1001 streams of one user; otherwise the hub would close the
  // older ones.
  SessionHubManyStreams() : SessionRoutesTest("max_event_streams_per_user = 2000\n") {}
};

TEST_F(SessionHubManyStreams, AThousandOpenStreamsDoNotAddAThreadEach) {
  // One stream is opened before the baseline count, so that threads started for a first stream are
  // already in it.
  auto warm = std::make_unique<SSEClient>(server_.port(), "GET", "/api/agent/session-events", user_);
  ASSERT_EQ(warm->NextFrame(), ": connected");
  const int before = CountThreads();
  std::vector<std::unique_ptr<SSEClient>> windows;
  for (int i = 0; i < 1000; ++i) {
    windows.push_back(std::make_unique<SSEClient>(server_.port(), "GET", "/api/agent/session-events", user_));
    ASSERT_EQ(windows.back()->NextFrame(), ": connected") << i;
  }
  auto& hub = server_.server().Services().Get<EventHub>();
  // The 1000 windows and the warm one make 1001.
  for (int i = 0; i < 500 && hub.Streams(static_cast<uint64_t>(user_id_)) != 1001; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(hub.Streams(static_cast<uint64_t>(user_id_)), 1001u);
  EXPECT_LE(CountThreads(), before + 50);  // a thread per stream would be a thousand more
  hub.Emit(static_cast<uint64_t>(user_id_), SessionEvent{"messages_changed", "s1"});
  EXPECT_EQ(windows.back()->NextFrame(), R"(data: {"type":"messages_changed","session_id":"s1"})");
}

}  // namespace
}  // namespace orv::agent::session
