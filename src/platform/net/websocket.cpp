#include "platform/net/websocket.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include "platform/net/io_threads_impl.h"

namespace orv::net::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

struct Url {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
  std::string host_header;
};

Result<Url> ParseUrl(std::string_view text) {
  Url url;
  size_t rest;
  if (text.starts_with("wss://")) {
    url.tls = true;
    rest = 6;
  } else if (text.starts_with("ws://")) {
    rest = 5;
  } else {
    return Fail(fmt::format("websocket: {}: not a ws:// or wss:// address", text), ErrorCode::kInvalid);
  }
  std::string_view after = text.substr(rest);
  size_t slash = after.find_first_of("/?");
  std::string_view authority = after.substr(0, slash);
  url.target = slash == std::string_view::npos ? "/" : std::string(after.substr(slash));
  if (url.target.front() == '?') url.target.insert(0, "/");
  url.host_header = std::string(authority);
  if (authority.starts_with('[')) {  // an IPv6 address
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("websocket: bad address", ErrorCode::kInvalid);
    url.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') url.port = authority.substr(close + 2);
  } else {
    size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) url.port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return Fail("websocket: address without a host", ErrorCode::kInvalid);
  if (url.port.empty()) url.port = url.tls ? "443" : "80";
  return url;
}

// The TLS settings of a connection: the system's trust store, an extra CA when given, the
// peer's certificate required (its name is checked per connection). Shared by the
// connections of one IoThreads.
Result<std::shared_ptr<asio::ssl::context>> ClientTls(IoThreads::Impl& io, const Options& options) {
  std::lock_guard lock(io.tls_mu);
  auto& slot = io.tls_contexts[options.extra_ca_pem];
  if (slot) return slot;
  auto ssl = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  beast::error_code ec;
  ssl->set_default_verify_paths(ec);
  if (!options.extra_ca_pem.empty()) {
    ssl->add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
    if (ec) {
      io.tls_contexts.erase(options.extra_ca_pem);
      return Fail("websocket: the extra CA certificate: " + ec.message(), ErrorCode::kInvalid);
    }
  }
  ssl->set_verify_mode(asio::ssl::verify_peer);
  slot = ssl;
  return ssl;
}

struct Outgoing {
  enum Op { kMessage, kPing, kClose } op = kMessage;
  std::string data;
  Kind kind = Kind::kText;
  uint16_t code = 1000;
};

using Done = std::function<void(Result<std::shared_ptr<Connection>>)>;

template <bool kTls>
class Session final : public Connection, public std::enable_shared_from_this<Session<kTls>> {
  using Next = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  Session(asio::io_context& io, std::shared_ptr<asio::ssl::context> ssl, Options options, Handlers handlers)
      : strand_(asio::make_strand(io)),
        resolver_(strand_),
        timer_(strand_),
        ssl_(std::move(ssl)),
        options_(std::move(options)),
        handlers_(std::move(handlers)) {
    if constexpr (kTls) ws_.emplace(strand_, *ssl_);
    else ws_.emplace(strand_);
  }

  void Start(const ContextPtr& ctx, Url url, Done done) {
    ctx_ = ctx;
    url_ = std::move(url);
    done_ = std::move(done);
    asio::dispatch(strand_, [self = this->shared_from_this()] { self->Begin(); });
  }

  Result<> Send(std::string data, Kind kind) override {
    return Queue(Outgoing{Outgoing::kMessage, std::move(data), kind});
  }
  Result<> Ping(std::string payload) override {
    payload.resize(std::min<size_t>(payload.size(), 125));
    return Queue(Outgoing{Outgoing::kPing, std::move(payload)});
  }
  Result<> Close(uint16_t code, std::string reason) override {
    reason.resize(std::min<size_t>(reason.size(), 123));
    return Queue(Outgoing{Outgoing::kClose, std::move(reason), Kind::kText, code});
  }
  void Abort() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      self->End(Error{0, "websocket: aborted", ErrorCode::kCancelled});
    });
  }
  bool Open() const override { return open_; }

 private:
  auto& Lowest() { return beast::get_lowest_layer(*ws_); }

  void Begin() {
    hook_ = ctx_->OnDone([weak = this->weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->strand_, [self] { self->Cancelled(); });
    });
    auto limit = options_.connect_timeout;
    if (auto deadline = ctx_->Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      limit = std::min(limit, std::max(left, std::chrono::milliseconds(0)));
    }
    timer_.expires_after(limit);
    timer_.async_wait([self = this->shared_from_this(), limit](beast::error_code ec) {
      if (!ec) self->ConnectFailed("connect", fmt::format("no connection within {} ms", limit.count()));
    });
    auto resolved = [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type found) {
      if (ec) return self->ConnectFailed("resolve", ec.message());
      if (!self->connecting_) return;
      self->Lowest().async_connect(found, [self](beast::error_code ec, const tcp::endpoint&) { self->Connected(ec); });
    };
    resolver_.async_resolve(url_.host, url_.port, std::move(resolved));
  }

  void Connected(beast::error_code ec) {
    if (ec) return ConnectFailed("connect", ec.message());
    if (!connecting_) return;
    Lowest().socket().set_option(tcp::no_delay(true), ec);
    if constexpr (kTls) {
      auto& tls = ws_->next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str()))
        return ConnectFailed("tls", "cannot set the server name");
      tls.set_verify_callback(asio::ssl::host_name_verification(url_.host));
      tls.async_handshake(asio::ssl::stream_base::client, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->ConnectFailed("tls", ec.message());
        self->Upgrade();
      });
    } else {
      Upgrade();
    }
  }

  void Upgrade() {
    if (!connecting_) return;
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.handshake_timeout = websocket::stream_base::none();  // our own deadline counts
    if (options_.idle_timeout.count() > 0) {
      timeouts.idle_timeout = 2 * options_.idle_timeout;  // a ping goes out half way through
      timeouts.keep_alive_pings = true;
    } else {
      timeouts.idle_timeout = websocket::stream_base::none();
    }
    ws_->set_option(timeouts);
    ws_->set_option(websocket::stream_base::decorator([headers = options_.headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws_->read_message_max(0);  // the cap is checked as the pieces come (Read)
    ws_->auto_fragment(false);
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close || !handlers_.on_control) return;
      handlers_.on_control(kind == websocket::frame_type::ping ? Control::kPing : Control::kPong,
                           std::string_view(payload.data(), payload.size()));
    });
    ws_->async_handshake(url_.host_header, url_.target, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->ConnectFailed("upgrade", ec.message());
      if (!self->connecting_) return;
      self->connecting_ = false;
      self->open_ = true;
      self->timer_.cancel();
      auto done = std::move(self->done_);
      done(std::static_pointer_cast<Connection>(self));
      self->Read();
    });
  }

  void ConnectFailed(std::string_view stage, const std::string& what) {
    if (!connecting_) return;
    connecting_ = false;
    Error e = ctx_->Done() ? Error{0, ctx_->Err(), ErrorCode::kCancelled}
                           : Error{0, fmt::format("websocket {}://{}: {}: {}", url_.tls ? "wss" : "ws",
                                                  url_.host_header, stage, what),
                                   ErrorCode::kIO};
    Teardown();
    handlers_ = {};
    auto done = std::move(done_);
    done(Fail(std::move(e)));
  }

  void Cancelled() {
    if (connecting_) return ConnectFailed("connect", ctx_->Err());
    End(Error{0, ctx_->Err(), ErrorCode::kCancelled});
  }

  // Reads a message piece by piece, so that one growing past the cap is refused before it
  // is all in: the close handshake with 1009 follows, and the connection ends with that error.
  void Read() {
    ws_->async_read_some(buffer_, 0, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        // A close we started ends the connection when its handshake completes.
        if (ec == asio::error::operation_aborted && self->close_sent_) return;
        return self->End(self->ReadError(ec));
      }
      if (self->buffer_.size() > self->options_.max_message_bytes) {
        self->too_big_ = true;
        self->buffer_.clear();
        self->Push(Outgoing{Outgoing::kClose, "message too big", Kind::kText, 1009});
        return;
      }
      if (!self->ws_->is_message_done()) return self->Read();
      Message message{self->ws_->got_text() ? Kind::kText : Kind::kBinary, beast::buffers_to_string(self->buffer_.data())};
      self->buffer_.consume(self->buffer_.size());
      if (self->handlers_.on_message) self->handlers_.on_message(std::move(message));
      if (self->open_) self->Read();
    });
  }

  Error TooBig() const {
    return Error{0, fmt::format("websocket: a message larger than {} bytes", options_.max_message_bytes), ErrorCode::kIO};
  }

  Error ClosedByHandshake() {
    const auto& why = ws_->reason();
    return Error{0, fmt::format("websocket closed: {} {}", static_cast<int>(why.code), std::string(why.reason.data(), why.reason.size())),
                 ErrorCode::kIO};
  }

  Error ReadError(beast::error_code ec) {
    if (ec == websocket::error::closed) return ClosedByHandshake();
    if (ec == websocket::error::message_too_big) return TooBig();
    return Error{0, "websocket: " + ec.message(), ErrorCode::kIO};
  }

  Result<> Queue(Outgoing item) {
    if (!open_) return Fail("websocket: the connection is closed", ErrorCode::kIO);
    asio::post(strand_, [self = this->shared_from_this(), item = std::move(item)]() mutable { self->Push(std::move(item)); });
    return Ok();
  }

  void Push(Outgoing item) {
    if (!open_ || close_sent_) return;
    queue_.push_back(std::move(item));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (queue_.empty() || !open_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    auto after = [self = this->shared_from_this()](beast::error_code ec, auto&&...) {
      if (ec) return self->End(Error{0, "websocket: " + ec.message(), ErrorCode::kIO});
      self->WriteNext();
    };
    switch (current_.op) {
      case Outgoing::kMessage:
        ws_->text(current_.kind == Kind::kText);
        ws_->async_write(asio::buffer(current_.data), after);
        break;
      case Outgoing::kPing:
        ws_->async_ping(websocket::ping_data(current_.data.data(), current_.data.size()), after);
        break;
      case Outgoing::kClose:
        close_sent_ = true;
        queue_.clear();
        ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(current_.code), current_.data),
                         [self = this->shared_from_this()](beast::error_code ec) {
                           self->writing_ = false;
                           if (self->too_big_) return self->End(self->TooBig());
                           if (ec) return self->End(Error{0, "websocket: " + ec.message(), ErrorCode::kIO});
                           self->End(self->ClosedByHandshake());
                         });
        break;
    }
  }

  // Once: the socket closed, the context hook gone, the owner told.
  void End(Error why) {
    if (ended_) return;
    ended_ = true;
    open_ = false;
    Teardown();
    auto handlers = std::move(handlers_);
    handlers_ = {};
    if (handlers.on_closed) handlers.on_closed(why);
  }

  void Teardown() {
    timer_.cancel();
    resolver_.cancel();
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().socket().close(ignored);
    if (hook_) ctx_->RemoveOnDone(hook_);
    hook_ = 0;
  }

  Strand strand_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  std::shared_ptr<asio::ssl::context> ssl_;
  std::optional<websocket::stream<Next>> ws_;
  Options options_;
  Handlers handlers_;
  ContextPtr ctx_;
  Url url_;
  Done done_;
  uint64_t hook_ = 0;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  Outgoing current_;
  bool connecting_ = true;
  bool writing_ = false;
  bool close_sent_ = false;
  bool too_big_ = false;
  bool ended_ = false;
  std::atomic<bool> open_{false};
};

}  // namespace

void Connection::DialAsync(IoThreads& io, const ContextPtr& ctx_in, std::string_view url_text, Options options,
                           Handlers handlers, Done done) {
  ContextPtr ctx = ctx_in ? ctx_in : Context::Background();
  auto url = ParseUrl(url_text);
  if (!url) return done(Fail(url.error()));
  if (ctx->Done()) return done(Fail(ctx->Err(), ErrorCode::kCancelled));
  if (url->tls) {
    auto ssl = ClientTls(io.impl(), options);
    if (!ssl) return done(Fail(ssl.error()));
    auto session = std::make_shared<Session<true>>(io.impl().io, *ssl, std::move(options), std::move(handlers));
    session->Start(ctx, std::move(*url), std::move(done));
  } else {
    auto session = std::make_shared<Session<false>>(io.impl().io, nullptr, std::move(options), std::move(handlers));
    session->Start(ctx, std::move(*url), std::move(done));
  }
}

Result<std::shared_ptr<Connection>> Connection::Dial(IoThreads& io, const ContextPtr& ctx, std::string_view url,
                                                     Options options, Handlers handlers) {
  std::promise<Result<std::shared_ptr<Connection>>> promise;
  auto future = promise.get_future();
  DialAsync(io, ctx, url, std::move(options), std::move(handlers),
            [&promise](Result<std::shared_ptr<Connection>> r) { promise.set_value(std::move(r)); });
  return future.get();
}

// --- Reconnector -------------------------------------------------------------

struct Reconnector::State : std::enable_shared_from_this<State> {
  State(IoThreads& io_threads, const ContextPtr& parent, std::string u, Options o, BackoffTiming timing, Events e)
      : io(io_threads),
        ctx(Context::WithCancel(parent ? parent : Context::Background())),
        url(std::move(u)),
        options(std::move(o)),
        backoff(timing),
        events(std::move(e)),
        strand(asio::make_strand(io_threads.impl().io)),
        timer(strand) {}

  void Attempt() {
    if (ctx->Done()) return;
    std::weak_ptr<State> weak = weak_from_this();
    Handlers handlers;
    handlers.on_message = [weak](Message m) {
      if (auto s = weak.lock(); s && s->events.on_message) s->events.on_message(std::move(m));
    };
    handlers.on_closed = [weak](const Error& e) {
      if (auto s = weak.lock()) asio::post(s->strand, [s, e] { s->Lost(e); });
    };
    Connection::DialAsync(io, ctx, url, options, std::move(handlers), [weak](Result<std::shared_ptr<Connection>> r) {
      auto s = weak.lock();
      if (!s) {
        if (r) (*r)->Abort();
        return;
      }
      asio::post(s->strand, [s, r = std::move(r)] { s->Dialed(r); });
    });
  }

  void Dialed(const Result<std::shared_ptr<Connection>>& r) {
    if (!r) return Retry(r.error(), std::chrono::milliseconds(0));
    {
      std::lock_guard lock(mu);
      current = *r;
    }
    connected_at = std::chrono::steady_clock::now();
    if (events.on_connected) events.on_connected(*r);
  }

  void Lost(const Error& e) {
    {
      std::lock_guard lock(mu);
      current.reset();
    }
    auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connected_at);
    Retry(e, lasted);
  }

  void Retry(const Error& e, std::chrono::milliseconds lasted) {
    if (ctx->Done()) return;
    auto wait = backoff.Next(lasted);
    if (events.on_retry) events.on_retry(e, wait);
    timer.expires_after(wait);
    timer.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (auto s = weak.lock(); s && !ec) s->Attempt();
    });
  }

  IoThreads& io;
  ContextPtr ctx;
  std::string url;
  Options options;
  Backoff backoff;
  Events events;
  Strand strand;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point connected_at;
  mutable std::mutex mu;
  std::shared_ptr<Connection> current;
};

Reconnector::Reconnector(IoThreads& io, const ContextPtr& ctx, std::string url, Options options, BackoffTiming timing,
                         Events events)
    : state_(std::make_shared<State>(io, ctx, std::move(url), std::move(options), timing, std::move(events))) {
  asio::post(state_->strand, [s = state_] { s->Attempt(); });
}

Reconnector::~Reconnector() { Stop(); }

void Reconnector::Stop() {
  state_->ctx->Cancel();  // ends the connection and any dial under way
  // The timer is the strand's: its last holder lets it go there.
  asio::post(state_->strand, [s = state_] {
    s->timer.cancel();
    std::lock_guard lock(s->mu);
    s->current.reset();
  });
}

std::shared_ptr<Connection> Reconnector::Current() const {
  std::lock_guard lock(state_->mu);
  return state_->current;
}

}  // namespace orv::net::ws
