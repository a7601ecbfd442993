/*
 * Keeps one slot for each session in use and decides under mu_ whether a run or an exclusive hold
 * may start. A caller gets a Hold, whose destructor ends the run's context and calls Release,
 * which frees the slot and wakes the waiting calls. Ending runs takes two steps: their contexts
 * are collected under mu_ and cancelled after it is released, and the runs then leave by dropping
 * their holds. The marks for ended users, ended sign-ins and the stop are set before the contexts
 * are cancelled, so no new run slips in behind them.
 */
#include "modules/agent/kit/run_slots.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace orv::agent::kit {

namespace {

// Call this without mu_ held: ending a context can set off its hooks, and a hook that let a Hold
// go would lock mu_ again in Release.
void EndForGoneOwner(const std::vector<ContextPtr>& contexts) {
  for (const auto& c : contexts) c->CancelFor(std::string(kOwnerGone));
}

// The threads that end a user's runs, joined when the last holder lets go.
struct EnderThreads {
  std::vector<std::thread> threads;
  ~EnderThreads() {
    for (auto& t : threads) t.join();
  }
};

}  // namespace

bool OwnerGone(const ContextPtr& ctx) { return ctx && ctx->Cause() == kOwnerGone; }

SessionRunSlots::SessionRunSlots() : lifetime_(Context::WithCancel(Context::Background())) {}

// Holds keep a plain pointer to this object and call Release on it, so each must be gone before
// this runs.
SessionRunSlots::~SessionRunSlots() { lifetime_->Cancel(); }

// The hook keeps only a weak pointer to the run's context, so a long-lived `also` does not keep
// finished runs in memory. It passes on the cause of `also`, which lets OwnerGone give the same
// answer for both contexts.
SessionRunSlots::Hold::Hold(SessionRunSlots* owner, std::string session_id, uint64_t run, ContextPtr ctx,
                            ContextPtr also)
    : owner_(owner), session_id_(std::move(session_id)), run_(run), ctx_(std::move(ctx)), also_(std::move(also)) {
  // The hook runs within `also`'s own end (and is removed in the destructor): the pointer is live.
  if (also_ && ctx_) also_hook_ = also_->OnDone([weak = std::weak_ptr<Context>(ctx_), also = also_.get()] {
    if (auto c = weak.lock()) c->CancelFor(also->Cause());
  });
}

// The moved-from hold is left with no owner, context or hook, so its destructor does nothing and
// the slot is released once.
SessionRunSlots::Hold::Hold(Hold&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      session_id_(std::move(other.session_id_)),
      run_(other.run_),
      ctx_(std::move(other.ctx_)),
      also_(std::move(other.also_)),
      also_hook_(std::exchange(other.also_hook_, 0)) {}

// The hook goes first, so a later end of `also` finds nothing to call. Release comes last, because
// it lets a waiting delete go on.
SessionRunSlots::Hold::~Hold() {
  if (also_ && also_hook_) also_->RemoveOnDone(also_hook_);
  if (ctx_) ctx_->Cancel();  // the run is over: whatever it left waiting ends too
  if (owner_) owner_->Release(session_id_, run_);
}

std::optional<SessionRunSlots::Hold> SessionRunSlots::TryRun(const std::string& session_id, int64_t user_id,
                                                            const ContextPtr& also, std::optional<SignIn> signin) {
  // The checks and the insert share one lock. A run is therefore either in slots_ when HoldUser or
  // EndRunsOfSignIns collects, or it comes later and is refused by their mark.
  std::lock_guard lock(mu_);
  if (stopped_ || ended_users_.contains(user_id) || SignedOut(signin)) return std::nullopt;
  Slot& slot = slots_[session_id];
  if (slot.exclusive || slot.ending) {
    EraseIfIdle(slots_.find(session_id));
    return std::nullopt;
  }
  const uint64_t run = next_run_++;
  ContextPtr ctx = Context::WithCancel(lifetime_);
  slot.runs.emplace(run, Run{ctx, signin});
  slot.user_id = user_id;
  return Hold(this, session_id, run, std::move(ctx), also);
}

std::optional<SessionRunSlots::Hold> SessionRunSlots::TryUserWork(int64_t user_id, const ContextPtr& also,
                                                                 std::optional<SignIn> signin) {
  // Each piece of work gets a slot of its own, such as "work:1" and then "work:2", so it never
  // finds the slot busy. The lock is dropped before TryRun, which takes it again.
  std::string key;
  {
    std::lock_guard lock(mu_);
    key = "work:" + std::to_string(next_work_++);  // never a session id (those are UUIDs)
  }
  return TryRun(key, user_id, also, signin);
}

std::optional<SessionRunSlots::Hold> SessionRunSlots::TryExclusive(const std::string& session_id) {
  std::lock_guard lock(mu_);
  Slot& slot = slots_[session_id];
  if (slot.exclusive || slot.ending || !slot.runs.empty()) {
    EraseIfIdle(slots_.find(session_id));
    return std::nullopt;
  }
  slot.exclusive = true;
  // Run number 0 marks a hold alone; real runs count from 1, so Release can tell them apart.
  return Hold(this, session_id, 0, nullptr, nullptr);
}

std::optional<SessionRunSlots::Hold> SessionRunSlots::EndRunsAndHold(const std::string& session_id,
                                                                    std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  auto it = slots_.try_emplace(session_id).first;
  Slot& slot = it->second;  // not erased while `ending` is set
  if (slot.exclusive || slot.ending) return std::nullopt;
  // From here TryRun and TryExclusive refuse the session, so the set of runs can only shrink while
  // mu_ is free.
  slot.ending = true;
  std::vector<ContextPtr> running;
  for (const auto& [number, run] : slot.runs) running.push_back(run.ctx);
  lock.unlock();
  EndForGoneOwner(running);
  lock.lock();
  // The wait releases mu_ so that Release can remove the runs. With no runs it returns at once.
  const bool returned = released_.wait_for(lock, wait, [&] { return slot.runs.empty(); });
  // On a timeout the session takes new runs again, although the old ones were already told to end
  // and stay in the slot until they return. On success mu_ stays held until `exclusive` is set, so
  // nobody gets in between.
  slot.ending = false;
  if (!returned) return std::nullopt;
  slot.exclusive = true;
  return Hold(this, session_id, 0, nullptr, nullptr);
}

std::vector<ContextPtr> SessionRunSlots::HoldUser(int64_t user_id) {
  std::vector<ContextPtr> running;
  std::lock_guard lock(mu_);
  ended_users_.insert(user_id);
  for (const auto& [id, slot] : slots_) {
    if (slot.user_id != user_id) continue;
    for (const auto& [number, run] : slot.runs) running.push_back(run.ctx);
  }
  return running;
}

// Counts the runs told to end, which may still be returning; WaitRunsOfUser waits for them.
size_t SessionRunSlots::EndRunsOfUser(int64_t user_id) {
  const std::vector<ContextPtr> running = HoldUser(user_id);
  EndForGoneOwner(running);
  return running.size();
}

std::function<void()> SessionRunSlots::BeginEndingRunsOfUser(int64_t user_id) {
  const std::vector<ContextPtr> running = HoldUser(user_id);
  // Shared because a std::function must be copyable and threads are not. The threads are joined
  // when the last copy is called or destroyed, so dropping the function without calling it also
  // waits.
  auto enders = std::make_shared<EnderThreads>();
  for (const auto& c : running) {
    try {
      enders->threads.emplace_back([c] { c->CancelFor(std::string(kOwnerGone)); });
    } catch (const std::system_error&) {
      c->CancelFor(std::string(kOwnerGone));  // no thread to be had: ended here
    }
  }
  // A context counts as done before its hooks run: this waits for the marks, not the hooks.
  for (const auto& c : running) c->Wait();
  return [enders]() mutable { enders.reset(); };
}

bool SessionRunSlots::WaitRunsOfUser(int64_t user_id, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return released_.wait_for(lock, wait, [&] {
    return std::none_of(slots_.begin(), slots_.end(),
                        [&](const auto& entry) { return entry.second.user_id == user_id && !entry.second.runs.empty(); });
  });
}

// Lifts only the account's mark: runs already ended stay ended, and signed-out token generations
// stay refused.
void SessionRunSlots::ResumeUser(int64_t user_id) {
  std::lock_guard lock(mu_);
  ended_users_.erase(user_id);
}

size_t SessionRunSlots::EndRunsOfSignIns(int64_t user_id, int64_t generation) {
  std::vector<ContextPtr> running;
  {
    std::lock_guard lock(mu_);
    // Remembered, so that a run whose request passed its token check before the sign-out and
    // reaches its start after it starts nothing.
    int64_t& ended = ended_signins_[user_id];
    // Only ever raised: after 5, a call with 3 leaves 5 in place. A run of generation 5 is then
    // ended or refused, and one of generation 6 goes on.
    ended = std::max(ended, generation);
    for (const auto& [id, slot] : slots_)
      for (const auto& [number, run] : slot.runs)
        if (run.signin && SignedOut(run.signin)) running.push_back(run.ctx);
  }
  EndForGoneOwner(running);
  return running.size();
}

bool SessionRunSlots::EndAll(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(mu_);
    // Set before the cancel, so no run can start under a lifetime that has already ended.
    stopped_ = true;
  }
  lifetime_->Cancel();
  std::unique_lock lock(mu_);
  return released_.wait_for(lock, wait, [&] {
    for (const auto& [id, slot] : slots_)
      if (!slot.runs.empty()) return false;
    return true;
  });
}

bool SessionRunSlots::Stopping() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

// Counts user work as well, since it has slots of its own, but not exclusive holds.
size_t SessionRunSlots::Runs() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, slot] : slots_) n += slot.runs.size();
  return n;
}

void SessionRunSlots::Release(const std::string& session_id, uint64_t run) {
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(session_id);
    if (it == slots_.end()) return;
    if (run == 0) it->second.exclusive = false;
    else it->second.runs.erase(run);
    EraseIfIdle(it);
  }
  // Wakes all waiters, since each waits for something different: one session, one user or every
  // run.
  released_.notify_all();
}

bool SessionRunSlots::SignedOut(const std::optional<SignIn>& signin) const {
  if (!signin) return false;
  auto it = ended_signins_.find(signin->user_id);
  return it != ended_signins_.end() && signin->generation <= it->second;
}

// Keeps slots_ down to sessions in use. A slot marked `ending` stays even without runs, because
// EndRunsAndHold still refers to it across its wait.
void SessionRunSlots::EraseIfIdle(std::map<std::string, Slot>::iterator it) {
  if (it == slots_.end()) return;
  const Slot& slot = it->second;
  if (!slot.exclusive && !slot.ending && slot.runs.empty()) slots_.erase(it);
}

}  // namespace orv::agent::kit
