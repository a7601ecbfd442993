#pragma once
// The dispatcher of scheduled tasks, one per server (a service of the module context): every
// tick it claims the pending tasks that are due, runs each as an ordinary turn of its session's
// runtime with the trigger message as the user's message, records the outcome on the task and,
// for a session bound to a Feishu chat, sends the answer there. The agent mount starts it once
// the routes are mounted and stops it before the database closes.
//
// Every write to a task is a conditional update through the task service (task/core), so a
// task cancelled or deleted in between is left alone and nothing here takes a lock on tasks.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/contract/context.h"
#include "common/cron/cron.h"
#include "modules/agent/model/scheduled_task.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/json/json.h"

namespace orv::agent::task {

// The parsed schedules of the cron tasks a dispatcher has run, by task id, each with the text it
// was read from: a task that fires every minute is read once, not at every firing. A schedule
// without a zone prefix follows the machine's zone at each call, so keeping it keeps nothing
// stale.
class CronSchedules {
 public:
  // The first time after `after` that the task's expression names (NextCronTime's result).
  Result<Time> Next(const model::ScheduledTask& task, const Time& after);
  void Forget(int64_t task_id);
  // How many expressions were read so far.
  size_t Reads() const;

 private:
  struct Kept {
    std::string expression;
    cron::Schedule schedule;
  };
  mutable std::mutex mu_;
  std::unordered_map<int64_t, Kept> kept_;
  size_t reads_ = 0;
};

// Tells a step back of the wall clock (a correction, a zone-less clock set by hand) from the
// time that passed: between two looks, the wall clock advanced less than the monotonic clock by
// more than kStepBack. Elapsed time counts suspends, so a correction made on waking is seen too.
class WallStepWatch {
 public:
  static constexpr std::chrono::seconds kStepBack{1};
  bool SteppedBack(std::chrono::system_clock::time_point wall, SinceBoot::time_point elapsed);

 private:
  std::optional<std::pair<std::chrono::system_clock::time_point, SinceBoot::time_point>> last_;
};

struct DispatcherOptions {
  std::chrono::milliseconds tick{1000};
  int batch = 20;  // tasks selected per tick
  int slots = 4;   // tasks running at once
  std::chrono::milliseconds hand_back{1000};   // a claimed task without a free slot: tick + this
  std::chrono::milliseconds busy_delay{5000};  // a session still answering: now + this
};

class Dispatcher {
 public:
  Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  ~Dispatcher() { Stop(); }

  // Restores what a stopped server left ("running" tasks run again at once, pending ones
  // without a next time get one), then ticks until Stop. A call while started does nothing.
  // The context is borrowed: it outlives the server's lifecycles.
  Result<> Start(const ::orv::contract::ModuleContext& ctx, DispatcherOptions options = {});
  // Cancels the runs in progress and waits for the loop and every run to end. A task whose run
  // was cut off stays "running" and runs again at the next start; one claimed but not begun is
  // handed back. Start may be called again afterwards.
  void Stop();

  // One tick at `at`: the loop's step, also called by tests and the bench.
  void DispatchDue(const Time& at);
  // How many cron expressions the dispatcher has read since it was made.
  size_t CronReads() const { return schedules_.Reads(); }

 private:
  void Loop();
  void Worker();
  // Takes a slot without waiting and queues the task for a worker; false when all are taken.
  bool TakeSlot(const model::ScheduledTask& task);
  void Execute(const model::ScheduledTask& task);

  const ::orv::contract::ModuleContext* ctx_ = nullptr;
  DispatcherOptions options_;
  CronSchedules schedules_;
  ContextPtr run_ctx_;

  std::mutex mu_;
  std::condition_variable work_cv_;
  bool running_ = false;
  int busy_ = 0;  // queued and executing
  std::deque<model::ScheduledTask> queue_;
  std::thread loop_;
  std::vector<std::thread> workers_;
};

// The answer text of a run's completed content: the last non-empty "text" block after the last
// tool block ("tool_use", "tool_result"); "" for content that is not a list.
std::string FinalText(const Json& content);

}  // namespace orv::agent::task
