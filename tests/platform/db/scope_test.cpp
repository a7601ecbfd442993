// Connection use of the handle: one read connection per scope, a single writer that waiters
// queue for, concurrent writers and readers under WAL.
#include "platform/db/scope.h"
#include "platform/db/pool_size.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "support/writer_held.h"
#include "support/test_support.h"

namespace orv::db {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWalOptions = "?_txlock=immediate&_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)";

DB Open(const std::string& path) {
  auto opened = Database::Open(path);
  EXPECT_TRUE(opened) << opened.error().message;
  return opened ? *opened : nullptr;
}

using test::WriterHeld;

class Scopes : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = Open(dir_.Join("t.db") + kWalOptions);
    ASSERT_TRUE(db_);
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (id integer PRIMARY KEY AUTOINCREMENT, k integer, v text)"));
  }

  int64_t Count() {
    auto rows = db_->Query("SELECT count(*) AS n FROM t");
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? rows->front().Int("n") : -1;
  }

  test::TempDir dir_;
  DB db_;
};

TEST_F(Scopes, AllReadsOfAScopeShareOneConnectionGivenBackAtItsEnd) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (k) VALUES (1)"));
  auto before = db_->ReaderStats();
  for (int i = 0; i < 5; ++i) (void)Count();
  EXPECT_EQ(db_->ReaderStats().acquired - before.acquired, 5u) << "without a scope: one per statement";

  before = db_->ReaderStats();
  {
    ConnectionScope scope(db_);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Count(), 1);
    {
      ConnectionScope nested(db_);
      EXPECT_EQ(Count(), 1);
    }
    EXPECT_EQ(Count(), 1);
    auto inside = db_->ReaderStats();
    EXPECT_EQ(inside.acquired - before.acquired, 1u);
    EXPECT_EQ(inside.idle, inside.open - 1) << "the scope keeps its connection until it ends";
  }
  auto after = db_->ReaderStats();
  EXPECT_EQ(after.acquired - before.acquired, 1u);
  EXPECT_EQ(after.idle, after.open);
}

TEST_F(Scopes, ConnectionComesBackOnEarlyReturnAndException) {
  auto early = [&](bool stop) -> Result<int64_t> {
    ConnectionScope scope(db_);
    (void)Count();
    if (stop) return Fail("stopped");
    return Count();
  };
  EXPECT_FALSE(early(true));
  EXPECT_TRUE(early(false));
  EXPECT_THROW(
      {
        ConnectionScope scope(db_);
        (void)Count();
        throw std::runtime_error("handler failed");
      },
      std::runtime_error);
  auto stats = db_->ReaderStats();
  EXPECT_EQ(stats.idle, stats.open);

  // The wrapper the server installs around its handlers.
  auto handler = WithConnectionScope(db_, [&](int& reads) {
    reads = static_cast<int>(Count() + 1);
    if (reads > 0) throw std::runtime_error("after a read");
  });
  int reads = 0;
  EXPECT_THROW(handler(reads), std::runtime_error);
  EXPECT_EQ(reads, 1);
  stats = db_->ReaderStats();
  EXPECT_EQ(stats.idle, stats.open);
}

// A visitor that throws ends its scan, and the connection goes back all the same, with a scope
// and without: every reader of a file, and the one connection of an in-memory database (whose
// reads take the writer's turn). More throws than there are connections, then a write and a
// read must still be served; each wait ends at its owner's deadline at worst.
TEST_F(Scopes, AScanWhoseVisitorThrowsGivesItsConnectionBack) {
  auto memory = Database::Open(":memory:");
  ASSERT_TRUE(memory) << memory.error().message;
  ASSERT_TRUE((*memory)->Exec("CREATE TABLE t (id integer PRIMARY KEY AUTOINCREMENT, k integer, v text)"));
  const auto throwing = [](const Cursor&) { throw std::runtime_error("visitor failed"); };
  for (const DB& db : {db_, *memory}) {
    SCOPED_TRACE(db == db_ ? "file" : "memory");
    ASSERT_TRUE(db->Exec("INSERT INTO t (k) VALUES (1)"));
    // Without a scope, as many throws as there are connections (one more would wait forever, were
    // they lost); then more throws than that, each in a scope of its own.
    const size_t connections = db == db_ ? kReaderConnections : 1;
    for (size_t i = 0; i < connections; ++i)
      EXPECT_THROW((void)db->Scan("SELECT k FROM t", {}, throwing), std::runtime_error);
    for (size_t i = 0; i <= connections; ++i) {
      ConnectionScope scope(db, Context::WithTimeout(Context::Background(), 2s));
      EXPECT_THROW((void)db->Scan("SELECT k FROM t", {}, throwing), std::runtime_error);
    }
    auto served = std::async(std::launch::async, [&] {
      ConnectionScope bounded(db, Context::WithTimeout(Context::Background(), 10s));
      auto wrote = db->Exec("INSERT INTO t (k) VALUES (2)");
      if (!wrote) return wrote.error().message;
      auto read = db->Query("SELECT count(*) AS n FROM t");
      if (!read) return read.error().message;
      return std::string(read->front().Int("n") == 2 ? "" : "a row is missing");
    });
    EXPECT_EQ(served.get(), "");
    const auto readers = db->ReaderStats(), writer = db->WriterStats();
    EXPECT_EQ(readers.idle, readers.open);
    EXPECT_EQ(writer.idle, writer.open);
  }

  // A visitor that writes through the handle of its one-connection database is refused at once,
  // instead of waiting for the turn its own scan holds.
  const DB& one = *memory;
  Result<int64_t> wrote = 0;
  ConnectionScope bounded(one, Context::WithTimeout(Context::Background(), 10s));
  ASSERT_TRUE(one->Scan("SELECT k FROM t LIMIT 1", {}, [&](const Cursor&) { wrote = one->Exec("INSERT INTO t (k) VALUES (3)"); }));
  ASSERT_FALSE(wrote);
  EXPECT_FALSE(wrote.error().Is(ErrorCode::kUnavailable)) << "waited for itself: " << wrote.error().message;
}

TEST_F(Scopes, WritesInAScopeGoToTheWriterAndReadsSeeThem) {
  ConnectionScope scope(db_);
  EXPECT_EQ(Count(), 0);
  auto writer = db_->WriterStats();
  auto reader = db_->ReaderStats();

  ASSERT_TRUE(db_->Insert("INSERT INTO t (k) VALUES (?)", {V(1)}));
  ASSERT_TRUE(db_->Exec("UPDATE t SET v = 'x' WHERE k = ?", {V(1)}));
  // A query that writes, and one whose first words do not say it writes.
  auto returned = db_->Query("INSERT INTO t (k) VALUES (2) RETURNING id");
  ASSERT_TRUE(returned) << returned.error().message;
  EXPECT_EQ(returned->size(), 1u);
  auto cte = db_->Exec("WITH n(x) AS (VALUES (3)) INSERT INTO t (k) SELECT x FROM n");
  ASSERT_TRUE(cte) << cte.error().message;
  ASSERT_TRUE(db_->Transaction([](Tx& tx) -> Result<> {
    auto r = tx.Exec("INSERT INTO t (k) VALUES (4)");
    if (!r) return std::unexpected(r.error());
    return {};
  }));

  EXPECT_EQ(Count(), 4);
  EXPECT_EQ(db_->WriterStats().acquired - writer.acquired, 5u);
  EXPECT_EQ(db_->ReaderStats().acquired, reader.acquired) << "reads stayed on the scope's connection";
  EXPECT_EQ(db_->ReaderStats().open, 1u) << "writes took no reader";
}

TEST_F(Scopes, AReaderWaitingForAConnectionTakesOneParkedBetweenStatements) {
  // Every reader connection kept by a scope that sits idle between two statements.
  const int readers = 8;
  std::latch parked(readers);
  std::latch resume(1);
  std::vector<std::thread> holders;
  std::atomic<int> failures{0};
  for (int i = 0; i < readers; ++i) {
    holders.emplace_back([&] {
      ConnectionScope scope(db_);
      if (!db_->Query("SELECT 1")) ++failures;
      parked.count_down();
      resume.wait();
      if (!db_->Query("SELECT count(*) FROM t")) ++failures;
    });
  }
  parked.wait();
  EXPECT_EQ(db_->ReaderStats().open, static_cast<size_t>(readers));
  EXPECT_EQ(db_->ReaderStats().idle, 0u);

  auto outsider = std::async(std::launch::async, [&] { return db_->Query("SELECT 2 AS n"); });
  ASSERT_EQ(outsider.wait_for(5s), std::future_status::ready) << "the outsider waited for a scope to end";
  auto rows = outsider.get();
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->front().Int("n"), 2);

  resume.count_down();
  for (auto& t : holders) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto stats = db_->ReaderStats();
  EXPECT_EQ(stats.idle, stats.open);
}

// The readers a crowd opened are closed when the idle server gives its memory back, all but the
// first; the next crowd opens them again. A scope whose parked connection an outsider took, and
// which was closed meanwhile, reads on through another.
TEST_F(Scopes, ACrowdsReadersCloseWhenTheMemoryIsGivenBackAndOpenAgainForTheNext) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (k) VALUES (1)"));
  const int readers = 8;
  auto crowd = [&](bool release_while_parked) {
    std::latch parked(readers);
    std::latch resume(1);
    std::atomic<int> wrong{0};
    std::vector<std::thread> holders;
    for (int i = 0; i < readers; ++i) {
      holders.emplace_back([&] {
        ConnectionScope scope(db_);
        if (Count() != 1) ++wrong;
        parked.count_down();
        resume.wait();
        if (Count() != 1) ++wrong;
      });
    }
    parked.wait();
    EXPECT_EQ(db_->ReaderStats().open, static_cast<size_t>(readers));
    if (release_while_parked) {
      EXPECT_EQ(Count(), 1) << "an outsider takes a parked connection and gives it back";
      db_->ReleaseIdleMemory();
    }
    resume.count_down();
    for (auto& t : holders) t.join();
    EXPECT_EQ(wrong.load(), 0);
  };
  crowd(true);
  db_->ReleaseIdleMemory();
  EXPECT_EQ(db_->ReaderStats().open, 1u);
  EXPECT_EQ(Count(), 1);
  crowd(false);
  db_->ReleaseIdleMemory();
  EXPECT_EQ(db_->ReaderStats().open, 1u);
  EXPECT_EQ(Count(), 1);
}

TEST_F(Scopes, AWriterWaitsForTheWriterConnectionAndWakesWhenItIsReleased) {
  std::latch inside(1);
  std::promise<void> finish;
  auto holder = std::async(std::launch::async, [&] {
    return db_->Transaction([&](Tx& tx) -> Result<> {
      (void)tx.Exec("INSERT INTO t (k) VALUES (1)");
      inside.count_down();
      finish.get_future().wait();
      return {};
    });
  });
  inside.wait();
  auto waiter = std::async(std::launch::async, [&] { return db_->Exec("INSERT INTO t (k) VALUES (2)"); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "the writer is taken";
  finish.set_value();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(holder.get());
  EXPECT_EQ(Count(), 2);
}

// The writer is served first come, first served: waiters get it in the order they asked, and a
// holder that releases and asks again at once lines up behind them. On today's line the holder
// usually took it back before a woken waiter ran.
TEST_F(Scopes, TheWriterIsHandedOnInTheOrderOfAsking) {
  std::mutex mu;
  std::vector<std::string> served;
  auto serve = [&](const std::string& who) {
    return db_->Transaction([&](Tx& tx) -> Result<> {
      std::lock_guard lock(mu);
      served.push_back(who);
      auto n = tx.Exec("INSERT INTO t (v) VALUES (?)", {V(who)});
      if (!n) return std::unexpected(n.error());
      return {};
    });
  };
  auto wait_for_line = [&](size_t n) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (db_->WriterStats().waiting < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return db_->WriterStats().waiting;
  };
  constexpr int kWaiters = 6;
  std::latch inside(1);
  std::promise<void> finish;
  std::vector<std::future<Result<>>> waiters;
  auto holder = std::async(std::launch::async, [&] {
    auto first = db_->Transaction([&](Tx&) -> Result<> {
      inside.count_down();
      finish.get_future().wait();
      return {};
    });
    if (!first) return first;
    for (int again = 0; again < 3; ++again)
      if (auto r = serve("holder"); !r) return r;
    return Result<>{};
  });
  inside.wait();
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::async(std::launch::async, [&, i] { return serve("w" + std::to_string(i)); }));
    ASSERT_EQ(wait_for_line(static_cast<size_t>(i) + 1), static_cast<size_t>(i) + 1);
  }
  finish.set_value();
  EXPECT_TRUE(holder.get());
  for (auto& w : waiters) EXPECT_TRUE(w.get());
  std::vector<std::string> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back("w" + std::to_string(i));
  expected.insert(expected.end(), 3, "holder");
  EXPECT_EQ(served, expected);
  EXPECT_EQ(db_->WriterStats().waiting, 0u);
}

// A holder that writes again and again passes nobody: a waiter seen in line gets the writer once
// the transaction going on ends. The old pool let the busy thread take it back before the woken
// waiter ran, many times in a row.
TEST_F(Scopes, AWriterThatAsksAgainLinesUpBehindTheWaiters) {
  std::atomic<int64_t> held{0};
  std::atomic<bool> stop{false};
  auto busy = std::async(std::launch::async, [&] {
    while (!stop) {
      auto r = db_->Transaction([&](Tx& tx) -> Result<> {
        ++held;
        auto n = tx.Exec("INSERT INTO t (k) VALUES (1)");
        if (!n) return std::unexpected(n.error());
        return {};
      });
      if (!r) return r;
    }
    return Result<>{};
  });
  int measured = 0;
  int64_t most_passed = 0;
  for (int round = 0; round < 60; ++round) {
    std::atomic<int64_t> at_grant{-1};
    std::atomic<bool> done{false};
    auto waiter = std::async(std::launch::async, [&] {
      auto r = db_->Transaction([&](Tx&) -> Result<> {
        at_grant = held.load();
        return {};
      });
      done = true;
      return r;
    });
    int64_t in_line = -1;
    while (!done) {
      if (db_->WriterStats().waiting > 0) {
        in_line = held.load();
        break;
      }
    }
    ASSERT_TRUE(waiter.get());
    if (in_line < 0) continue;  // it found the writer free: nothing to measure
    ++measured;
    most_passed = std::max(most_passed, at_grant.load() - in_line);
  }
  stop = true;
  EXPECT_TRUE(busy.get());
  EXPECT_GT(measured, 10);
  EXPECT_LE(most_passed, 1) << "the busy writer took the writer again while a waiter was in line";
}

// The wait for the writer is a queue, not a time-out: a writer waits past the busy timeout
// (which is for a lock another connection holds) and gets its turn.
TEST_F(Scopes, AWriterWaitsItsTurnPastTheBusyTimeout) {
  DB db = Open(dir_.Join("busy.db") + "?_txlock=immediate&_pragma=busy_timeout(100)&_pragma=journal_mode(WAL)");
  ASSERT_TRUE(db->Exec("CREATE TABLE t (k)"));
  WriterHeld holder(*db);
  auto waiter = std::async(std::launch::async, [&] { return db->Exec("INSERT INTO t (k) VALUES (1)"); });
  EXPECT_EQ(waiter.wait_for(400ms), std::future_status::timeout) << "still in line past the busy timeout";
  ASSERT_TRUE(holder.Release());
  auto written = waiter.get();
  EXPECT_TRUE(written) << written.error().message;
  auto rows = db->Query("SELECT count(*) AS n FROM t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().Int("n"), 1);
}

// A waiter whose owner ends (its client went away) leaves the line as the store's passing
// failure; the one holding the writer goes on, and the next in line is served.
TEST_F(Scopes, AWaitForTheWriterEndsWithItsOwner) {
  std::latch inside(1);
  std::promise<void> finish;
  auto holder = std::async(std::launch::async, [&] {
    return db_->Transaction([&](Tx& tx) -> Result<> {
      inside.count_down();
      finish.get_future().wait();
      auto n = tx.Exec("INSERT INTO t (k) VALUES (1)");
      if (!n) return std::unexpected(n.error());
      return {};
    });
  });
  inside.wait();
  ContextPtr owner = Context::WithCancel(Context::Background());
  auto left = std::async(std::launch::async, [&] {
    ConnectionScope scope(db_, owner);
    return db_->Exec("INSERT INTO t (k) VALUES (2)");
  });
  auto stays = std::async(std::launch::async, [&] {
    ConnectionScope scope(db_, Context::WithCancel(Context::Background()));
    return db_->Exec("INSERT INTO t (k) VALUES (3)");
  });
  EXPECT_EQ(left.wait_for(100ms), std::future_status::timeout);
  owner->Cancel();
  auto gave_up = left.get();
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(gave_up.error().Is(ErrorCode::kUnavailable)) << gave_up.error().message;
  EXPECT_EQ(gave_up.error().HTTPStatus(), 503);
  finish.set_value();
  EXPECT_TRUE(holder.get());
  EXPECT_TRUE(stays.get());
  auto rows = db_->Query("SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(0).Int("k"), 1);
  EXPECT_EQ(rows->at(1).Int("k"), 3);
}

// Work that outlives its request names its own owner: while an OwnerScope lives, the end of the
// request's context no longer ends the thread's wait for the writer, the end of the work's does;
// after it, the request's owns the waits again. A thread without a scope gets one for that time.
TEST_F(Scopes, AnOwnerScopeHandsTheThreadsWaitsToItsOwnerAndBack) {
  WriterHeld holder(*db_);
  ContextPtr request = Context::WithCancel(Context::Background());
  ContextPtr run = Context::WithCancel(Context::Background());
  request->Cancel();  // the client left before the run's write
  auto runs = std::async(std::launch::async, [&] {
    ConnectionScope scope(db_, request);
    Result<int64_t> in_run = [&] {
      OwnerScope owned(db_, run);
      return db_->Exec("INSERT INTO t (k) VALUES (1)");
    }();
    Result<int64_t> after = db_->Exec("INSERT INTO t (k) VALUES (2)");
    return std::make_pair(in_run, after);
  });
  EXPECT_EQ(runs.wait_for(150ms), std::future_status::timeout) << "the run's write waits its turn";
  ASSERT_TRUE(holder.Release());
  auto [in_run, after] = runs.get();
  EXPECT_TRUE(in_run) << in_run.error().message;
  EXPECT_TRUE(after) << "the writer is free now";
  EXPECT_EQ(Count(), 2);

  // The run's own end ends its wait; and the request's owner is back once the scope ends.
  WriterHeld second(*db_);
  ContextPtr ended_run = Context::WithCancel(Context::Background());
  auto waits = std::async(std::launch::async, [&] {
    OwnerScope owned(db_, ended_run);  // no scope on this thread before
    return db_->Exec("INSERT INTO t (k) VALUES (3)");
  });
  EXPECT_EQ(waits.wait_for(100ms), std::future_status::timeout);
  ended_run->Cancel();
  auto gave_up = waits.get();
  EXPECT_FALSE(gave_up);
  {
    ConnectionScope scope(db_, request);
    { OwnerScope owned(db_, run); }
    auto refused = db_->Exec("INSERT INTO t (k) VALUES (4)");
    EXPECT_FALSE(refused) << "the request's owner, done, owns the waits again";
  }
  EXPECT_TRUE(second.Release());
  EXPECT_EQ(Count(), 2);
}

// A scope whose owner is already done does not wait at all when the writer is taken.
TEST_F(Scopes, AnOwnerAlreadyDoneDoesNotJoinTheLine) {
  ContextPtr owner = Context::WithCancel(Context::Background());
  owner->Cancel();
  ConnectionScope scope(db_, owner);
  EXPECT_TRUE(db_->Exec("INSERT INTO t (k) VALUES (1)")) << "a free writer is taken whatever the owner";
  WriterHeld holder(*db_);
  auto refused = db_->Exec("INSERT INTO t (k) VALUES (2)");
  EXPECT_TRUE(holder.Release());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorCode::kUnavailable));
}

TEST_F(Scopes, AHandleWriteInsideTheThreadsOwnTransactionFailsAtOnceAndHooksMayWrite) {
  db_->AfterCommit("t", Op::Create, [&](const HookEvent& e) {
    EXPECT_TRUE(db_->Exec("UPDATE t SET v = 'hooked' WHERE id = ?", {V(e.ids.at(0))}));
  });
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(db_->Transaction([&](Tx& tx) -> Result<> {
    auto id = tx.Insert("INSERT INTO t (k) VALUES (1)");
    if (!id) return std::unexpected(id.error());
    EXPECT_FALSE(db_->Exec("INSERT INTO t (k) VALUES (2)"));
    EXPECT_EQ(Count(), 0) << "reads through the handle see the last commit";
    tx.NotifyCommitted({"t", Op::Create, {*id}});
    return {};
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto rows = db_->Query("SELECT v FROM t");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Text("v"), "hooked");
}

TEST_F(Scopes, ManyWritersAndReadersAtOnceLoseNothingAndMeetNoBusyError) {
  const int writers = 16, writes = 20, readers = 6;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::string first_error;
  std::mutex error_mu;
  auto failed = [&](const Error& e) {
    std::lock_guard lock(error_mu);
    if (failures++ == 0) first_error = e.message;
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      ConnectionScope scope(db_);
      for (int i = 0; i < writes; ++i) {
        if (i % 2 == 0) {
          if (auto r = db_->Insert("INSERT INTO t (k, v) VALUES (?, 'plain')", {V(w * writes + i)}); !r) failed(r.error());
        } else {
          auto r = db_->ImmediateTransaction([&](Tx& tx) -> Result<> {
            auto seen = tx.Query("SELECT count(*) AS n FROM t");
            if (!seen) return std::unexpected(seen.error());
            auto in = tx.Insert("INSERT INTO t (k, v) VALUES (?, 'tx')", {V(w * writes + i)});
            if (!in) return std::unexpected(in.error());
            return {};
          });
          if (!r) failed(r.error());
        }
        if (auto r = db_->Query("SELECT count(*) FROM t WHERE k = ?", {V(w)}); !r) failed(r.error());
      }
    });
  }
  std::vector<std::thread> reading;
  for (int r = 0; r < readers; ++r) {
    reading.emplace_back([&] {
      int64_t last = 0;
      while (writing) {
        ConnectionScope scope(db_);
        auto rows = db_->Query("SELECT count(*) AS n FROM t");
        if (!rows) {
          failed(rows.error());
          continue;
        }
        int64_t n = rows->front().Int("n");
        if (n < last) failed(Error{0, "a reader saw the count go down"});
        last = n;
      }
    });
  }
  for (auto& t : threads) t.join();
  writing = false;
  for (auto& t : reading) t.join();

  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(Count(), writers * writes);
  auto distinct = db_->Query("SELECT count(DISTINCT k) AS n FROM t");
  ASSERT_TRUE(distinct);
  EXPECT_EQ(distinct->front().Int("n"), writers * writes);
}

TEST(MemoryScopes, OneConnectionServesScopesAndTransactions) {
  auto opened = Database::Open(":memory:");
  ASSERT_TRUE(opened) << opened.error().message;
  DB db = *opened;
  ASSERT_TRUE(db->Exec("CREATE TABLE t (k)"));
  ConnectionScope scope(db);
  EXPECT_TRUE(db->Query("SELECT count(*) FROM t"));
  ASSERT_TRUE(db->Transaction([](Tx& tx) -> Result<> {
    auto r = tx.Exec("INSERT INTO t (k) VALUES (1)");
    if (!r) return std::unexpected(r.error());
    return {};
  }));
  auto rows = db->Query("SELECT count(*) AS n FROM t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().Int("n"), 1);
  EXPECT_EQ(db->ReaderStats().open, 1u);
}

}  // namespace
}  // namespace orv::db
