#pragma once
// Cancellation and deadlines, passed down from requests and runs to the work they start.
// A context is done when it is cancelled, when its deadline passes, or when its parent is done.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orv {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A root context that is never cancelled.
  static ContextPtr Background();
  // A child that is done when Cancel() is called on it or when the parent is done.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that is also done once the deadline passes.
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  // Cancels naming why (the work's owner went away, ...): Cause() answers it here and in every
  // descendant this ends, so work deep below can tell an end that must leave no trace from a stop.
  void CancelFor(std::string cause);
  bool Done() const;
  // "context canceled", "context deadline exceeded", or empty while not done.
  std::string Err() const;
  // What CancelFor named when it ended this context or the ancestor that ended it; empty for
  // any other end, and while not done.
  std::string Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done or until the timeout passes; true when done.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

  // Runs fn once when the context becomes done (at once when it already is).
  // The returned id removes it again; fn runs without any context lock held. Background never
  // becomes done and keeps nothing.
  uint64_t OnDone(std::function<void()> fn);
  void RemoveOnDone(uint64_t id);

  // Called by the deadline watcher.
  void ExpireDeadline();

 private:
  Context() = default;
  void Finish(std::string reason, std::string cause = {});

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string err_;
  std::string cause_;
  std::optional<Clock::time_point> deadline_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  std::weak_ptr<Context> parent_;
  uint64_t parent_hook_ = 0;
  bool never_done_ = false;  // Background: its children need no hook, which would make it a
                             // lock that every request of the process takes twice
};

}  // namespace orv
