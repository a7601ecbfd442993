#include "platform/http/loop_threads.h"

#include <algorithm>
#include <exception>

#include "platform/core/logf.h"

namespace orv::http::internal {

namespace {
void* RunThread(void* arg) {
  static_cast<LoopThreads*>(arg)->Run();
  return nullptr;
}
}  // namespace

LoopThreads::LoopThreads(boost::asio::io_context& io, size_t spare) : io_(io), spare_(std::max<size_t>(spare, 1)) {}

LoopThreads::~LoopThreads() { Join(); }

void LoopThreads::Start() {
  std::lock_guard lock(mu_);
  while (threads_ < spare_ && StartThreadLocked()) {
  }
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
