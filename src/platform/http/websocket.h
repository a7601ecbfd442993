#pragma once
// A server-side WebSocket connection handed to a handler after the upgrade handshake.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/http/http.h"

namespace orv::http {

struct WsMessage {
  bool binary = false;
  std::string data;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Blocks for the next message; an error when the peer closed or the connection failed.
  virtual Result<WsMessage> Read() = 0;
  virtual Result<> WriteText(std::string_view text) = 0;
  virtual Result<> WriteBinary(std::string_view data) = 0;
  virtual void Close(int code = 1000, std::string_view reason = "") = 0;
};

// Completes the handshake on the request's connection. Fails when the request is no WebSocket
// upgrade (an error of status 400), answered "Bad Request" in plain text unless answer_refusal
// is false: then the caller answers the error in its own form. Header fields set on w before the call (a subprotocol, say)
// go into the handshake answer. The connection is the handler's until it returns: it is
// closed when the request context ends (the handler returning, server shutdown), and never
// serves HTTP again. One thread may read while others write; writes are serialised.
Result<std::unique_ptr<WebSocket>> Upgrade(ResponseWriter& w, Request& r, bool answer_refusal = true);

}  // namespace orv::http
