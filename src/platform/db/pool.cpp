/*
 * Lends SQLite connections to threads and puts askers to sleep when none is free. In the pool, a
 * release puts the connection back and wakes one asker, which then looks again for itself; in the
 * writer lane, the turn itself is handed on. A waiting asker sleeps on its own condition variable,
 * in an entry on its stack that the queue points to. A scope and a waiter settle who gets a parked
 * connection by compare-and-swap on its token. Where both locks are needed, the waker's mutex is
 * taken before mu_.
 */
#include "platform/db/pool.h"

#include <sqlite3.h>

#include <algorithm>

namespace orv::db::detail {

uint64_t NewScopeToken() {
  // Counting starts at 1 because a parked_by of zero means that no scope has the connection
  // parked.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

namespace {

Error Unavailable(std::string message) { return Error{0, std::move(message), ErrorCode::kUnavailable}; }

// The owner's end hook of one wait, removed when the wait is over.
class OwnerHook {
 public:
  OwnerHook() = default;
  ~OwnerHook() {
    if (owner_) owner_->RemoveOnDone(id_);
  }
  OwnerHook(const OwnerHook&) = delete;
  OwnerHook& operator=(const OwnerHook&) = delete;
  bool Set() const { return owner_ != nullptr; }
  void Install(const ContextPtr& owner, std::function<void()> fn) {
    owner_ = owner;
    id_ = owner->OnDone(std::move(fn));
  }

 private:
  ContextPtr owner_;
  uint64_t id_ = 0;
};

}  // namespace

Pool::Pool(size_t max_open, Connect connect) : max_open_(max_open), connect_(std::move(connect)) {
  waker_->pool = this;
}

Pool::~Pool() {
  {
    // A hook holds this mutex while it calls WakeAll, so the destructor waits for a running one,
    // and a later one finds null and does nothing.
    std::lock_guard lock(waker_->mu);
    waker_->pool = nullptr;
  }
  CloseAll();
}

void Pool::WakeAll() {
  std::lock_guard lock(mu_);
  for (Waiter* w : waiters_) w->cv.notify_one();
}

Connection* Pool::StealParked() {
  for (auto& c : all_) {
    uint64_t owner = c->parked_by.load();
    // The scope may take its connection back between the load and the exchange. The exchange then
    // fails and the search moves on.
    if (owner != 0 && c->handle != nullptr && c->parked_by.compare_exchange_strong(owner, 0)) return c.get();
  }
  return nullptr;
}

void Pool::Leave(Waiter* w) {
  if (w->hungry) {
    w->hungry = false;
    --hungry_;
  }
  // PopWaiter may have taken the entry off already, so not finding it is normal. An entry must be
  // out of the queue before its stack frame ends.
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it == waiters_.end()) return;
  waiters_.erase(it);
  --waiting_;
}

Pool::Waiter* Pool::PopWaiter() {
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  --waiting_;
  if (w->hungry) {
    w->hungry = false;
    --hungry_;
  }
  return w;
}

void Pool::WakeForRetry() {
  if (waiters_.empty()) return;
  Waiter* w = PopWaiter();
  // The flag, set under mu_, ends the waiter's loop even if the notification comes before it
  // sleeps. If another thread is quicker to the connection, the waiter lines up again at the back.
  w->retry = true;
  w->cv.notify_one();
}

void Pool::ForEachIdle(const std::function<void(Connection&)>& fn) {
  std::lock_guard lock(mu_);
  for (Connection* c : idle_) fn(*c);
}

void Pool::CloseIdleButFirst() {
  std::lock_guard lock(mu_);
  if (closed_ || all_.empty()) return;
  const Connection* first = all_.front().get();
  // When the first connection is in use, every idle one is closed. With 5 open and 3 idle, the
  // first among them, 2 are closed and open_ drops to 3, which frees two slots.
  std::erase_if(idle_, [&](Connection* c) {
    if (c == first) return false;
    c->statements.Clear();
    sqlite3_close_v2(c->handle);
    c->handle = nullptr;
    closed_idle_.push_back(c);
    --open_;
    return true;
  });
}

Pool::Stats Pool::Counts() {
  std::lock_guard lock(mu_);
  return Stats{open_, idle_.size(), acquired_.load(), waiters_.size()};
}

Result<Connection*> Pool::Acquire(const Wait& wait) {
  auto got = Take(wait);
  if (got) ++acquired_;
  return got;
}

Result<Connection*> Pool::Take(const Wait& wait) {
  const std::optional<Clock::time_point>& deadline = wait.deadline;
  OwnerHook hook;  // removed after the lock is let go
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail(Unavailable("sql: database is closed"));
    // Free connections and free slots are tried before the owner is checked, so an ended owner is
    // refused only when it would have to wait. The connection released last is taken first.
    if (!idle_.empty()) {
      Connection* c = idle_.back();
      idle_.pop_back();
      return c;
    }
    if (open_ < max_open_) break;
    if (wait.owner && wait.owner->Done()) return Fail(Unavailable("waiting for the database: " + wait.owner->Err()));
    if (wait.owner && !hook.Set()) {
      // Installed without the lock: an owner already done runs the hook at once.
      lock.unlock();
      hook.Install(wait.owner, [waker = waker_] {
        std::lock_guard hold(waker->mu);
        if (waker->pool != nullptr) waker->pool->WakeAll();
      });
      lock.lock();
      // The lock was let go meanwhile, so everything is checked again from the top.
      continue;
    }

    Waiter w;
    waiters_.push_back(&w);
    ++waiting_;
    const auto grace_end = Clock::now() + kGrace;
    bool timed_out = false;
    Connection* stolen = nullptr;
    auto owner_done = [&] { return wait.owner && wait.owner->Done(); };
    while (!w.retry && !closed_ && !timed_out && stolen == nullptr && !owner_done()) {
      // The first sleep ends at the grace time or the deadline, whichever is sooner. With a
      // deadline 50 ms away, the waiter wakes after 2 ms, tries to take a parked connection, and
      // then sleeps until 50 ms.
      auto until = w.hungry ? deadline : std::optional(deadline ? std::min(*deadline, grace_end) : grace_end);
      if (!until) {
        // Reached only by a hungry waiter without a deadline: a release, a close or the owner's
        // end wakes it.
        w.cv.wait(lock);
      } else if (w.cv.wait_until(lock, *until) == std::cv_status::timeout && !w.retry) {
        if (deadline && Clock::now() >= *deadline) {
          timed_out = true;
        } else if (!w.hungry) {
          // Counted as hungry first, so that a scope parking right now either sees us or is seen.
          w.hungry = true;
          ++hungry_;
          stolen = StealParked();
        }
      }
    }
    // Unless a connection was taken or the deadline passed, the loop starts over, and a close or
    // an ended owner is reported there.
    Leave(&w);
    if (stolen != nullptr) return stolen;
    if (timed_out) return Fail(Unavailable("database is locked"));
  }
  // The slot is claimed before the lock is let go, so that threads connecting at the same time
  // can't exceed max_open_. A failed connect gives it back and wakes a waiter to try it.
  ++open_;
  lock.unlock();
  auto handle = connect_();
  lock.lock();
  if (!handle) {
    --open_;
    WakeForRetry();
    return std::unexpected(handle.error());
  }
  if (!closed_idle_.empty()) {
    Connection* c = closed_idle_.back();
    closed_idle_.pop_back();
    c->handle = *handle;
    return c;
  }
  all_.push_back(std::make_unique<Connection>(*handle));
  return all_.back().get();
}

void Pool::Release(Connection* c) {
  std::lock_guard lock(mu_);
  idle_.push_back(c);
  if (closed_) {
    drained_.notify_all();
    return;
  }
  // The longest waiter is woken, but a running thread that asks first may take the connection:
  // handing it over would leave it unused until the sleeper is scheduled.
  WakeForRetry();
}

bool Pool::Park(Connection* c, uint64_t token) {
  // The token is stored before hungry_ is read, while a waiter raises hungry_ before it looks at
  // tokens. With sequentially consistent atomics at least one of them sees the other, so no
  // connection stays parked unnoticed beside a hungry waiter.
  c->parked_by.store(token);
  if (hungry_.load() == 0 && !closed_.load()) return true;
  if (!Unpark(c, token)) return false;  // a waiter has it already
  Release(c);
  return false;
}

bool Pool::Unpark(Connection* c, uint64_t token) {
  uint64_t expected = token;
  // Comparing with the scope's own token matters: after a waiter took the connection, another
  // scope may have parked it under a different token, and that one must stay untouched.
  return c->parked_by.compare_exchange_strong(expected, 0);
}

void Pool::CloseAll() {
  std::unique_lock lock(mu_);
  closed_ = true;
  for (Waiter* w : waiters_) w->cv.notify_one();
  // Parked connections count in open_ but not in idle_, so they are collected here; those running
  // a statement arrive through Release. A second call finds both counts at zero and returns at
  // once.
  drained_.wait(lock, [&] {
    while (Connection* c = StealParked()) idle_.push_back(c);
    return idle_.size() == open_;
  });
  for (Connection* c : idle_) {
    c->statements.Clear();
    sqlite3_close_v2(c->handle);
    c->handle = nullptr;
  }
  idle_.clear();
  open_ = 0;
}

}  // namespace orv::db::detail

namespace orv::db::detail {

WriterLane::WriterLane(Pool::Connect connect) : connect_(std::move(connect)) { waker_->lane = this; }

WriterLane::~WriterLane() {
  {
    std::lock_guard lock(waker_->mu);
    waker_->lane = nullptr;
  }
  CloseAll();
}

void WriterLane::WakeAll() {
  std::lock_guard lock(mu_);
  for (Waiter* w : waiters_) w->cv.notify_one();
}

void WriterLane::PassTurn() {
  if (closed_ || waiters_.empty()) {
    held_ = false;
    released_.notify_all();
    return;
  }
  // held_ stays true across the hand-over, so a newcomer can't slip in before the woken waiter
  // runs.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->cv.notify_one();
}

Result<Connection*> WriterLane::Open(std::unique_lock<std::mutex>& lock) {
  if (conn_) return conn_.get();
  // The caller holds the turn, so nobody else opens or uses conn_ while the lock is away.
  lock.unlock();
  auto handle = connect_();
  lock.lock();
  if (!handle) {
    PassTurn();  // the next in line tries for itself
    return std::unexpected(handle.error());
  }
  conn_ = std::make_unique<Connection>(*handle);
  return conn_.get();
}

Result<Connection*> WriterLane::Acquire(const Pool::Wait& wait) {
  OwnerHook hook;  // removed after the lock is let go
  std::unique_lock lock(mu_);
  if (closed_) return Fail(Unavailable("sql: database is closed"));
  auto owner_done = [&] { return wait.owner && wait.owner->Done(); };
  if (held_) {
    if (owner_done()) return Fail(Unavailable("waiting for the database: " + wait.owner->Err()));
    if (wait.owner) {
      // Installed without the lock: an owner already done runs the hook at once, and is seen below.
      lock.unlock();
      hook.Install(wait.owner, [waker = waker_] {
        std::lock_guard hold(waker->mu);
        if (waker->lane != nullptr) waker->lane->WakeAll();
      });
      lock.lock();
      if (closed_) return Fail(Unavailable("sql: database is closed"));
    }
  }
  // Tested again because the holder may have released while the hook was installed. A free lane
  // has no one in line unless it is closed, so taking it passes nobody.
  if (held_) {
    Waiter w;
    waiters_.push_back(&w);
    bool timed_out = false;
    while (!w.granted && !closed_ && !timed_out && !owner_done()) {
      if (!wait.deadline) w.cv.wait(lock);
      else timed_out = w.cv.wait_until(lock, *wait.deadline) == std::cv_status::timeout;
    }
    // A turn granted just as the deadline passes still counts. PassTurn has already removed a
    // granted entry, so only the others are erased here.
    if (!w.granted) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
      if (closed_) return Fail(Unavailable("sql: database is closed"));
      if (timed_out) return Fail(Unavailable("database is locked"));
      return Fail(Unavailable("waiting for the database: " + wait.owner->Err()));
    }
    // Handed the writer just as its owner ended or the lane closed: the turn goes on to the next
    // in line, and nothing is written for an owner that is gone.
    if (closed_ || owner_done()) {
      PassTurn();
      if (closed_) return Fail(Unavailable("sql: database is closed"));
      return Fail(Unavailable("waiting for the database: " + wait.owner->Err()));
    }
  } else {
    held_ = true;
  }
  auto c = Open(lock);
  if (c) ++acquired_;
  return c;
}

void WriterLane::Release(Connection* c) {
  (void)c;
  std::lock_guard lock(mu_);
  PassTurn();
}

void WriterLane::CloseAll() {
  std::unique_lock lock(mu_);
  closed_ = true;
  for (Waiter* w : waiters_) w->cv.notify_one();
  // Whoever has the turn, even while still connecting, must give it up before the handle is
  // closed.
  released_.wait(lock, [&] { return !held_; });
  if (conn_ && conn_->handle != nullptr) {
    conn_->statements.Clear();
    sqlite3_close_v2(conn_->handle);
    conn_->handle = nullptr;
  }
}

void WriterLane::ForEachIdle(const std::function<void(Connection&)>& fn) {
  // fn runs with mu_ held, so it must not call back into the lane's locking methods.
  std::lock_guard lock(mu_);
  if (!held_ && conn_ && conn_->handle != nullptr) fn(*conn_);
}

Pool::Stats WriterLane::Counts() {
  std::lock_guard lock(mu_);
  const size_t open = conn_ && conn_->handle != nullptr ? 1 : 0;
  return Pool::Stats{open, held_ ? 0 : open, acquired_.load(), waiters_.size()};
}

}  // namespace orv::db::detail
