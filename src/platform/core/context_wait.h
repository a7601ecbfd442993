#pragma once
// Waiting on a condition variable until a condition holds or a context ends: the one way a
// thread waits for an answer, a reply or an event on behalf of work that can be ended.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/core/context.h"

namespace orv {

namespace detail {

// Carries a context's end to one wait. The context's hook reaches the waiter's mutex and
// condition variable only through this, and only until the wait has let go (Detach): a hook
// that runs late (a context's end runs its hooks outside its lock, so one may still run after
// the waiter removed it) finds nothing to touch, whatever the waiter freed since.
class ContextWaker {
 public:
  ContextWaker(std::mutex& mu, std::condition_variable& cv) : mu_(&mu), cv_(&cv) {}

  void Wake() {
    std::lock_guard self(self_);
    if (mu_ == nullptr) return;
    // Taking the waiter's lock orders this with a waiter between its check and its sleep.
    std::lock_guard lock(*mu_);
    cv_->notify_all();
  }
  // Called without the waiter's lock held.
  void Detach() {
    std::lock_guard self(self_);
    mu_ = nullptr;
    cv_ = nullptr;
  }

 private:
  std::mutex self_;
  std::mutex* mu_;
  std::condition_variable* cv_;
};

}  // namespace detail

// Waits on cv until ready() holds, ctx ends or the deadline passes; whether ready() holds at the
// end. lock holds cv's mutex on entry and on return, and ready() runs under it; like cv.wait,
// the lock is let go while waiting. A null ctx never ends.
template <class Ready>
bool WaitCondition(const ContextPtr& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready ready,
               std::optional<Context::Clock::time_point> deadline = std::nullopt) {
  if (ready()) return true;
  if (ctx && ctx->Done()) return false;
  std::shared_ptr<detail::ContextWaker> waker;
  uint64_t hook = 0;
  if (ctx) {
    waker = std::make_shared<detail::ContextWaker>(*lock.mutex(), cv);
    // Installed without the lock: a context that ends meanwhile runs the hook at once, here.
    lock.unlock();
    hook = ctx->OnDone([waker] { waker->Wake(); });
    lock.lock();
  }
  auto settled = [&] { return ready() || (ctx && ctx->Done()); };
  if (deadline) cv.wait_until(lock, *deadline, settled);
  else cv.wait(lock, settled);
  if (ctx) {
    lock.unlock();
    ctx->RemoveOnDone(hook);
    waker->Detach();
    lock.lock();
  }
  return ready();
}

}  // namespace orv
