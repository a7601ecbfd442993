#include "platform/http/loop_threads.h"

#include <algorithm>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <exception>

#include "platform/core/logf.h"

namespace orv::http::internal {

namespace {
void* RunThread(void* arg) {
  static_cast<LoopThreads*>(arg)->Run();
  return nullptr;
}
}  // namespace

thread_local LoopThreads::Admitted* LoopThreads::current_ = nullptr;

LoopThreads::LoopThreads(boost::asio::io_context& io, size_t spare, size_t limit)
    : io_(io), spare_(std::max<size_t>(spare, 1)), limit_(std::max<size_t>(limit, 1)), stall_timer_(io) {}

LoopThreads::~LoopThreads() { Join(); }

void LoopThreads::Start() {
  std::lock_guard lock(mu_);
  while (threads_ < spare_ && StartThreadLocked()) {
  }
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
  // Deferred: this thread runs it as soon as its current step ends.
  boost::asio::defer(io_, [this, handler = std::move(handler)]() mutable { RunAdmitted(std::move(handler)); });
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
  // Deferred: this thread writes the answer just made first, then runs the next handler.
  if (next) boost::asio::defer(io_, [this, next = std::move(next)]() mutable { RunAdmitted(std::move(next)); });
}

void LoopThreads::MarkBlocking() {
  if (current_ != nullptr) current_->owner->Uncount(*current_);
}

void LoopThreads::Uncount(Admitted& a) {
  Task next;
  {
    std::lock_guard lock(mu_);
    if (!a.counted) return;
    a.counted = false;
    counted_.erase(std::find(counted_.begin(), counted_.end(), &a));
    next = NextLocked();
  }
  // Posted: the calling thread stays inside its handler.
  if (next) boost::asio::post(io_, [this, next = std::move(next)]() mutable { RunAdmitted(std::move(next)); });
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
  for (auto& next : admitted)
    boost::asio::post(io_, [this, next = std::move(next)]() mutable { RunAdmitted(std::move(next)); });
}

bool LoopThreads::Enter() {
  std::lock_guard lock(mu_);
  ++busy_;
  if (threads_ >= busy_ + spare_) return true;
  JoinFinishedLocked();
  if (StartThreadLocked() || threads_ > busy_) return true;  // a thread is still left for the loop
  --busy_;
  return false;
}

void LoopThreads::Leave() {
  std::lock_guard lock(mu_);
  --busy_;
}

size_t LoopThreads::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

bool LoopThreads::StartThreadLocked() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, RunThread, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    log::Errorf("http: cannot start an I/O thread (error {})", rc);
    return false;
  }
  ++threads_;
  running_.push_back(thread);
  return true;
}

// Runs the loop; every kIdleExit a thread checks whether it is one too many. Sessions catch
// their own failures; the catch here is the last line.
void LoopThreads::Run() {
  for (;;) {
    try {
      io_.run_for(kIdleExit);
    } catch (const std::exception& e) {
      log::Errorf("http: I/O thread: {}", e.what());
      continue;
    } catch (...) {
      log::Errorf("http: I/O thread: unknown exception");
      continue;
    }
    std::lock_guard lock(mu_);
    if (io_.stopped() || threads_ > busy_ + spare_) {
      --threads_;
      auto self = std::find_if(running_.begin(), running_.end(), [](pthread_t t) { return pthread_equal(t, pthread_self()); });
      if (self != running_.end()) {
        finished_.push_back(*self);
        running_.erase(self);
      }
      return;
    }
  }
}

void LoopThreads::JoinFinishedLocked() {
  for (pthread_t t : finished_) pthread_join(t, nullptr);
  finished_.clear();
}

void LoopThreads::Join() {
  std::vector<pthread_t> all;
  {
    std::lock_guard lock(mu_);
    all = std::move(running_);
    all.insert(all.end(), finished_.begin(), finished_.end());
    running_.clear();
    finished_.clear();
  }
  for (pthread_t t : all) pthread_join(t, nullptr);
}

}  // namespace orv::http::internal
