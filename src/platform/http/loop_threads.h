#pragma once
// The threads that run one of the server's I/O loops and, between its steps, the request
// handlers. A handler runs on the thread that read its request, so a quick answer costs no
// hand-over between threads.
//
// One thread at a time runs the loop (a runner); the loop's other threads wait apart, outside
// it, so that no step of the loop wakes a thread for nothing. A runner that begins a handler
// leaves the loop without a runner for as long as the handler takes: quick ones take
// microseconds. Handlers block (database, subprocesses, streams), so another thread (one that
// waits apart, else a new one) takes the loop over at once when a handler declares that it
// blocks (MarkBlocking), and otherwise when the watch (LoopWatch, one thread per server) finds
// the loop without a runner for kCover. A surplus runner waits apart again, and a thread that
// waited kIdleExit ends; the next thread to end joins it. Threads get an
// explicit stack size, so deep recursion in a handler has a known budget whatever the
// platform's default.
//
// Handlers that compute run at most `limit` at a time; more would only take turns on the cores
// and queue for the database's readers. The others wait in arrival order, and the thread that
// ends a handler runs the next one. A handler that streams, or that runs past kStall while
// others wait, stops counting against the limit, so blocking handlers never hold quick ones back.
#include <pthread.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orv::http::internal {

class LoopWatch;

class LoopThreads {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::move_only_function<void()>;
  static constexpr size_t kStackBytes = 8u << 20;
  static constexpr std::chrono::seconds kIdleExit{10};
  static constexpr std::chrono::milliseconds kStall{10};
  static constexpr std::chrono::milliseconds kCover{1};

  // limit: the handlers that count as running at once (at least one).
  LoopThreads(boost::asio::io_context& io, size_t limit, LoopWatch& watch);
  ~LoopThreads();
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  // Starts the first runner.
  void Start();
  // Runs a handler on a loop thread, from a step of the loop: next on the calling thread,
  // once the step has ended, while under the limit; otherwise once its turn comes.
  void Submit(Task handler);
  // The handler running on the calling thread streams or waits: it no longer counts, and the
  // loop gets another runner if it has none.
  static void MarkBlocking();
  // The calling loop thread begins and ends a handler (which may block).
  void Enter();
  void Leave();
  // For the watch, about every kCover: gives the loop a runner when every thread has been
  // inside a handler since the last call. True while the loop has no runner or handlers have
  // begun since the last call; a handler that waits beside a runner (a WebSocket's, for hours)
  // keeps nobody looking.
  bool CoverIfStalled();
  // After the loop was stopped: wakes the waiting threads and waits for every thread to end.
  void Join();

 private:
  // A handler admitted under the limit, while it runs.
  struct Admitted {
    LoopThreads* owner;
    Clock::time_point since;
    bool counted = true;
  };
  static thread_local Admitted* current_;
  // On a loop thread: where a step leaves the handler that the thread runs once the step has
  // ended (see Run); null on other threads.
  static thread_local Task* stash_;

  // The body of every thread.
  void Run();
  static void* ThreadMain(void* self);
  void Stash(Task handler);
  // Runs the handler a step stashed, if any, outside the loop's own steps.
  void RunStashed();
  void RunAdmitted(Task handler);
  // Hands a handler to whichever loop thread runs the posted step.
  void PostAdmitted(Task handler);
  void Uncount(Admitted& a);
  // Takes a slot for the next queued handler, if one is free.
  Task NextLocked();
  void ArmStallCheckLocked();
  void OnStallCheck();
  size_t RunnersLocked() const { return threads_ + woken_ - busy_ - waiting_threads_; }
  void CoverLocked();
  // A runner beside another runner waits apart; false when it waited so long that it ends.
  bool WaitApartIfSurplus(std::unique_lock<std::mutex>& lock);
  bool StartThreadLocked();
  void JoinFinishedLocked();

  boost::asio::io_context& io_;
  LoopWatch& watch_;
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable apart_;  // where the threads that are no runners wait
  size_t threads_ = 0;
  size_t busy_ = 0;              // threads inside a handler
  size_t waiting_threads_ = 0;   // threads waiting apart
  size_t woken_ = 0;             // of those, told to run the loop and not yet up
  uint64_t entered_ = 0;         // handlers begun, for the watch
  uint64_t entered_seen_ = 0;
  bool uncovered_before_ = false;  // at the watch's last look
  Clock::time_point start_failed_at_{};
  bool stopping_ = false;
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
  explicit InHandler(LoopThreads& threads) : threads_(threads) { threads_.Enter(); }
  ~InHandler() { threads_.Leave(); }
  InHandler(const InHandler&) = delete;
  InHandler& operator=(const InHandler&) = delete;

 private:
  LoopThreads& threads_;
};

// One thread per server that gives a loop a runner when its handlers have held every one of
// its threads for kCover. It looks about every kCover while handlers begin and sleeps once
// none has begun for kQuiet; the next handler wakes it.
class LoopWatch {
 public:
  static constexpr std::chrono::milliseconds kQuiet{200};

  LoopWatch() = default;
  ~LoopWatch() { Stop(); }
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;

  void Watch(LoopThreads& loop) { loops_.push_back(&loop); }
  void Start();
  void Stop();
  // A handler began: wakes the watch when it sleeps.
  void Poke() {
    if (asleep_.load()) Wake();
  }

 private:
  void Run();
  void Wake();
  bool AnyActive();

  std::vector<LoopThreads*> loops_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> asleep_{false};
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orv::http::internal
