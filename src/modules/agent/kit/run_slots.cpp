#include "modules/agent/kit/run_slots.h"

#include <utility>

namespace orv::agent::kit {

SessionRunSlots::Hold::Hold(SessionRunSlots* owner, std::string session_id, bool exclusive)
    : owner_(owner), session_id_(std::move(session_id)), exclusive_(exclusive) {}

SessionRunSlots::Hold::Hold(Hold&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      session_id_(std::move(other.session_id_)),
      exclusive_(other.exclusive_) {}

SessionRunSlots::Hold::~Hold() {
  if (owner_) owner_->Release(session_id_, exclusive_);
}

std::optional<SessionRunSlots::Hold> SessionRunSlots::TryRun(const std::string& session_id) {
  std::lock_guard lock(mu_);
  Slot& slot = slots_[session_id];
  if (slot.exclusive) return std::nullopt;
  ++slot.runs;
  return Hold(this, session_id, false);
}

std::optional<SessionRunSlots::Hold> SessionRunSlots::TryExclusive(const std::string& session_id) {
  std::lock_guard lock(mu_);
  Slot& slot = slots_[session_id];
  if (slot.exclusive || slot.runs > 0) return std::nullopt;
  slot.exclusive = true;
  return Hold(this, session_id, true);
}

void SessionRunSlots::Release(const std::string& session_id, bool exclusive) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(session_id);
  if (it == slots_.end()) return;
  if (exclusive) it->second.exclusive = false;
  else --it->second.runs;
  if (!it->second.exclusive && it->second.runs == 0) slots_.erase(it);
}

}  // namespace orv::agent::kit
