#pragma once
// The HTTP/1.1 server: accepts on one listener and serves every connection on a few I/O
// loops, whose threads also run the request handlers; their number grows while handlers block. Beast and Asio stay
// inside the server's own sources.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/http.h"

namespace boost::asio::ssl {
class context;
}

namespace orv::http {

struct ServerOptions {
  std::string address;                                   // "host:port"; port 0 picks a free one
  std::chrono::milliseconds header_timeout{10'000};      // time to read a request's header; 0: none
  // Longest pause within a request body: every piece that arrives renews it; 0: none.
  std::chrono::milliseconds body_timeout{30'000};
  // Longest time for a whole request body of up to max_json_body_bytes, from the end of its
  // header; a larger body (an upload) gets as much again for every further such size. Past it
  // the request answers 408. 0: none.
  std::chrono::milliseconds body_deadline{60'000};
  // A kept-alive connection with no request under way closes after this; 0: never.
  std::chrono::milliseconds idle_timeout{120'000};
  size_t max_body_bytes = 512ull * 1024 * 1024;          // larger bodies answer 413; 0: no limit
  // Bodies that are no multipart form (JSON and the like) answer 413 beyond this; 0: no limit
  // of their own. Either limit is checked before the body is read.
  size_t max_json_body_bytes = 16ull * 1024 * 1024;
  // Decides from a request's head whether its body is read at all, and up to what size (a
  // route's access and declared body): a refused body is never read, the refusal is answered
  // and the connection closed. It runs like a handler, for bodies over admit_above bytes and
  // chunked ones. Unset: every body within the limits above is read.
  BodyGate body_gate;
  size_t admit_above = 64 << 10;
  // A multipart body's bytes kept in memory; past them it goes on in an unnamed file of
  // spill_dir. 0, or no spill_dir: all in memory.
  size_t body_in_memory = 1 << 20;
  // Beyond it new ones get a 503; 0: no cap of its own. The cap that applies is never above
  // what the open-file limit leaves (see EffectiveConnectionCap).
  size_t max_connections = 0;
  size_t open_file_limit = 0;                             // 0: the process's RLIMIT_NOFILE
  ContextPtr base;                                        // every request context derives from it
  // Requests below this path ("/api") that the server refuses itself (400, 408, 413, 431) are
  // answered {"detail": ...} in JSON, like the API's own errors; elsewhere, and when empty, in
  // plain text.
  std::string json_errors_prefix;
  // The server's private folder (0700, sealed) where an upload beyond memory spills: the body
  // past body_in_memory as an unnamed file, a form's parts as files of their own. Empty: a part
  // beyond memory is refused, and a body stays in memory.
  std::string spill_dir;
  std::shared_ptr<boost::asio::ssl::context> tls;         // set: connections speak TLS
};

// Whether Listen on address ("host:port") would bind: resolves it and binds a socket there for a
// moment, as Listen binds its socket. A start checks its addresses so before it changes anything.
Result<> ProbeAddress(std::string_view address);

// Reading has time limits (header, body pauses, idle keep-alive); writing has none: streams
// stay open as long as their handler runs or their detached writer lives. A request's context is cancelled when its client hangs up, when the
// base context is cancelled, when Shutdown gives up waiting, and when the handler returns.
// A failure on one connection (an exception from its handler included) closes that
// connection only.
class Server {
 public:
  Server(ServerOptions options, Handler handler);
  // Shuts down at once when Shutdown was not called, then waits for running handlers to return.
  ~Server();

  // Binds and listens; after success BoundAddress() has the real port.
  Result<> Listen();
  // Serves on background threads until Shutdown.
  void ServeInBackground();
  std::string BoundAddress() const;  // "host:port"
  uint16_t Port() const;

  // Stops accepting, closes idle connections, waits for active requests until ctx is done.
  // When connections are still open then, cuts them and fails naming each one's peer and what
  // it was doing ("127.0.0.1:40312, reading the body of POST /api/x (12 of 4096 bytes)").
  Result<> Shutdown(const ContextPtr& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The connections a server may hold at once: max_connections (0: none of its own), but never
// more than the open-file limit leaves once a reserve for the database, files, pipes and
// sockets of the process is kept; a connection beyond it would make accept fail instead of
// answering 503.
size_t EffectiveConnectionCap(size_t max_connections, uint64_t open_file_limit);

// The time a request body of body_bytes may take in all (see ServerOptions::body_deadline);
// 0: no limit.
std::chrono::milliseconds BodyTimeAllowed(const ServerOptions& options, uint64_t body_bytes);

// Raises the soft limit of open files to the hard limit: every connection is a descriptor.
Result<> RaiseOpenFileLimit();

}  // namespace orv::http
