#pragma once
// How the WebSocket upgrade takes a request's connection away from the HTTP server.
// Included only by server.cpp and websocket.cpp (it brings in Asio).
#include <boost/asio/ip/tcp.hpp>
#include <optional>

namespace orv::http::internal {

// Implemented by the server's response writer.
class SocketHandOff {
 public:
  virtual ~SocketHandOff() = default;
  // The connection's socket, no longer watched or reused by the server; empty when a response
  // was already started or the socket was taken before.
  virtual std::optional<boost::asio::ip::tcp::socket> TakeSocket() = 0;
};

}  // namespace orv::http::internal
