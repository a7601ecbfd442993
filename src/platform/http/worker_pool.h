#pragma once
// The threads that run request handlers. Handlers block (database, subprocesses, streams), so
// the pool grows whenever every worker is busy and a job waits; a worker that finds nothing to
// do for a while exits. Workers get an explicit stack size, so deep recursion in a handler has
// a known budget whatever the platform's default.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace orv::http::internal {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  static constexpr size_t kStackBytes = 8u << 20;
  static constexpr std::chrono::seconds kIdleExit{10};

  static std::shared_ptr<WorkerPool> Create() { return std::shared_ptr<WorkerPool>(new WorkerPool()); }

  // Runs job on an idle worker, or on a new one when none is idle. False when no thread could
  // be started (the job is dropped).
  bool Submit(std::function<void()> job);
  // Idle workers exit at once; busy ones after their job.
  void Stop();
  size_t Threads() const;

 private:
  WorkerPool() = default;
  bool StartWorkerLocked();
  void Work();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace orv::http::internal
