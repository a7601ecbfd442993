#pragma once
// Background work of a long-lived service (the chat bots' managers): short tasks on threads of
// their own (a connection attempt, one chat event, one stream flush), each tracked so that Stop
// waits for them, and one timer thread for the waits between attempts and the heartbeats, so a
// live connection need not hold a thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace orv {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own; false (fn not run) once stopped or when the system makes
  // no thread.
  bool Spawn(std::function<void()> fn);
  // Waits until every task started so far, and every task those started, has finished.
  void Wait();
  // Refuses new tasks and waits for the running ones.
  void Stop();
  // Allows tasks again after Stop.
  void Reopen();

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  void ReapFinished();  // under mu_

  std::mutex mu_;
  std::condition_variable idle_;
  std::list<Task> tasks_;
  bool stopped_ = false;
};

// Runs short jobs after a delay, one at a time on one thread (started on first use).
class Timers {
 public:
  Timers() = default;
  ~Timers() { Stop(); }
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // False (fn dropped) once stopped.
  bool After(std::chrono::milliseconds delay, std::function<void()> fn);
  // Drops the pending jobs, waits for the one running and ends the thread.
  void Stop();
  void Reopen();

 private:
  using Clock = std::chrono::steady_clock;
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::function<void()>> jobs_;
  std::thread thread_;
  bool stopped_ = false;
};

// The first outcome of a start (done, or the error that ended it), set once by the worker and
// awaited by callers with a time limit; later outcomes are ignored.
class FirstOutcome {
 public:
  void Set(std::optional<Error> error);
  // nullopt while nothing came within wait (or the caller ended), else the first outcome.
  std::optional<std::optional<Error>> Wait(const ContextPtr& caller, std::chrono::milliseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::optional<Error>> outcome_;
};

}  // namespace orv
