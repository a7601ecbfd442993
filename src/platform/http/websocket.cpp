#include "platform/http/websocket.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <mutex>

#include "platform/http/internal.h"
#include "platform/http/socket_handoff.h"

namespace orv::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Shuts the socket down from another thread (the request context ending) without racing the
// descriptor's close.
struct SocketKiller {
  std::mutex mu;
  int fd = -1;
  void Kill() {
    std::lock_guard lock(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void Forget() {
    std::lock_guard lock(mu);
    fd = -1;
  }
};

Error ErrorFrom(const beast::error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed)
    return Error{0, "websocket: close " + std::to_string(reason.code) +
                        (reason.reason.empty() ? "" : " " + std::string(reason.reason.data(), reason.reason.size()))};
  return Error{0, "websocket: " + ec.message()};
}

// One reader thread at a time; writes and the close are serialised among themselves.
class ServerWebSocket final : public WebSocket {
 public:
  ServerWebSocket(tcp::socket socket, ContextPtr ctx) : ws_(std::move(socket)), ctx_(std::move(ctx)) {
    killer_ = std::make_shared<SocketKiller>();
    killer_->fd = ws_.next_layer().native_handle();
    if (ctx_) hook_ = ctx_->OnDone([k = killer_] { k->Kill(); });
  }

  ~ServerWebSocket() override {
    if (ctx_) ctx_->RemoveOnDone(hook_);
    killer_->Forget();
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

  Result<> Accept(const bhttp::request<bhttp::empty_body>& req, const Headers& extra) {
    ws_.set_option(websocket::stream_base::decorator([&extra](websocket::response_type& res) {
      for (const auto& [name, value] : extra.All()) res.insert(name, value);
    }));
    beast::error_code ec;
    ws_.accept(req, ec);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    if (ec) return Fail("websocket: handshake failed: " + ec.message());
    return Ok();
  }

  Result<WsMessage> Read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return Fail(ErrorFrom(ec, ws_.reason()));
    return WsMessage{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
  }

  Result<> WriteText(std::string_view text) override { return WriteMessage(text, false); }
  Result<> WriteBinary(std::string_view data) override { return WriteMessage(data, true); }

  void Close(int code, std::string_view reason) override {
    std::lock_guard lock(write_mu_);
    if (!ws_.is_open()) return;
    // The closing handshake waits for the peer's answer; do not let a silent peer hold us.
    timeval limit{5, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    beast::error_code ec;
    websocket::close_reason why(static_cast<websocket::close_code>(code));
    why.reason.assign(reason.data(), std::min<size_t>(reason.size(), why.reason.max_size()));
    ws_.close(why, ec);
  }

 private:
  Result<> WriteMessage(std::string_view data, bool binary) {
    std::lock_guard lock(write_mu_);
    ws_.binary(binary);
    beast::error_code ec;
    ws_.write(net::buffer(data.data(), data.size()), ec);
    if (ec) return Fail(ErrorFrom(ec, ws_.reason()));
    return Ok();
  }

  websocket::stream<tcp::socket> ws_;
  ContextPtr ctx_;
  uint64_t hook_ = 0;
  std::shared_ptr<SocketKiller> killer_;
  std::mutex write_mu_;
};

bool IsUpgradeRequest(const Request& r) {
  return r.method == "GET" && internal::HasToken(r.Header("Connection"), "upgrade") &&
         internal::HasToken(r.Header("Upgrade"), "websocket") && r.Header("Sec-WebSocket-Version") == "13" &&
         !r.Header("Sec-WebSocket-Key").empty();
}

bhttp::request<bhttp::empty_body> HandshakeRequest(const Request& r) {
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, r.target, 11};
  for (const auto& [name, value] : r.headers.All()) req.insert(name, value);
  return req;
}

}  // namespace

Result<std::unique_ptr<WebSocket>> Upgrade(ResponseWriter& w, Request& r) {
  if (!IsUpgradeRequest(r)) {
    PlainError(w, 400, "Bad Request");
    return Fail("websocket: the request is no WebSocket handshake");
  }
  auto* handoff = dynamic_cast<internal::SocketHandOff*>(&w);
  if (!handoff) {
    PlainError(w, 500, "Internal Server Error");
    return Fail("websocket: the response writer cannot hand its connection over");
  }
  Headers extra = w.Header();
  auto socket = handoff->TakeSocket();
  if (!socket) return Fail("websocket: the response was already started");
  auto ws = std::make_unique<ServerWebSocket>(std::move(*socket), r.ctx);
  if (auto accepted = ws->Accept(HandshakeRequest(r), extra); !accepted) return Fail(accepted.error());
  return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace orv::http
