#pragma once
// Delayed work of the shell (the preview's hide timer, the tray's flashing): one thread runs
// each piece when it falls due. Tests drive a scheduler of their own with a clock they move.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/core/clock.h"

namespace orv::desktop {

class Scheduler {
 public:
  using Id = uint64_t;
  virtual ~Scheduler() = default;
  // Runs fn once after delay; the id cancels it until it starts.
  virtual Id After(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual void Cancel(Id id) = 0;
  // Elapsed time, for the spacing of what the shell does (a correction of the wall clock must not
  // silence it for as long as the step).
  virtual ElapsedClock clock() const = 0;
};

class ThreadScheduler : public Scheduler {
 public:
  ThreadScheduler();
  // Drops what has not run and joins the thread.
  ~ThreadScheduler() override;
  Id After(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void Cancel(Id id) override;
  ElapsedClock clock() const override { return ElapsedClock(); }

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, std::pair<Id, std::function<void()>>> due_;
  Id next_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orv::desktop
