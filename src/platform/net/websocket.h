#pragma once
// The WebSocket client of outbound long connections (chat platforms' event streams), over TCP
// ("ws://") or TLS ("wss://", certificates checked against the system's trust store and the
// host name). Connections run on the shared I/O threads of the network kit: a connection
// holds no thread of its own; its messages reach their handler on one of those threads, one
// at a time and in order, each message read handed out in the same pass. Beast and Asio stay
// inside websocket.cpp. A proxy that the environment names (HTTPS_PROXY, HTTP_PROXY, NO_PROXY)
// is passed through with CONNECT.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/net/backoff.h"
#include "platform/net/io_threads.h"
#include "platform/net/ws_frame.h"

namespace orv::net::ws {

struct Options {
  // Resolving, connecting, TLS and the upgrade together; the context's deadline counts too.
  std::chrono::milliseconds connect_timeout{10000};
  // A message growing past this closes the connection (close code 1009).
  size_t max_message_bytes = 4 << 20;
  // With nothing received for this long a ping goes out; with nothing for twice as long the
  // connection is taken as dead and closed. Zero: no such check.
  std::chrono::milliseconds idle_timeout{0};
  std::vector<std::pair<std::string, std::string>> headers;  // added to the upgrade request
  // A PEM certificate trusted beside the system's (a test server's own).
  std::string extra_ca_pem;
  // The forward proxy ("http://user:password@host:port") in place of the one the environment
  // names (see proxy.h), used whatever the host; "" for a direct connection.
  std::optional<std::string> proxy;
  // Told the status and header fields of an upgrade the server refused (any status but 101)
  // before the dial fails: some platforms give the reason of a refusal in headers of their own.
  std::function<void(int status, const std::vector<std::pair<std::string, std::string>>& headers)> on_refused;
};

struct Handlers {
  std::function<void(Message)> on_message;
  // A ping's or a pong's payload (pings are answered without the handler's help).
  std::function<void(Control, std::string_view payload)> on_control;
  // Once, when the connection is over: the close handshake ended it (code and reason in the
  // text), the other side dropped it, a message was too big, or the context ended.
  std::function<void(const Error&)> on_closed;
};

class Connection {
 public:
  // Connects and upgrades; the handlers start hearing messages once it returns. The
  // connection ends when ctx does.
  static Result<std::shared_ptr<Connection>> Dial(IoThreads& io, const ContextPtr& ctx, std::string_view url,
                                                  Options options, Handlers handlers);
  // The same without waiting: done runs on an I/O thread with the connection or the failure.
  static void DialAsync(IoThreads& io, const ContextPtr& ctx, std::string_view url, Options options,
                        Handlers handlers, std::function<void(Result<std::shared_ptr<Connection>>)> done);

  virtual ~Connection() = default;

  // Queue a message, a ping, or the close handshake (after which nothing more is sent; the
  // connection ends once the other side answers it). Fail only once the connection is over.
  virtual Result<> Send(std::string data, Kind kind = Kind::kText) = 0;
  virtual Result<> Ping(std::string payload = "") = 0;
  virtual Result<> Close(uint16_t code = 1000, std::string reason = "") = 0;
  // Drops the connection at once, without the handshake.
  virtual void Abort() = 0;
  virtual bool Open() const = 0;
};

// Keeps a connection up: dials, and after each end waits (Backoff) and dials again, until ctx
// ends or Stop. Holds no thread either: the waits are timers of the I/O threads.
class Reconnector {
 public:
  struct Events {
    // A new connection (a place to send the platform's greeting).
    std::function<void(const std::shared_ptr<Connection>&)> on_connected;
    std::function<void(Message)> on_message;
    // The end of a connection or a failed attempt, and the wait before the next one.
    std::function<void(const Error&, std::chrono::milliseconds wait)> on_retry;
  };

  // Starts at once.
  Reconnector(IoThreads& io, const ContextPtr& ctx, std::string url, Options options, BackoffTiming timing,
              Events events);
  // Stops.
  ~Reconnector();
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  // Ends the current connection and every later attempt.
  void Stop();
  // The live connection, or null between connections.
  std::shared_ptr<Connection> Current() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orv::net::ws
