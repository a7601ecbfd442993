/*
 * Runs the declared start and stop callbacks in order and remembers whether they are running. The
 * mutex stays held during the callbacks, so one that calls back into the same Lifecycles would
 * deadlock.
 */
#include "common/contract/lifecycle.h"

namespace orv::contract {

void Lifecycles::Add(Lifecycle lifecycle) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(lifecycle));
}

Result<> Lifecycles::StartAll() {
  std::lock_guard lock(mu_);
  if (running_) return Ok();
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!items_[i].start) continue;
    if (auto started = items_[i].start(); !started) {
      // The failed item itself is not stopped: a failure at index 2 stops 1, then 0. running_
      // stays false, which allows another try.
      StopFirst(i);
      return Fail(Wrap(items_[i].name, started.error()));
    }
  }
  running_ = true;
  return Ok();
}

void Lifecycles::StopAll() {
  std::lock_guard lock(mu_);
  if (!running_) return;
  running_ = false;
  StopFirst(items_.size());
}

size_t Lifecycles::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void Lifecycles::StopFirst(size_t count) {
  // Testing before decrementing keeps the unsigned index from wrapping: a count of 3 visits 2, 1,
  // 0, and 0 visits nothing.
  for (size_t i = count; i-- > 0;)
    if (items_[i].stop) items_[i].stop();
}

}  // namespace orv::contract
