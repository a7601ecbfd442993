#pragma once
// How the WebSocket upgrade takes a request's connection away from the HTTP server.
// Included only by the server's sources and websocket.cpp (it brings in Asio).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <optional>
#include <variant>

namespace orv::http::internal {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// A connection taken from the server: its plain socket, or its TLS stream, which carries the
// TLS session along (it cannot be set up again on the bare socket).
using HandedConnection = std::variant<boost::asio::ip::tcp::socket, TlsStream>;

// Implemented by the server's response writer.
class SocketHandOff {
 public:
  virtual ~SocketHandOff() = default;
  // The connection with its socket in blocking mode, no longer watched or reused by the
  // server; empty when a response was already started or the connection was taken before.
  virtual std::optional<HandedConnection> TakeConnection() = 0;
};

}  // namespace orv::http::internal
