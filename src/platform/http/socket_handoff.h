#pragma once
// How the WebSocket upgrade takes a request's connection away from the HTTP server.
// Included only by the server's sources and websocket.cpp (it brings in Asio).
#include <boost/asio/ip/tcp.hpp>
#include <optional>

namespace orv::http::internal {

// Implemented by the server's response writer.
class SocketHandOff {
 public:
  virtual ~SocketHandOff() = default;
  // The connection's socket in blocking mode, no longer watched or reused by the server; empty
  // when a response was already started, the socket was taken before, or the connection
  // speaks TLS.
  virtual std::optional<boost::asio::ip::tcp::socket> TakeSocket() = 0;
};

}  // namespace orv::http::internal
