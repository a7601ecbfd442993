#pragma once
// Background tasks of the manager: each runs on a thread of its own; finished threads are
// joined as new tasks start, and Close waits for the rest and refuses new ones.
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace orv::lan {

class Tasks {
 public:
  ~Tasks() { Close(); }

  // False once closed: the task does not run.
  bool Go(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    Reap();
    auto& task = tasks_.emplace_back();
    auto it = std::prev(tasks_.end());
    task.thread = std::thread([this, it, fn = std::move(fn)] {
      fn();
      std::lock_guard done(mu_);
      it->finished = true;
      idle_.notify_all();
    });
    return true;
  }

  // Waits until every task started so far, and every task those started, has finished.
  void Wait() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] {
      for (const auto& task : tasks_)
        if (!task.finished) return false;
      return true;
    });
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    // A running task may not start another now, so the list only shrinks while we join.
    for (;;) {
      std::thread next;
      {
        std::lock_guard lock(mu_);
        for (auto& task : tasks_)
          if (task.thread.joinable()) {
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

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  void Reap() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (!it->finished) {
        ++it;
        continue;
      }
      it->thread.join();
      it = tasks_.erase(it);
    }
  }

  std::mutex mu_;
  std::condition_variable idle_;
  std::list<Task> tasks_;
  bool closed_ = false;
};

// Runs fn when the scope ends, on every way out.
class AtExit {
 public:
  explicit AtExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~AtExit() { fn_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace orv::lan
