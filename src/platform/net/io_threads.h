#pragma once
// The I/O threads that outbound long connections share: one event loop run by a few threads,
// so a connection costs no thread of its own. One per server (or test); every connection made
// on it must be over before it is destroyed, else it is cut off then.
#include <memory>

namespace orv::net {

class IoThreads {
 public:
  explicit IoThreads(int threads = 2);
  // Cuts off what still runs and joins the threads.
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::net
