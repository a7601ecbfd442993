#pragma once
// The inside of IoThreads, for the kit's own sources only (it brings Asio along).
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/io_threads.h"

namespace orv::net {

struct IoThreads::Impl {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;

  // The TLS client settings by extra CA (empty: the system's store alone), made once: reading
  // the system's trust store costs more than a whole connection.
  std::mutex tls_mu;
  std::map<std::string, std::shared_ptr<boost::asio::ssl::context>> tls_contexts;
};

}  // namespace orv::net
