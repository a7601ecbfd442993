/*
 * Runs background work on threads that their owner can wait for and stop. TaskGroup gives each
 * task a thread and a list node; the thread marks its node finished under mu_, Wait watches those
 * marks, and a later Spawn or Stop joins the thread. Timers keeps jobs ordered by due time and
 * runs them on one thread, outside its lock. FirstOutcome hands one result to the callers waiting
 * for it.
 */
#include "platform/core/tasks.h"

#include <system_error>
#include <utility>
#include <vector>

#include "platform/core/context_wait.h"

namespace orv {

bool TaskGroup::Spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  ReapFinished();
  auto& task = tasks_.emplace_back();
  // List nodes do not move, so the iterator the thread keeps stays good while other tasks come and
  // go.
  auto it = std::prev(tasks_.end());
  try {
    task.thread = std::thread([this, it, fn = std::move(fn)] {
      fn();
      std::lock_guard done(mu_);
      it->finished = true;
      idle_.notify_all();
    });
  } catch (const std::system_error&) {
    tasks_.erase(it);  // the system made no thread: the task is not run, and nothing waits for it
    return false;
  }
  return true;
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] {
    for (const auto& task : tasks_)
      if (!task.finished) return false;
    return true;
  });
}

void TaskGroup::ReapFinished() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->finished) {
      ++it;
      continue;
    }
    it->thread.join();  // it has left fn and only returns
    it = tasks_.erase(it);
  }
}

void TaskGroup::Stop() {
  std::list<Task> running;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // A task may still spawn nothing now, so the list only shrinks; its threads are joined
  // without the lock, which each of them takes once at its end.
  for (;;) {
    std::thread next;
    {
      std::lock_guard lock(mu_);
      for (auto& task : tasks_)
        if (task.thread.joinable()) {
          // Only the thread is moved out: the node must stay until the joins are over, because the
          // task still writes finished through it.
          next = std::move(task.thread);
          break;
        }
    }
    if (!next.joinable()) break;
    next.join();
  }
  std::lock_guard lock(mu_);
  tasks_.clear();
}

void TaskGroup::Reopen() {
  std::lock_guard lock(mu_);
  stopped_ = false;
}

bool Timers::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  jobs_.emplace(Clock::now() + delay, std::move(fn));
  cv_.notify_all();
  return true;
}

void Timers::Loop() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (jobs_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = jobs_.begin();
    if (first->first > Clock::now()) {
      // An earlier job or Stop may end this wait, so the loop looks at the front again.
      cv_.wait_until(lock, first->first);
      continue;
    }
    auto fn = std::move(first->second);
    jobs_.erase(first);
    // Without the lock, the job may itself call After.
    lock.unlock();
    fn();
    lock.lock();
  }
}

void Timers::Stop() {
  std::thread thread;
  // Outlives the lock below, so the dropped jobs' captures are destroyed without mu_ held.
  std::multimap<Clock::time_point, std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(jobs_);
    thread = std::move(thread_);
    cv_.notify_all();
  }
  // A job may call Stop on the timer thread itself, which cannot join itself.
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  else if (thread.joinable()) thread.detach();
}

void Timers::Reopen() {
  std::lock_guard lock(mu_);
  stopped_ = false;
}

void FirstOutcome::Set(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  // The outer optional says whether an outcome came: a nullopt error, meaning done, also counts as
  // the first.
  if (outcome_) return;
  outcome_ = std::move(error);
  cv_.notify_all();
}

std::optional<std::optional<Error>> FirstOutcome::Wait(const ContextPtr& caller, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  WaitCondition(caller, lock, cv_, [&] { return outcome_.has_value(); }, Context::Clock::now() + wait);
  return outcome_;
}

}  // namespace orv
