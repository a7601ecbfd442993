/*
 * Carries cancellation and deadlines from a context to its descendants. A child hooks itself to
 * its parent with OnDone, and a deadline is handed to one watcher thread; cancel, expiry and the
 * parent's end all meet in Finish. Finish records the first reason, wakes the waiters and runs the
 * callbacks, which end the children in turn.
 */
#include "platform/core/context.h"

#include <thread>
#include <vector>

namespace orv {

namespace {
// A non-empty err_ is what marks a context as done, so no reason may be empty.
constexpr const char* kCanceled = "context canceled";
constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// One thread watches every pending deadline.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Instance() {
    static auto* w = new DeadlineWatcher();  // never destroyed: contexts may outlive statics
    return *w;
  }
  // The weak pointer lets a context go before its deadline; its entry stays until that time and is
  // then dropped.
  void Add(Context::Clock::time_point at, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    pending_.emplace(at, std::move(ctx));
    cv_.notify_one();
  }

 private:
  DeadlineWatcher() { std::thread([this] { Loop(); }).detach(); }
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = pending_.begin();
      if (Context::Clock::now() < it->first) {
        // Add wakes this wait early, and the loop then looks at begin() again, as the new deadline
        // may be the nearest.
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto ctx = it->second.lock();
      pending_.erase(it);
      // Expiry runs callbacks, and one that sets a new deadline calls Add, which needs this mutex.
      lock.unlock();
      if (ctx) ctx->ExpireDeadline();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context>> pending_;
};
}  // namespace

ContextPtr Context::Background() {
  static ContextPtr root = [] {
    ContextPtr c(new Context());
    c->never_done_ = true;
    return c;
  }();
  return root;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr child(new Context());
  if (!parent || parent->never_done_) return child;
  child->parent_ = parent;
  child->deadline_ = parent->Deadline();
  std::weak_ptr<Context> weak = child;
  // The hook sits in the parent's own callbacks: a shared pointer to the child or the parent there
  // would keep it alive.
  child->parent_hook_ = parent->OnDone([weak, parent_ptr = parent.get()] {
    if (auto c = weak.lock()) c->Finish(parent_ptr->Err(), parent_ptr->Cause());
  });
  return child;
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  ContextPtr child = WithCancel(parent);
  {
    std::lock_guard lock(child->mu_);
    // The earlier deadline wins: with the parent's in 5 seconds, asking for 10 leaves 5.
    if (!child->deadline_ || deadline < *child->deadline_) child->deadline_ = deadline;
  }
  if (deadline <= Clock::now()) child->Finish(kDeadlineExceeded);
  else DeadlineWatcher::Instance().Add(deadline, child);
  return child;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context::~Context() {
  // Without this, a long-lived parent would gather hooks of children long gone.
  if (auto p = parent_.lock()) p->RemoveOnDone(parent_hook_);
}

void Context::Cancel() { Finish(kCanceled); }

void Context::CancelFor(std::string cause) { Finish(kCanceled, std::move(cause)); }

void Context::ExpireDeadline() { Finish(kDeadlineExceeded); }

void Context::Finish(std::string reason, std::string cause) {
  if (never_done_) return;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    // The first end stands: a Cancel after expiry changes neither Err nor Cause.
    if (!err_.empty()) return;
    err_ = reason.empty() ? kCanceled : std::move(reason);
    cause_ = std::move(cause);
    // Taken out under the lock and run after it, since callbacks may call Err or OnDone, which
    // lock mu_.
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return !err_.empty();
}

std::string Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string Context::Cause() const {
  std::lock_guard lock(mu_);
  return cause_;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return !err_.empty(); });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  // Background's err_ is never set, so waiting on it does not return.
  cv_.wait(lock, [this] { return !err_.empty(); });
}

uint64_t Context::OnDone(std::function<void()> fn) {
  if (never_done_) return 0;
  {
    std::lock_guard lock(mu_);
    // Checked under the lock Finish holds for its swap, so fn is either in the map in time or runs
    // below.
    if (err_.empty()) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  // A callback that Finish has already taken out still runs.
  callbacks_.erase(id);
}

}  // namespace orv
