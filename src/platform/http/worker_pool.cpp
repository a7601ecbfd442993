/*
 * Queues jobs and runs them on detached threads that are started on demand. Submit, the workers'
 * loop and Stop share the queue and the counters under one mutex, which is released while a job
 * runs. Stop only signals; it does not wait for the workers.
 */
#include "platform/http/worker_pool.h"

#include <pthread.h>

#include "platform/core/logf.h"

namespace orv::http::internal {

namespace {
// Takes ownership of the heap-allocated function, whose captured shared_ptr keeps the pool alive
// until the worker's loop has ended.
void* RunWorker(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}
}  // namespace

bool WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // The queue already includes this job: with two idle workers, a second waiting job still fits (2
  // <= 2), a third needs a thread.
  if (jobs_.size() <= idle_) {
    cv_.notify_one();
    return true;
  }
  if (StartWorkerLocked()) return true;
  if (threads_ > 0) return true;  // a busy worker takes it later
  jobs_.pop_back();
  return false;
}

bool WorkerPool::StartWorkerLocked() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* body = new std::function<void()>([self = shared_from_this()] { self->Work(); });
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, RunWorker, body);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete body;
    log::Errorf("http: cannot start a worker thread (error {})", rc);
    return false;
  }
  // Submit still holds the lock, so the new worker cannot enter its loop before it is counted.
  ++threads_;
  return true;
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woken = cv_.wait_for(lock, kIdleExit, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    // Jobs still queued at Stop are run first, since a non-empty queue keeps the loop going.
    if (!woken || jobs_.empty()) break;  // idle too long, or stopping with nothing queued
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before the lock is taken again
    lock.lock();
  }
  --threads_;
}

void WorkerPool::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  cv_.notify_all();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

}  // namespace orv::http::internal
