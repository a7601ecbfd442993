#pragma once
// The threads that run one of the server's I/O loops and, on it, the request handlers. A handler runs
// on the thread that read its request, so a quick answer costs no hand-over between threads.
// Handlers block (database, subprocesses, streams), so the pool keeps a number of spare
// threads beyond those inside a handler: one starts when a handler begins and too few would
// be left, and a surplus thread exits after kIdleExit. A long handler never keeps the loop
// from the other connections. Threads get an explicit stack size, so deep recursion in a
// handler has a known budget whatever the platform's default.
//
// Handlers that compute run at most `limit` at a time; more would only take turns on the cores
// and queue for the database's readers. The others wait in arrival order, and the thread that
// ends a handler runs the next one. A handler that streams, or that runs past kStall while
// others wait, stops counting against the limit, so blocking handlers never hold quick ones back.
#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace orv::http::internal {

class LoopThreads {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::move_only_function<void()>;
  static constexpr size_t kStackBytes = 8u << 20;
  static constexpr std::chrono::seconds kIdleExit{10};
  static constexpr std::chrono::milliseconds kStall{10};

  // spare: the threads kept free for the loop while handlers run (at least one).
  // limit: the handlers that count as running at once (at least one).
  LoopThreads(boost::asio::io_context& io, size_t spare, size_t limit);
  ~LoopThreads();
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  // Starts the spare threads.
  void Start();
  // Runs a handler on a loop thread: next on the calling loop thread while under the limit,
  // otherwise once its turn comes.
  void Submit(Task handler);
  // The handler running on the calling thread streams or waits: it no longer counts.
  static void MarkBlocking();
  // The calling loop thread begins a handler (which may block). False when no thread is left
  // for the loop and none could be started: the handler must not run.
  bool Enter();
  void Leave();
  // After the loop was stopped: waits for every thread to end.
  void Join();
  size_t Threads() const;
  // The body of every thread.
  void Run();

 private:
  // A handler admitted under the limit, while it runs.
  struct Admitted {
    LoopThreads* owner;
    Clock::time_point since;
    bool counted = true;
  };
  static thread_local Admitted* current_;

  void RunAdmitted(Task handler);
  void Uncount(Admitted& a);
  // Takes a slot for the next queued handler, if one is free.
  Task NextLocked();
  void ArmStallCheckLocked();
  void OnStallCheck();
  bool StartThreadLocked();
  void JoinFinishedLocked();

  boost::asio::io_context& io_;
  const size_t spare_;
  const size_t limit_;
  mutable std::mutex mu_;
  size_t threads_ = 0;
  size_t busy_ = 0;  // threads inside a handler
  std::vector<pthread_t> running_;
  std::vector<pthread_t> finished_;  // ended, not joined yet
  std::vector<Admitted*> counted_;   // the handlers counted against the limit
  std::deque<Task> waiting_;
  boost::asio::steady_timer stall_timer_;
  bool stall_check_armed_ = false;
};

// Counts the calling thread as inside a handler while it lives.
class InHandler {
 public:
  explicit InHandler(LoopThreads& threads) : threads_(threads), entered_(threads.Enter()) {}
  ~InHandler() {
    if (entered_) threads_.Leave();
  }
  InHandler(const InHandler&) = delete;
  InHandler& operator=(const InHandler&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  LoopThreads& threads_;
  bool entered_;
};

}  // namespace orv::http::internal
