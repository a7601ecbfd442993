#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modules/agent/model/session.h"
#include "modules/agent/kit/events.h"
#include "platform/db/mapper.h"
#include "support/seeded_db.h"
#include "support/event_recorder.h"
#include "support/wait.h"

namespace orv::agent::kit {
namespace {

using namespace std::chrono_literals;

using Recorder = test::EventRecorder;

std::vector<int64_t> Serials(const std::vector<Event>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(json::GetInt(e, "serial", -1));
  return out;
}
std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}
int CountDone(const std::vector<Event>& events) {
  int n = 0;
  for (const auto& e : events) n += IsDone(e) ? 1 : 0;
  return n;
}
Event Delta(int i) { return Event{{"type", "message_delta"}, {"delta", std::to_string(i)}}; }
Event Done() { return Event{{"type", "done"}}; }
const Event kIdleDone = Event{{"type", "done"}, {"status", "idle"}};

bool WaitUntil(const std::function<bool()>& pred) { return test::WaitUntil(pred, 5s, 200us); }

TEST(EventsStamp, SerialsAndTimestampsInEmitOrder) {
  RunEvents events(nullptr);
  Recorder sink;
  ASSERT_TRUE(events.Begin("s"));
  const Event given_time = Event{{"type", "error"}, {"message", "x"}, {"timestamp", "kept"}};
  events.Emit("s", sink.Sink(), Delta(1));
  events.Emit("s", sink.Sink(), given_time);
  events.Emit("s", sink.Sink(), Event());            // absent: an empty event
  events.Emit("s", sink.Sink(), Json::array({1}));   // not an object: empty too
  events.Emit("s", nullptr, Delta(5));               // no sink: still stamped and buffered

  auto got = sink.Events();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(Serials(got), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(got[0]["type"], "message_delta");
  EXPECT_EQ(got[0]["delta"], "1");
  auto stamped_at = Time::Parse(got[0]["timestamp"].get<std::string>());
  ASSERT_TRUE(stamped_at) << got[0]["timestamp"];
  EXPECT_NEAR(static_cast<double>(stamped_at->Unix()), static_cast<double>(Time::Now().Unix()), 5);
  EXPECT_NE(got[0]["timestamp"].get<std::string>().find('.'), std::string::npos);  // fractional seconds
  EXPECT_EQ(got[1]["timestamp"], "kept");
  EXPECT_EQ(got[1]["message"], "x");
  EXPECT_EQ(got[2].size(), 2u);  // serial and timestamp only
  EXPECT_EQ(got[3].size(), 2u);

  auto snap = events.Snap("s");
  EXPECT_TRUE(snap.active);
  EXPECT_EQ(Serials(snap.events), (std::vector<int64_t>{1, 2, 3, 4, 5}));

  // Prepare stamps without buffering, and takes a serial of its own.
  Event prepared = events.Prepare("s", Delta(6));
  EXPECT_EQ(prepared["serial"], 6);
  EXPECT_EQ(events.Snap("s").events.size(), 5u);
  events.Emit("s", nullptr, Delta(7));
  EXPECT_EQ(events.Snap("s").events.back()["serial"], 7);
}

TEST(EventsStamp, SessionsCountApart) {
  RunEvents events(nullptr);
  Recorder a, b;
  events.Emit("a", a.Sink(), Delta(1));
  events.Emit("b", b.Sink(), Delta(1));
  events.Emit("a", a.Sink(), Delta(2));
  EXPECT_EQ(Serials(a.Events()), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Serials(b.Events()), (std::vector<int64_t>{1}));
}

TEST(EventsBuffer, KeepsTheLatest500AndRestartsPerTurn) {
  RunEvents events(nullptr);
  ASSERT_TRUE(events.Begin("s"));
  for (int i = 1; i <= 501; ++i) events.Emit("s", nullptr, Delta(i));
  auto snap = events.Snap("s");
  EXPECT_EQ(Serials(snap.events), Range(2, 501));
  events.Emit("s", nullptr, Done());
  events.End("s");

  // The buffer outlives its turn, until the next one begins.
  EXPECT_FALSE(events.Snap("s").active);
  EXPECT_EQ(events.Snap("s").events.size(), 500u);

  ASSERT_TRUE(events.Begin("s"));
  EXPECT_TRUE(events.Snap("s").events.empty());
  Recorder sink;
  events.Emit("s", sink.Sink(), Delta(1));
  EXPECT_EQ(Serials(sink.Events()), (std::vector<int64_t>{1}));
}

// What the runtime keeps is bounded by the sessions running or followed: of the ended ones only
// the latest keep their turn, and a deleted session keeps nothing once its turn is over.
TEST(EventsBuffer, OnlyTheLatestEndedTurnsStayAndADeletedSessionsGo) {
  RunEvents events(nullptr);
  auto turn = [&](const std::string& id) {
    ASSERT_TRUE(events.Begin(id));
    events.Emit(id, nullptr, Delta(1));
    events.Emit(id, nullptr, Done());
    events.End(id);
  };
  ASSERT_TRUE(events.Begin("running"));
  events.Emit("running", nullptr, Delta(1));
  turn("followed");
  auto follower = events.Subscribe("followed");
  const size_t ended = kIdleSessionsKept + 20;
  for (size_t i = 0; i < ended; ++i) turn("s" + std::to_string(i));

  EXPECT_TRUE(events.Snap("s0").events.empty());
  EXPECT_TRUE(events.Snap("s19").events.empty());
  EXPECT_EQ(events.Snap("s20").events.size(), 2u);
  EXPECT_EQ(events.Snap("s" + std::to_string(ended - 1)).events.size(), 2u);
  EXPECT_EQ(events.Snap("running").events.size(), 1u);
  EXPECT_EQ(events.Snap("followed").events.size(), 2u);
  Recorder replayed;
  events.Replay(Context::Background(), "s0", replayed.Sink());
  EXPECT_EQ(replayed.Events(), std::vector<Event>{kIdleDone});

  // A deleted idle session's turn goes at once; a running one's when the turn ends.
  events.Forget("s20");
  EXPECT_TRUE(events.Snap("s20").events.empty());
  events.Forget("running");
  EXPECT_TRUE(events.Active("running"));
  EXPECT_EQ(events.Snap("running").events.size(), 1u);
  events.End("running");
  EXPECT_TRUE(events.Snap("running").events.empty());
  events.Unsubscribe("followed", follower);
}

TEST(EventsBuffer, BeginRefusesAnActiveSessionAndChangesNothing) {
  RunEvents events(nullptr);
  ASSERT_TRUE(events.Begin("s"));
  events.Emit("s", nullptr, Delta(1));
  EXPECT_FALSE(events.Begin("s"));
  EXPECT_EQ(events.Snap("s").events.size(), 1u);
  EXPECT_TRUE(events.Begin("other"));
  EXPECT_TRUE(events.Active("s"));
  events.End("s");
  EXPECT_FALSE(events.Active("s"));
  EXPECT_FALSE(events.Active("never"));
  EXPECT_TRUE(events.Begin("s"));
}

TEST(EventsBuffer, SinkForSendsThroughTheEventPath) {
  RunEvents events(nullptr);
  Recorder caller;
  ASSERT_TRUE(events.Begin("s"));
  EmitFunc sink = events.SinkFor("s", caller.Sink());
  sink(Delta(1));
  sink(Done());
  EXPECT_EQ(Serials(caller.Events()), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Serials(events.Snap("s").events), (std::vector<int64_t>{1, 2}));
}

class EventsStored : public test::SeededDBTest {
 protected:
  void Store(const std::string& session, int64_t serial, const std::string& payload) {
    model::Event row;
    row.session_id = session;
    row.serial = serial;
    row.type = "t";
    row.payload = payload;
    ASSERT_TRUE(db::Insert(*db_, model::EventModel(), row));
  }
  int64_t StoredCount(const std::string& session) {
    return db::Query(*db_, model::EventModel()).Where("session_id = ?", {db::V(session)}).Count().value_or(-1);
  }
};

TEST_F(EventsStored, ReplayFallsBackToStoredRowsInSerialOrder) {
  Store("s", 3, R"({"type":"message_delta","delta":"c","serial":3})");
  Store("s", 1, R"({"type":"message_delta","delta":"a","serial":1})");
  Store("s", 2, "not json");
  Store("s", 4, "[1]");
  Store("other", 1, R"({"type":"done"})");
  RunEvents events(db_);

  Recorder sink;
  events.Replay(Context::Background(), "s", sink.Sink());
  auto got = sink.Events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["delta"], "a");
  EXPECT_EQ(got[1]["delta"], "c");
  EXPECT_EQ(got[2], kIdleDone);

  // Stored rows that end with "done" get nothing added.
  Store("t", 1, R"({"type":"done","serial":1})");
  Recorder ended;
  events.Replay(Context::Background(), "t", ended.Sink());
  EXPECT_EQ(ended.Events().size(), 1u);
}

TEST_F(EventsStored, AtMostTheLowest1000StoredRowsAreSent) {
  for (int i = 1001; i >= 1; --i) Store("s", i, R"({"type":"message_delta","serial":)" + std::to_string(i) + "}");
  RunEvents events(db_);
  auto stored = events.LoadStored("s");
  EXPECT_EQ(Serials(stored), Range(1, 1000));
}

TEST_F(EventsStored, ResetClearsTheBufferAndTheStoredRowsOfThatSessionOnly) {
  Store("s", 1, R"({"type":"done"})");
  Store("other", 1, R"({"type":"done"})");
  RunEvents events(db_);
  events.Emit("s", nullptr, Delta(1));
  events.Reset("s");
  EXPECT_TRUE(events.Snap("s").events.empty());
  EXPECT_EQ(StoredCount("s"), 0);
  EXPECT_EQ(StoredCount("other"), 1);
  Recorder sink;
  events.Emit("s", sink.Sink(), Delta(1));
  EXPECT_EQ(Serials(sink.Events()), (std::vector<int64_t>{1}));

  ASSERT_TRUE(events.Begin("other"));
  events.ClearStored("other");
  EXPECT_EQ(StoredCount("other"), 0);
}

TEST(EventsReplay, IdleSessions) {
  RunEvents events(nullptr);

  // Never ran: only the idle "done".
  Recorder never;
  events.Replay(Context::Background(), "never", never.Sink());
  EXPECT_EQ(never.Events(), std::vector<Event>{kIdleDone});

  // Ended normally: the turn again, ending with its own "done", nothing added.
  ASSERT_TRUE(events.Begin("s"));
  Recorder live;
  events.Emit("s", live.Sink(), Delta(1));
  events.Emit("s", live.Sink(), Done());
  events.End("s");
  Recorder again;
  events.Replay(Context::Background(), "s", again.Sink());
  EXPECT_EQ(again.Events(), live.Events());

  // Ended without "done": the idle "done" closes it.
  ASSERT_TRUE(events.Begin("cut"));
  events.Emit("cut", nullptr, Delta(1));
  events.End("cut");
  Recorder cut;
  events.Replay(Context::Background(), "cut", cut.Sink());
  auto got = cut.Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], kIdleDone);
}

TEST(EventsReplay, DuringATurnSendsBufferedThenLiveAndReturnsAfterDone) {
  RunEvents events(nullptr);
  ASSERT_TRUE(events.Begin("s"));
  for (int i = 1; i <= 3; ++i) events.Emit("s", nullptr, Delta(i));

  Recorder follower;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    events.Replay(Context::Background(), "s", follower.Sink());
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return events.FollowerCount("s") == 1; }));
  for (int i = 4; i <= 6; ++i) events.Emit("s", nullptr, Delta(i));
  EXPECT_FALSE(returned.load());
  events.Emit("s", nullptr, Done());
  t.join();
  events.End("s");

  auto got = follower.Events();
  EXPECT_EQ(Serials(got), Range(1, 7));
  EXPECT_EQ(CountDone(got), 1);
  EXPECT_EQ(events.FollowerCount("s"), 0u);
}

TEST(EventsReplay, ATurnWhoseDoneIsBufferedButNotYetEndedIsNotFollowed) {
  // "done" is emitted before the turn is marked ended: a follower in between gets the turn
  // with its one "done" and returns at once.
  RunEvents events(nullptr);
  ASSERT_TRUE(events.Begin("s"));
  events.Emit("s", nullptr, Delta(1));
  events.Emit("s", nullptr, Done());
  Recorder follower;
  events.Replay(Context::Background(), "s", follower.Sink());
  EXPECT_EQ(Serials(follower.Events()), Range(1, 2));
  EXPECT_EQ(events.FollowerCount("s"), 0u);
}

TEST(EventsReplay, ReturnsWhenTheClientGoesAway) {
  RunEvents events(nullptr);
  ASSERT_TRUE(events.Begin("s"));
  events.Emit("s", nullptr, Delta(1));
  auto ctx = Context::WithCancel(Context::Background());
  Recorder follower;
  std::thread t([&] { events.Replay(ctx, "s", follower.Sink()); });
  ASSERT_TRUE(WaitUntil([&] { return events.FollowerCount("s") == 1; }));
  ctx->Cancel();
  t.join();
  EXPECT_EQ(events.FollowerCount("s"), 0u);
  EXPECT_EQ(Serials(follower.Events()), (std::vector<int64_t>{1}));  // no "done" of its own

  // A context that is already over: the buffered events, then straight back.
  Recorder late;
  events.Replay(ctx, "s", late.Sink());
  EXPECT_EQ(late.Events().size(), 1u);
  EXPECT_EQ(events.FollowerCount("s"), 0u);
}

TEST(EventsReplay, ATurnThatEndsWithoutDoneReleasesItsFollowers) {
  RunEvents events(nullptr);
  ASSERT_TRUE(events.Begin("s"));
  Recorder follower;
  std::thread t([&] { events.Replay(Context::Background(), "s", follower.Sink()); });
  ASSERT_TRUE(WaitUntil([&] { return events.FollowerCount("s") == 1; }));
  events.Emit("s", nullptr, Delta(1));
  events.End("s");
  t.join();
  auto got = follower.Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["serial"], 1);
  EXPECT_EQ(got[1], kIdleDone);
}

// A follower that stops reading misses what does not fit its 64 places, but never the "done";
// the turn and the other followers do not wait for it.
TEST(EventsReplay, ASlowFollowerMissesEventsButNotTheEnd) {
  RunEvents events(nullptr);
  ASSERT_TRUE(events.Begin("s"));

  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<bool> blocked{false};
  Recorder slow_got;
  EmitFunc slow_record = slow_got.Sink();
  EmitFunc slow = [&](const Event& e) {
    slow_record(e);
    blocked = true;
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return open; });
  };
  Recorder fast;
  std::thread slow_thread([&] { events.Replay(Context::Background(), "s", slow); });
  std::thread fast_thread([&] { events.Replay(Context::Background(), "s", fast.Sink()); });
  ASSERT_TRUE(WaitUntil([&] { return events.FollowerCount("s") == 2; }));

  Recorder turn;
  events.Emit("s", turn.Sink(), Delta(1));
  ASSERT_TRUE(WaitUntil([&] { return blocked.load(); }));
  // A reading follower keeps up (here the turn waits for it to read, so that it surely does).
  for (int i = 2; i <= 100; ++i) {
    events.Emit("s", turn.Sink(), Delta(i));
    ASSERT_TRUE(WaitUntil([&] { return fast.Events().size() == static_cast<size_t>(i); }));
  }
  events.Emit("s", turn.Sink(), Done());
  EXPECT_EQ(Serials(turn.Events()), Range(1, 101));  // the turn went on
  fast_thread.join();
  EXPECT_EQ(Serials(fast.Events()), Range(1, 101));

  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  slow_thread.join();
  events.End("s");
  auto expected = Range(1, 65);  // the one it was reading, then 64 queued
  expected.push_back(101);       // and the "done"
  EXPECT_EQ(Serials(slow_got.Events()), expected);
}

TEST(EventsQueue, AClosedQueueTakesNothing) {
  RunEvents events(nullptr);
  ASSERT_TRUE(events.Begin("s"));
  auto kept = events.Subscribe("s");
  auto dropped = events.Subscribe("s");
  events.Emit("s", nullptr, Delta(1));
  events.Unsubscribe("s", dropped);
  EXPECT_TRUE(dropped->Closed());
  EXPECT_EQ(dropped->Size(), 0u);
  events.Emit("s", nullptr, Delta(2));
  events.Emit("s", nullptr, Done());
  EXPECT_EQ(dropped->Size(), 0u);
  EXPECT_EQ(kept->Size(), 3u);
  EXPECT_FALSE(dropped->Offer(std::make_shared<const Event>(Done())));
  EXPECT_EQ(dropped->Next(nullptr), nullptr);
  events.Unsubscribe("s", kept);
  EXPECT_EQ(events.FollowerCount("s"), 0u);
}

TEST(EventsQueue, OffersRacingUnsubscribeNeverReachAClosedQueue) {
  RunEvents events(nullptr);
  ASSERT_TRUE(events.Begin("s"));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int i = 0;
    while (!stop) events.Emit("s", nullptr, Delta(++i));
  });
  std::vector<std::thread> followers;
  std::atomic<int> leaks{0};
  for (int f = 0; f < 4; ++f) {
    followers.emplace_back([&] {
      for (int round = 0; round < 300; ++round) {
        auto q = events.Subscribe("s");
        std::this_thread::yield();
        events.Unsubscribe("s", q);
        // Offers that were under way when it closed must not have landed.
        for (int spin = 0; spin < 20; ++spin) {
          if (q->Size() != 0) leaks++;
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : followers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(leaks.load(), 0);
  EXPECT_EQ(events.FollowerCount("s"), 0u);
}

// Followers join at random moments of many short turns: before the turn, during it, between
// its "done" and its end, and after. Each one sees a whole turn, in serial order from 1, with
// exactly one "done" at its end, and never waits past it.
TEST(EventsReplay, FollowersJoiningAtRandomMomentsLoseNothing) {
  // Room for a whole turn, so that only the hand-over from copy to queue is under test.
  RunEvents events(nullptr, 10000);
  std::mt19937 rng(12345);
  constexpr int kTurns = 150;
  constexpr int kFollowersPerTurn = 4;
  for (int turn = 0; turn < kTurns; ++turn) {
    const int length = static_cast<int>(rng() % 40);
    std::vector<int> delays;
    for (int f = 0; f < kFollowersPerTurn; ++f) delays.push_back(static_cast<int>(rng() % 400));

    std::vector<Recorder> got(kFollowersPerTurn);
    std::vector<std::thread> followers;
    auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < kFollowersPerTurn; ++f) {
      followers.emplace_back([&, f] {
        std::this_thread::sleep_until(start + std::chrono::microseconds(delays[f]));
        auto ctx = Context::WithTimeout(Context::Background(), 3s);
        events.Replay(ctx, "s", got[f].Sink());
      });
    }
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 150));
      ASSERT_TRUE(events.Begin("s"));
      for (int i = 1; i <= length; ++i) {
        events.Emit("s", nullptr, Delta(i));
        if (i % 8 == 0) std::this_thread::sleep_for(10us);
      }
      events.Emit("s", nullptr, Done());
      std::this_thread::sleep_for(20us);
      events.End("s");
    });
    writer.join();
    for (auto& t : followers) t.join();

    for (int f = 0; f < kFollowersPerTurn; ++f) {
      auto list = got[f].Events();
      ASSERT_FALSE(list.empty()) << "turn " << turn << " follower " << f;
      EXPECT_EQ(CountDone(list), 1) << "turn " << turn << " follower " << f;
      EXPECT_TRUE(IsDone(list.back())) << "turn " << turn << " follower " << f;
      if (list.back() == kIdleDone) {
        // Joined before the very first turn began.
        EXPECT_EQ(turn, 0);
        EXPECT_EQ(list.size(), 1u);
        continue;
      }
      // Either this turn or, when it joined before this turn began, the previous one.
      EXPECT_EQ(Serials(list), Range(1, static_cast<int64_t>(list.size()))) << "turn " << turn << " follower " << f;
    }
    EXPECT_EQ(events.FollowerCount("s"), 0u);
  }
}

}  // namespace
}  // namespace orv::agent::kit
