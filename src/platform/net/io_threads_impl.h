#pragma once
// The inside of IoThreads, for the kit's own sources only (it brings Asio along).
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "platform/net/io_threads.h"

namespace orv::net {

struct IoThreads::Impl {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
};

}  // namespace orv::net
