#include "platform/http/loop_threads.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "platform/core/logf.h"

namespace orv::http::internal {

thread_local LoopThreads::Admitted* LoopThreads::current_ = nullptr;
thread_local LoopThreads::Task* LoopThreads::stash_ = nullptr;

LoopThreads::LoopThreads(boost::asio::io_context& io, size_t limit, LoopWatch& watch)
    : io_(io), watch_(watch), limit_(std::max<size_t>(limit, 1)), stall_timer_(io) {
  watch_.Watch(*this);
}

LoopThreads::~LoopThreads() { Join(); }

void LoopThreads::Start() {
  std::lock_guard lock(mu_);
  if (threads_ == 0) StartThreadLocked();
}

void LoopThreads::Submit(Task handler) {
  {
    std::lock_guard lock(mu_);
    if (counted_.size() >= limit_ || !waiting_.empty()) {
      waiting_.push_back(std::move(handler));
      ArmStallCheckLocked();
      return;
    }
    counted_.push_back(nullptr);  // the slot, taken until the handler starts
  }
  Stash(std::move(handler));
}

// This thread runs it as soon as the current step has ended, outside the loop's steps: so
// what the handler posts to the loop is in the loop's queue at once, for any runner to take.
void LoopThreads::Stash(Task handler) {
  if (stash_ != nullptr && !*stash_) *stash_ = std::move(handler);
  else PostAdmitted(std::move(handler));
}

void LoopThreads::PostAdmitted(Task handler) {
  boost::asio::post(io_, [this, handler = std::move(handler)]() mutable { Stash(std::move(handler)); });
}

void LoopThreads::RunStashed() {
  while (stash_ != nullptr && *stash_) RunAdmitted(std::exchange(*stash_, nullptr));
}

// Holds a slot of counted_: a null entry until RunAdmitted starts it.
void LoopThreads::RunAdmitted(Task handler) {
  Admitted self{this, Clock::now()};
  {
    std::lock_guard lock(mu_);
    *std::find(counted_.begin(), counted_.end(), nullptr) = &self;
  }
  Admitted* outer = std::exchange(current_, &self);
  try {
    handler();
  } catch (const std::exception& e) {
    log::Errorf("http: handler task: {}", e.what());
  } catch (...) {
    log::Errorf("http: handler task: unknown exception");
  }
  current_ = outer;
  Task next;
  {
    std::lock_guard lock(mu_);
    if (self.counted) counted_.erase(std::find(counted_.begin(), counted_.end(), &self));
    next = NextLocked();
  }
  // Posted behind the answer just made, which this thread writes first.
  if (next) PostAdmitted(std::move(next));
}

void LoopThreads::MarkBlocking() {
  if (current_ != nullptr) current_->owner->Uncount(*current_);
}

void LoopThreads::Uncount(Admitted& a) {
  Task next;
  {
    std::lock_guard lock(mu_);
    CoverLocked();  // what this handler waits for may need the loop
    if (!a.counted) return;
    a.counted = false;
    counted_.erase(std::find(counted_.begin(), counted_.end(), &a));
    next = NextLocked();
  }
  if (next) PostAdmitted(std::move(next));
}

LoopThreads::Task LoopThreads::NextLocked() {
  if (waiting_.empty() || counted_.size() >= limit_) return nullptr;
  Task next = std::move(waiting_.front());
  waiting_.pop_front();
  counted_.push_back(nullptr);
  return next;
}

void LoopThreads::ArmStallCheckLocked() {
  if (stall_check_armed_) return;
  stall_check_armed_ = true;
  stall_timer_.expires_after(kStall);
  stall_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) OnStallCheck();
  });
}

// While handlers wait, the counted ones that have run past kStall are taken as blocking: they
// stop counting, and waiting handlers take their places.
void LoopThreads::OnStallCheck() {
  std::vector<Task> admitted;
  {
    std::lock_guard lock(mu_);
    stall_check_armed_ = false;
    const auto stalled = Clock::now() - kStall;
    std::erase_if(counted_, [&](Admitted* a) {
      if (a == nullptr || a->since > stalled) return false;
      a->counted = false;
      return true;
    });
    while (Task next = NextLocked()) admitted.push_back(std::move(next));
    if (!waiting_.empty()) ArmStallCheckLocked();
  }
  for (auto& next : admitted) PostAdmitted(std::move(next));
}

void LoopThreads::Enter() {
  {
    std::lock_guard lock(mu_);
    ++busy_;
    ++entered_;
  }
  watch_.Poke();
}

void LoopThreads::Leave() {
  std::lock_guard lock(mu_);
  --busy_;
}

// A loop found without a runner twice in a row with no handler begun in between has had none
// for a look's interval at least.
bool LoopThreads::CoverIfStalled() {
  std::lock_guard lock(mu_);
  const bool uncovered = busy_ > 0 && RunnersLocked() == 0;
  const bool active = uncovered || entered_ != entered_seen_;
  if (uncovered && uncovered_before_ && entered_ == entered_seen_) CoverLocked();
  uncovered_before_ = uncovered && RunnersLocked() == 0;
  entered_seen_ = entered_;
  return active;
}

// Gives the loop a runner when it has none: a thread waiting apart, else a new one.
void LoopThreads::CoverLocked() {
  if (RunnersLocked() > 0 || stopping_) return;
  if (waiting_threads_ > woken_) {
    ++woken_;
    apart_.notify_all();  // each waiting thread checks whether it is one of those woken
    return;
  }
  // After a failed start the watch tries again once a second, not at every look.
  if (Clock::now() - start_failed_at_ < std::chrono::seconds(1)) return;
  JoinFinishedLocked();
  StartThreadLocked();
}

bool LoopThreads::StartThreadLocked() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, ThreadMain, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    log::Errorf("http: cannot start an I/O thread (error {})", rc);
    start_failed_at_ = Clock::now();
    return false;
  }
  ++threads_;
  running_.push_back(thread);
  return true;
}

void* LoopThreads::ThreadMain(void* self) {
  static_cast<LoopThreads*>(self)->Run();
  return nullptr;
}

bool LoopThreads::WaitApartIfSurplus(std::unique_lock<std::mutex>& lock) {
  while (!stopping_ && RunnersLocked() > 1) {
    ++waiting_threads_;
    const bool woken = apart_.wait_for(lock, kIdleExit, [&] { return woken_ > 0 || stopping_; });
    --waiting_threads_;
    if (woken_ > 0) {
      --woken_;
      return true;
    }
    if (!woken) return false;
  }
  return !stopping_;
}

// Runs the loop one step at a time, and between the steps the handler a step handed over.
// Sessions catch their own failures; the catch here is the last line.
void LoopThreads::Run() {
  Task stashed;
  stash_ = &stashed;
  for (;;) {
    try {
      io_.run_one();
      RunStashed();
      std::unique_lock lock(mu_);
      if (io_.stopped()) break;
      if (RunnersLocked() > 1) {
        // What this thread's steps left in the loop's queue runs before it waits apart.
        lock.unlock();
        while (io_.poll_one() > 0) RunStashed();
        lock.lock();
        if (!WaitApartIfSurplus(lock)) break;
      }
    } catch (const std::exception& e) {
      log::Errorf("http: I/O thread: {}", e.what());
    } catch (...) {
      log::Errorf("http: I/O thread: unknown exception");
    }
  }
  stash_ = nullptr;
  std::vector<pthread_t> ended;
  {
    std::lock_guard lock(mu_);
    --threads_;
    ended = std::exchange(finished_, {});
    auto self =
        std::find_if(running_.begin(), running_.end(), [](pthread_t t) { return pthread_equal(t, pthread_self()); });
    if (self != running_.end()) {
      finished_.push_back(*self);
      running_.erase(self);
    }
  }
  // An ended thread keeps its stack and thread-local storage (about 50 KiB resident) until it is
  // joined: after a crowd of a thousand waiting requests that was 50 MB held for good. So each
  // thread that ends joins those that ended before it, and at most one waits to be joined.
  for (pthread_t t : ended) pthread_join(t, nullptr);
}

void LoopThreads::JoinFinishedLocked() {
  for (pthread_t t : finished_) pthread_join(t, nullptr);
  finished_.clear();
}

void LoopThreads::Join() {
  std::vector<pthread_t> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    apart_.notify_all();
    all = std::move(running_);
    all.insert(all.end(), finished_.begin(), finished_.end());
    running_.clear();
    finished_.clear();
  }
  for (pthread_t t : all) pthread_join(t, nullptr);
}

void LoopWatch::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { Run(); });
}

void LoopWatch::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void LoopWatch::Wake() {
  std::lock_guard lock(mu_);
  asleep_ = false;
  cv_.notify_all();
}

bool LoopWatch::AnyActive() {
  bool active = false;
  for (LoopThreads* loop : loops_) active |= loop->CoverIfStalled();
  return active;
}

void LoopWatch::Run() {
  auto last_active = LoopThreads::Clock::now();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    const auto now = LoopThreads::Clock::now();
    if (AnyActive()) last_active = now;
    lock.lock();
    if (now - last_active < kQuiet) {
      cv_.wait_for(lock, LoopThreads::kCover, [&] { return stopping_; });
      continue;
    }
    // Quiet: sleep until a handler begins. One that began before the flag was up is seen by
    // the look that follows it.
    asleep_ = true;
    lock.unlock();
    const bool active = AnyActive();
    lock.lock();
    if (!active) cv_.wait(lock, [&] { return stopping_ || !asleep_; });
    asleep_ = false;
    last_active = LoopThreads::Clock::now();
  }
}

}  // namespace orv::http::internal
