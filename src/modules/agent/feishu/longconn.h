#pragma once
// The open platform's event long connection of one bot app, on the network kit's WebSocket
// client. The client asks the platform for a connection address (POST
// {base}/callback/ws/endpoint with the app's id and secret), opens it, pings it with a control
// frame on the platform's period, joins events that arrive in fragments, hands each whole event
// to the message or card callback and acknowledges it with a data frame, and, once the socket
// is lost, fetches a fresh address and dials again on the platform's schedule. Frames are two
// small protobuf messages, coded by hand here.
//
// Outside input is bounded: a message of 16 MiB at most, 1 to 64 fragments with seq < sum and
// their joined size capped, fragments of an event that do not complete within 5 s dropped; a
// frame that does not decode is logged and dropped (the frames and the settings the platform
// sends are read in wire.h). The address's query grants the connection and is never logged.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "modules/agent/feishu/wire.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace orv::net {
class IoThreads;
}
namespace orv::net::ws {
class Connection;
}

namespace orv::agent::feishu {

struct LongConnOptions {
  std::string base_url;  // the open platform's origin
  std::string app_id;
  std::string app_secret;
  bool auto_reconnect = true;
  std::function<void()> on_ready;
  std::function<void()> on_reconnected;
  std::function<void()> on_reconnecting;
  std::function<void()> on_disconnected;
  std::function<void(const Error&)> on_error;
  // The message-received event (the whole event JSON); an error acknowledges it with 500.
  std::function<Result<>(const Json& event)> on_message;
  // A card action; its answer (a toast) goes back in the acknowledgement's "data".
  std::function<Result<std::optional<Json>>(const Json& event)> on_card;
  // One second of the platform's settings, shortened by tests.
  std::chrono::milliseconds second{1000};
};

// How a failed attempt goes on: a client error ends the connection, a server or transport
// error is tried again.
struct AttemptError {
  Error error;
  bool client = false;
};

class LongConnClient : public std::enable_shared_from_this<LongConnClient> {
 public:
  LongConnClient(net::IoThreads& io, LongConnOptions options);
  ~LongConnClient();
  LongConnClient(const LongConnClient&) = delete;
  LongConnClient& operator=(const LongConnClient&) = delete;

  // Connects and keeps the connection in a thread of its own until Close or the end of ctx.
  void Start(const ContextPtr& ctx);
  // Turns reconnection off, closes the socket (a close frame first) and waits for the thread;
  // a connection that was open reports "disconnected" before this returns.
  void Close();

  // The settings in force (tests read them).
  LinkConfig Config() const;

  struct Link;

 private:
  void Run();
  std::optional<AttemptError> Attempt();
  Result<std::string> FetchURL(bool& client_error);
  void Serve();
  void OnMessage(const std::shared_ptr<Link>& link, std::string data);
  void HandleData(const std::shared_ptr<Link>& link, Frame frame);
  void Dispatch(const std::shared_ptr<Link>& link, const Frame& frame, const std::string& payload);
  void Send(const std::shared_ptr<Link>& link, const Frame& frame);
  bool WaitClosing(std::chrono::milliseconds wait);
  void Emit(const std::function<void()>& callback);

  net::IoThreads& io_;
  const LongConnOptions options_;
  ContextPtr ctx_;
  uint64_t on_done_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  bool started_ = false;
  LinkConfig config_;
  std::shared_ptr<Link> link_;
};

}  // namespace orv::agent::feishu
