#pragma once
// The threads that run one of the server's I/O loops and, on it, the request handlers. A handler runs
// on the thread that read its request, so a quick answer costs no hand-over between threads.
// Handlers block (database, subprocesses, streams), so the pool keeps a number of spare
// threads beyond those inside a handler: one starts when a handler begins and too few would
// be left, and a surplus thread exits after kIdleExit. A long handler never keeps the loop
// from the other connections. Threads get an explicit stack size, so deep recursion in a
// handler has a known budget whatever the platform's default.
#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <mutex>
#include <vector>

namespace orv::http::internal {

class LoopThreads {
 public:
  static constexpr size_t kStackBytes = 8u << 20;
  static constexpr std::chrono::seconds kIdleExit{10};

  // spare: the threads kept free for the loop while handlers run (at least one).
  LoopThreads(boost::asio::io_context& io, size_t spare);
  ~LoopThreads();
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  // Starts the spare threads.
  void Start();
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
  bool StartThreadLocked();
  void JoinFinishedLocked();

  boost::asio::io_context& io_;
  const size_t spare_;
  mutable std::mutex mu_;
  size_t threads_ = 0;
  size_t busy_ = 0;  // threads inside a handler
  std::vector<pthread_t> running_;
  std::vector<pthread_t> finished_;  // ended, not joined yet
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
