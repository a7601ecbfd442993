#include "platform/http/websocket.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <variant>

#include "platform/http/internal.h"
#include "platform/http/socket_handoff.h"

namespace orv::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// The closing handshake waits for the peer's answer; a silent peer may not hold us longer.
constexpr std::chrono::seconds kCloseLimit{5};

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

// Shuts a connection's socket down when its request context ends, which ends whatever waits
// on it. Stop before the socket closes.
class ContextWatch {
 public:
  ContextWatch(int fd, ContextPtr ctx) : ctx_(std::move(ctx)), killer_(std::make_shared<SocketKiller>()) {
    killer_->fd = fd;
    if (ctx_) hook_ = ctx_->OnDone([k = killer_] { k->Kill(); });
  }
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

  void Kill() { killer_->Kill(); }

  void Stop() {
    if (ctx_) ctx_->RemoveOnDone(hook_);
    killer_->Forget();
  }

 private:
  ContextPtr ctx_;
  uint64_t hook_ = 0;
  std::shared_ptr<SocketKiller> killer_;
};

Error ErrorFrom(const beast::error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed)
    return Error{0, "websocket: close " + std::to_string(reason.code) +
                        (reason.reason.empty() ? "" : " " + std::string(reason.reason.data(), reason.reason.size()))};
  return Error{0, "websocket: " + ec.message()};
}

// Header fields set on the response writer before the upgrade go into the handshake answer.
websocket::stream_base::decorator AnswerWith(const Headers& extra) {
  return websocket::stream_base::decorator([&extra](websocket::response_type& res) {
    for (const auto& [name, value] : extra.All()) res.insert(name, value);
  });
}

websocket::stream_base::decorator Undecorated() {
  return websocket::stream_base::decorator([](websocket::response_type&) {});
}

websocket::close_reason CloseReason(int code, std::string_view reason) {
  websocket::close_reason why(static_cast<websocket::close_code>(code));
  why.reason.assign(reason.data(), std::min<size_t>(reason.size(), why.reason.max_size()));
  return why;
}

// Over plain TCP: blocking calls. One reader thread at a time; writes and the close are
// serialised among themselves.
class PlainWebSocket final : public WebSocket {
 public:
  PlainWebSocket(tcp::socket socket, ContextPtr ctx)
      : ws_(std::move(socket)), watch_(ws_.next_layer().native_handle(), std::move(ctx)) {}

  ~PlainWebSocket() override {
    watch_.Stop();
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

  Result<> Accept(const bhttp::request<bhttp::empty_body>& req, const Headers& extra) {
    ws_.set_option(AnswerWith(extra));
    beast::error_code ec;
    ws_.accept(req, ec);
    ws_.set_option(Undecorated());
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
    timeval limit{kCloseLimit.count(), 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    beast::error_code ec;
    ws_.close(CloseReason(code, reason), ec);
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
  ContextWatch watch_;
  std::mutex write_mu_;
};

// Over TLS one engine carries both directions, so a read and a write may never run on two
// threads at once. Every operation runs asynchronously on the connection's strand (the one it
// had in the server), where a read and a write may be in progress together; the calling thread
// blocks until its operation is over. The same rules as above hold for the callers.
class TlsWebSocket final : public WebSocket {
 public:
  TlsWebSocket(internal::TlsStream stream, ContextPtr ctx)
      : ws_(std::move(stream)),
        strand_(ws_.get_executor()),
        watch_(beast::get_lowest_layer(ws_).native_handle(), std::move(ctx)) {}

  // Nothing is pending: every operation was waited for.
  ~TlsWebSocket() override {
    watch_.Stop();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

  Result<> Accept(const bhttp::request<bhttp::empty_body>& req, const Headers& extra) {
    ws_.set_option(AnswerWith(extra));
    beast::error_code failed;
    Await([&](auto done) { ws_.async_accept(req, std::move(done)); }, [&](beast::error_code ec) { failed = ec; });
    ws_.set_option(Undecorated());
    if (failed) return Fail("websocket: handshake failed: " + failed.message());
    return Ok();
  }

  Result<WsMessage> Read() override {
    beast::flat_buffer buffer;
    Result<WsMessage> out;
    Await([&](auto done) { ws_.async_read(buffer, std::move(done)); },
          [&](beast::error_code ec) {
            if (ec) out = Fail(ErrorFrom(ec, ws_.reason()));
            else out = WsMessage{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
          });
    return out;
  }

  Result<> WriteText(std::string_view text) override { return WriteMessage(text, false); }
  Result<> WriteBinary(std::string_view data) override { return WriteMessage(data, true); }

  void Close(int code, std::string_view reason) override {
    std::lock_guard lock(write_mu_);
    auto why = CloseReason(code, reason);
    Await(
        [&](auto done) {
          if (!ws_.is_open()) return done(beast::error_code());
          ws_.async_close(why, std::move(done));
        },
        [](beast::error_code) {}, kCloseLimit);
  }

 private:
  Result<> WriteMessage(std::string_view data, bool binary) {
    std::lock_guard lock(write_mu_);
    Result<> out;
    Await(
        [&](auto done) {
          ws_.binary(binary);
          ws_.async_write(net::buffer(data.data(), data.size()), std::move(done));
        },
        [&](beast::error_code ec) {
          if (ec) out = Fail(ErrorFrom(ec, ws_.reason()));
        });
    return out;
  }

  // Starts an operation on the strand and blocks until it is over; then(ec) runs on the strand
  // in a step of its own, when nothing of the operation is left on any stack, and only then
  // does the caller wake. Past the limit (if any) the socket is shut down, which ends it.
  template <class Start, class Then>
  void Await(Start start, Then then, std::chrono::seconds limit = {}) {
    std::promise<void> over;
    auto waited = over.get_future();
    auto done = [this, &then, &over](beast::error_code ec, auto&&...) {
      net::post(strand_, [&then, &over, ec] {
        then(ec);
        over.set_value();
      });
    };
    net::post(strand_, [&start, &done] {
      try {
        start(done);
      } catch (...) {
        done(net::error::no_memory);
      }
    });
    if (limit.count() > 0 && waited.wait_for(limit) == std::future_status::timeout) watch_.Kill();
    waited.wait();
  }

  websocket::stream<internal::TlsStream> ws_;
  net::any_io_executor strand_;
  ContextWatch watch_;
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

template <class Socket>
Result<std::unique_ptr<WebSocket>> Accepted(std::unique_ptr<Socket> ws, const Request& r, const Headers& extra) {
  if (auto accepted = ws->Accept(HandshakeRequest(r), extra); !accepted) return Fail(accepted.error());
  return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace

Result<std::unique_ptr<WebSocket>> Upgrade(ResponseWriter& w, Request& r, bool answer_refusal) {
  if (!IsUpgradeRequest(r)) {
    if (answer_refusal) PlainError(w, 400, "Bad Request");
    return std::unexpected(Error{400, "Bad Request: no WebSocket handshake", ErrorCode::kInvalid});
  }
  auto* handoff = dynamic_cast<internal::SocketHandOff*>(&w);
  if (!handoff) {
    if (answer_refusal) PlainError(w, 500, "Internal Server Error");
    return std::unexpected(Error{500, "websocket: the response writer cannot hand its connection over"});
  }
  Headers extra = w.Header();
  auto connection = handoff->TakeConnection();
  if (!connection) return Fail("websocket: the response was already started");
  if (auto* socket = std::get_if<tcp::socket>(&*connection))
    return Accepted(std::make_unique<PlainWebSocket>(std::move(*socket), r.ctx), r, extra);
  return Accepted(std::make_unique<TlsWebSocket>(std::move(std::get<internal::TlsStream>(*connection)), r.ctx), r,
                  extra);
}

}  // namespace orv::http
