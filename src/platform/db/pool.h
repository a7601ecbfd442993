#pragma once
// The connections behind a database handle: the reader pool, whose release wakes one waiter
// (the longest one), and that lets a connection stay pinned to a scope between its statements
// while nobody waits (a waiter takes a connection parked between two statements of a scope, so
// that a long request never keeps a connection from the others); and the writer lane, the one
// write connection, served first come, first served.
//
// Each wait is a queue, not a time-out: a waiter waits its turn for as long as it takes, unless
// its owner (a request's context) ends first or the handle closes. A crowd makes a statement
// slower, never refused.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/db/statement_cache.h"

struct sqlite3;

namespace orv::db::detail {

struct Connection {
  explicit Connection(sqlite3* h) : handle(h) {}
  sqlite3* handle;
  StatementCache statements;
  // The token of the scope that keeps this connection between two of its statements; zero
  // while it is idle in the pool or running a statement. A waiter may take a parked one.
  std::atomic<uint64_t> parked_by{0};
};

class Pool {
 public:
  using Clock = std::chrono::steady_clock;
  using Connect = std::function<Result<sqlite3*>()>;

  // How long a waiter leaves parked connections to their scopes before taking one. Within it a
  // short request keeps its connection for all its statements and the waiter gets one when a
  // scope ends: one hand-over per request, not one per statement (which, with many more
  // requests than connections, costs a sleep and a wake-up for every statement). A scope that
  // keeps its connection longer (a stream) gives it up between two statements.
  static constexpr std::chrono::milliseconds kGrace{2};

  Pool(size_t max_open, Connect connect);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // What ends a wait before a connection comes: the owner's end (a client that went away, a
  // request's deadline), and a deadline of the caller's own. Neither: the wait lasts until a
  // connection comes or the pool closes.
  struct Wait {
    ContextPtr owner;
    std::optional<Clock::time_point> deadline;
  };

  // An idle connection, a new one while fewer than max_open exist, a parked one, or one
  // released later (waiters are woken in arrival order). A wait that ends first fails as
  // kUnavailable ("database is locked" past the deadline, the owner's reason when it ended).
  Result<Connection*> Acquire(const Wait& wait = {});
  void Release(Connection* c);

  // Parks c for the scope token between statements; when a waiter has waited past the grace
  // time (or the pool closes) c is released at once instead. False when c is no longer the
  // scope's.
  bool Park(Connection* c, uint64_t token);
  // Takes a parked connection back for its scope; false when a waiter took it meanwhile.
  static bool Unpark(Connection* c, uint64_t token);

  // Refuses new acquisitions, waits for the connections in use and closes them all.
  void CloseAll();
  bool Closed() const { return closed_.load(); }

  // Runs fn on each idle connection, none of which is handed out meanwhile.
  void ForEachIdle(const std::function<void(Connection&)>& fn);
  // Closes the idle connections but the first one opened, which lives on; the next askers open
  // new ones (up to max_open, as ever).
  void CloseIdleButFirst();

  struct Stats {
    size_t open = 0;
    size_t idle = 0;
    uint64_t acquired = 0;  // connections handed out since the start
    size_t waiting = 0;     // askers in line now
  };
  Stats Counts();

 private:
  struct Waiter {
    std::condition_variable cv;
    bool retry = false;  // a slot to open a connection came free
    bool hungry = false;
  };
  Result<Connection*> Take(const Wait& wait);
  Connection* StealParked();
  void WakeAll();
  Waiter* PopWaiter();
  void Leave(Waiter* w);
  void WakeForRetry();

  const size_t max_open_;
  Connect connect_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> all_;  // kept until destruction: scopes may point here
  std::vector<Connection*> idle_;
  std::vector<Connection*> closed_idle_;  // of all_, closed while idle: the next openings reuse them
  std::deque<Waiter*> waiters_;
  std::atomic<size_t> waiting_{0};
  std::atomic<size_t> hungry_{0};  // waiters past the grace time
  std::atomic<uint64_t> acquired_{0};
  size_t open_ = 0;
  std::atomic<bool> closed_{false};
  std::condition_variable drained_;

  // What an owner's end reaches: the pool while it lives. An owner may end after the pool is
  // gone (its hook is removed, but may already be running).
  struct Waker {
    std::mutex mu;
    Pool* pool = nullptr;
  };
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
};

// The one write connection, opened at its first use and handed from one holder straight to the
// next in the order they asked: a holder that releases and asks again lines up behind those
// already waiting, and nobody passes a waiter.
class WriterLane {
 public:
  WriterLane(Pool::Connect connect);
  ~WriterLane();
  WriterLane(const WriterLane&) = delete;
  WriterLane& operator=(const WriterLane&) = delete;

  // The connection once every earlier asker had its turn. A wait that ends first (the owner's
  // end, the deadline, the lane closing) fails as kUnavailable and leaves the line.
  Result<Connection*> Acquire(const Pool::Wait& wait = {});
  // Hands the connection to the longest waiter, or leaves it free.
  void Release(Connection* c);

  // Refuses new turns, waits for the holder to release and closes the connection.
  void CloseAll();
  // Runs fn on the connection when it is open and free, handing it to nobody meanwhile.
  void ForEachIdle(const std::function<void(Connection&)>& fn);
  Pool::Stats Counts();

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;  // the turn is this waiter's: the lane is held for it
  };
  // The turn passes to the longest waiter, or the lane becomes free. Called with mu_ held.
  void PassTurn();
  void WakeAll();
  Result<Connection*> Open(std::unique_lock<std::mutex>& lock);

  Pool::Connect connect_;
  std::mutex mu_;
  std::unique_ptr<Connection> conn_;
  bool held_ = false;  // a holder has the turn (and the connection, or is opening it)
  bool closed_ = false;
  std::deque<Waiter*> waiters_;
  std::atomic<uint64_t> acquired_{0};
  std::condition_variable released_;

  struct Waker {
    std::mutex mu;
    WriterLane* lane = nullptr;
  };
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
};

// A fresh scope token, never zero.
uint64_t NewScopeToken();

}  // namespace orv::db::detail
