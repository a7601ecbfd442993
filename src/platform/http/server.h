#pragma once
// The HTTP/1.1 server: accepts on one listener, serves each connection on its own thread,
// hands every request to one handler. Beast and Asio stay inside server.cpp.
#include <chrono>
#include <memory>
#include <string>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/http.h"

namespace orv::http {

struct ServerOptions {
  std::string address;                                   // "host:port"; port 0 picks a free one
  std::chrono::milliseconds header_timeout{10'000};      // time to read a request's header; 0: none
  size_t max_body_bytes = 512ull * 1024 * 1024;          // larger bodies answer 413; 0: no limit
  ContextPtr base;                                        // every request context derives from it
};

// Reading and writing have no time-outs besides the header's: streams stay open as long as
// their handler runs. A request's context is cancelled when its client hangs up, when the
// base context is cancelled, when Shutdown gives up waiting, and when the handler returns.
class Server {
 public:
  Server(ServerOptions options, Handler handler);
  // Shuts down at once when Shutdown was not called, then waits for running handlers to return.
  ~Server();

  // Binds and listens; after success BoundAddress() has the real port.
  Result<> Listen();
  // Serves on a background thread until Shutdown.
  void ServeInBackground();
  std::string BoundAddress() const;  // "host:port"
  uint16_t Port() const;

  // Stops accepting, closes idle connections, waits for active requests until ctx is done.
  // Fails with "context deadline exceeded" when requests were still running then.
  Result<> Shutdown(const ContextPtr& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::http
