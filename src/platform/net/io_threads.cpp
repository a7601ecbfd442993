/*
 * The threads all run one event loop, which the work guard keeps from returning while no
 * connection is active.
 */
#include "platform/net/io_threads.h"

#include "platform/net/io_threads_impl.h"

namespace orv::net {

IoThreads::IoThreads(int threads) : impl_(std::make_unique<Impl>()) {
  for (int i = 0; i < std::max(threads, 1); ++i) impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
}

IoThreads::~IoThreads() {
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

}  // namespace orv::net
