/*
 * Runs delayed callbacks on one worker thread, from a multimap ordered by steady-clock due time.
 * After and Cancel change the map under mu_, and a new entry wakes Run to recompute its sleep. The
 * destructor sets stopping_ under the same lock, then joins.
 */
#include "desktop/scheduler.h"

#include <utility>

namespace orv::desktop {

ThreadScheduler::ThreadScheduler() : thread_([this] { Run(); }) {}

ThreadScheduler::~ThreadScheduler() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    due_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

Scheduler::Id ThreadScheduler::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  Id id = next_++;
  due_.emplace(std::chrono::steady_clock::now() + delay, std::make_pair(id, std::move(fn)));
  wake_.notify_all();
  return id;
}

void ThreadScheduler::Cancel(Id id) {
  std::lock_guard lock(mu_);
  for (auto it = due_.begin(); it != due_.end(); ++it) {
    if (it->second.first == id) {
      due_.erase(it);
      return;
    }
  }
}

void ThreadScheduler::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      wake_.wait_until(lock, first->first);
      continue;
    }
    auto fn = std::move(first->second.second);
    due_.erase(first);
    // Unlocked so that fn can itself call After or Cancel, which take mu_.
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace orv::desktop
