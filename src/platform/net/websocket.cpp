#include "platform/net/websocket.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/net/io_threads_impl.h"
#include "platform/net/proxy.h"

namespace orv::net::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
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

// The options' own proxy when they name one (even for loopback: tests), else the environment's.
Result<std::optional<Proxy>> ChooseProxy(const Options& options, const Url& url) {
  if (!options.proxy) return ProxyFromEnvironment(url.tls, url.host, url.port);
  if (options.proxy->empty()) return std::optional<Proxy>();
  auto proxy = ParseProxy(*options.proxy);
  if (!proxy) return Fail(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

using Done = std::function<void(Result<std::shared_ptr<Connection>>)>;

// A close we start waits this long for the other side's answer.
constexpr std::chrono::seconds kCloseWait{5};
// Read buffer: its size at first, the room kept free before each read (a TLS record's
// plaintext is at most 16 KiB), and what one pass takes at most before other work gets its turn.
constexpr size_t kReadBuffer = 64 << 10;
constexpr size_t kMinFree = 16 << 10;
constexpr size_t kDrainLimit = 256 << 10;
constexpr size_t kProxyAnswerLimit = 16 << 10;

// The TCP socket under TLS. Its plain reads never wait: they take what the kernel already
// holds or answer would_block. The TLS layer hands out one record per read, so this is how a
// connection reads every record at hand in one pass. Writes and asynchronous operations are
// the socket's own (a plain write waits for room).
class DrainableSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit DrainableSocket(const Strand& strand) : socket_(strand) {}

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
  tcp::socket& socket() { return socket_; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    asio::mutable_buffer into = *asio::buffer_sequence_begin(buffers);
    ssize_t n = ::recv(socket_.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0 || into.size() == 0) {
      ec = {};
      return static_cast<size_t>(std::max<ssize_t>(n, 0));
    }
    if (n == 0) ec = asio::error::eof;
    else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ec = asio::error::would_block;
    else ec = beast::error_code(errno, boost::system::system_category());
    return 0;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    return socket_.write_some(buffers, ec);
  }
  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  tcp::socket socket_;
};

std::array<uint8_t, 4> NewMask() {
  std::array<uint8_t, 4> mask{};
  RAND_bytes(mask.data(), static_cast<int>(mask.size()));
  return mask;
}

// The Sec-WebSocket-Key of an upgrade: 16 random bytes in Base64.
std::string NewKey() {
  return crypto::Base64Std(crypto::RandomBytes(16).value_or(std::string(16, '\0')));
}

// One connection on a strand of the I/O threads. The upgrade goes through Beast's HTTP
// reader; the frames after it through the kit's own codec (ws_frame.h): each read hands every
// whole message in the buffer to the handler at once, and over TLS the records already at hand
// are read in the same pass.
template <bool kTls>
class Session final : public Connection, public FrameSink, public std::enable_shared_from_this<Session<kTls>> {
  using Stream = std::conditional_t<kTls, asio::ssl::stream<DrainableSocket>, tcp::socket>;

 public:
  Session(asio::io_context& io, std::shared_ptr<asio::ssl::context> ssl, Options options, Handlers handlers)
      : strand_(asio::make_strand(io)),
        resolver_(strand_),
        timer_(strand_),
        idle_timer_(strand_),
        ssl_(std::move(ssl)),
        options_(std::move(options)),
        handlers_(std::move(handlers)),
        decoder_(options_.max_message_bytes) {
    if constexpr (kTls) stream_.emplace(strand_, *ssl_);
    else stream_.emplace(strand_);
  }

  void Start(const ContextPtr& ctx, Url url, std::optional<Proxy> proxy, Done done) {
    ctx_ = ctx;
    url_ = std::move(url);
    proxy_ = std::move(proxy);
    done_ = std::move(done);
    asio::dispatch(strand_, [self = this->shared_from_this()] { self->Begin(); });
  }

  Result<> Send(std::string data, Kind kind) override {
    return Queue([data = std::move(data), kind](Session& s) {
      s.SendFrame(kind == Kind::kText ? Opcode::kText : Opcode::kBinary, data);
    });
  }
  Result<> Ping(std::string payload) override {
    payload.resize(std::min<size_t>(payload.size(), 125));
    return Queue([payload = std::move(payload)](Session& s) { s.SendFrame(Opcode::kPing, payload); });
  }
  Result<> Close(uint16_t code, std::string reason) override {
    return Queue([code, reason = std::move(reason)](Session& s) { s.SendClose(ClosePayload(code, reason), std::nullopt); });
  }
  void Abort() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      self->End(Error{0, "websocket: aborted", ErrorCode::kCancelled});
    });
  }
  bool Open() const override { return open_; }

 private:
  tcp::socket& Socket() {
    if constexpr (kTls) return stream_->next_layer().socket();
    else return *stream_;
  }

  // --- connecting ------------------------------------------------------------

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
      asio::async_connect(self->Socket(), found, [self](beast::error_code ec, const tcp::endpoint&) { self->Connected(ec); });
    };
    if (proxy_) resolver_.async_resolve(proxy_->host, proxy_->port, std::move(resolved));
    else resolver_.async_resolve(url_.host, url_.port, std::move(resolved));
  }

  void Connected(beast::error_code ec) {
    if (ec) return ConnectFailed("connect", ec.message());
    if (!connecting_) return;
    Socket().set_option(tcp::no_delay(true), ec);
    if (proxy_) return Tunnel();
    Secure();
  }

  // Asks the proxy for a tunnel to the server; the connection goes on through it.
  void Tunnel() {
    proxy_io_ = ConnectRequest(*proxy_, url_.host, url_.port);
    asio::async_write(Socket(), asio::buffer(proxy_io_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->ConnectFailed("proxy", ec.message());
      if (!self->connecting_) return;
      self->proxy_io_.clear();
      asio::async_read_until(self->Socket(), asio::dynamic_buffer(self->proxy_io_, kProxyAnswerLimit), "\r\n\r\n",
                             [self](beast::error_code ec, size_t head) {
                               if (ec) return self->ConnectFailed("proxy", ec.message());
                               if (!self->connecting_) return;
                               if (auto ok = CheckConnectAnswer(self->proxy_io_); !ok)
                                 return self->ConnectFailed("proxy", ok.error().message);
                               // The server speaks only once spoken to: nothing may follow yet.
                               if (head != self->proxy_io_.size())
                                 return self->ConnectFailed("proxy", "bytes behind the answer to CONNECT");
                               self->proxy_io_.clear();
                               self->Secure();
                             });
    });
  }

  void Secure() {
    if constexpr (kTls) {
      auto& tls = *stream_;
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
    key_ = NewKey();
    auto& request = upgrade_request_.emplace(http::verb::get, url_.target, 11);
    request.set(http::field::host, url_.host_header);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, key_);
    request.set(http::field::sec_websocket_version, "13");
    for (const auto& [name, value] : options_.headers) request.set(name, value);
    http::async_write(*stream_, request, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->ConnectFailed("upgrade", ec.message());
      if (!self->connecting_) return;
      http::async_read_header(*self->stream_, self->upgrade_buffer_, self->upgrade_answer_,
                              [self](beast::error_code ec, size_t) { self->Upgraded(ec); });
    });
  }

  void Upgraded(beast::error_code ec) {
    if (ec) return ConnectFailed("upgrade", ec.message());
    if (!connecting_) return;
    const auto& answer = upgrade_answer_.get();
    if (answer.result() != http::status::switching_protocols) {
      if (options_.on_refused) {
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& field : answer) fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
        options_.on_refused(answer.result_int(), fields);
      }
      return ConnectFailed("upgrade", fmt::format("the server answered {}", answer.result_int()));
    }
    if (!beast::iequals(answer[http::field::upgrade], "websocket") ||
        !http::token_list(answer[http::field::connection]).exists("upgrade"))
      return ConnectFailed("upgrade", "the server did not switch to the WebSocket protocol");
    if (answer[http::field::sec_websocket_accept] != AcceptKey(key_))
      return ConnectFailed("upgrade", "the server answered the key wrongly");
    connecting_ = false;
    open_ = true;
    timer_.cancel();
    upgrade_request_.reset();
    // Frames the server sent right behind its answer.
    in_.resize(std::max(kReadBuffer, upgrade_buffer_.size() + kMinFree));
    tail_ = asio::buffer_copy(asio::buffer(in_), upgrade_buffer_.data());
    upgrade_buffer_ = {};
    auto done = std::move(done_);
    done(std::static_pointer_cast<Connection>(this->shared_from_this()));
    WatchIdle();
    Received({}, 0);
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

  // --- reading ---------------------------------------------------------------

  void ReadMore() {
    Reserve();
    stream_->async_read_some(asio::buffer(in_.data() + tail_, in_.size() - tail_),
                             [self = this->shared_from_this()](beast::error_code ec, size_t n) { self->Received(ec, n); });
  }

  // n more bytes in the buffer (or the read's error): every whole frame is handed out, and
  // over TLS the records already at hand are read and handed out too before the next wait.
  void Received(beast::error_code ec, size_t n) {
    if (ended_) return;
    tail_ += n;
    if (n > 0) heard_ = true;
    if constexpr (kTls) {
      // Not while a write is out: a plain read that has TLS answer something (a key update)
      // would write beside it.
      for (size_t drained = 0; !ec && !writing_ && drained < kDrainLimit;) {
        if (in_.size() - tail_ < kMinFree && !DecodeBuffered()) return;
        size_t got = ReadAtHand(ec);
        if (got == 0) break;
        tail_ += got;
        drained += got;
      }
    }
    if (!DecodeBuffered()) return;
    if (ec) return End(Error{0, "websocket: " + ec.message(), ErrorCode::kIO});
    ReadMore();
  }

  // A record the TLS layer holds or the kernel has: 0 (no error) when there is none.
  size_t ReadAtHand(beast::error_code& ec) {
    Reserve();
    size_t n = stream_->read_some(asio::buffer(in_.data() + tail_, in_.size() - tail_), ec);
    if (ec == asio::error::would_block) ec = {};
    return n;
  }

  // Hands out the whole frames in the buffer; false once the connection is over or ending.
  bool DecodeBuffered() {
    if (head_ < tail_) head_ += decoder_.Decode(std::string_view(in_.data() + head_, tail_ - head_), *this);
    if (ended_ || peer_closed_) return false;
    if (const auto& fault = decoder_.Fault()) {
      Refused(*fault);
      return false;
    }
    if (head_ == tail_) {
      head_ = tail_ = 0;
      if (in_.size() > 4 * kReadBuffer) in_ = std::vector<char>(kReadBuffer);  // after a large message
    }
    return true;
  }

  // Room for kMinFree more bytes: the start of a frame moves to the front, the buffer grows
  // when a frame needs it.
  void Reserve() {
    if (in_.size() - tail_ >= kMinFree) return;
    if (head_ > 0) {
      std::memmove(in_.data(), in_.data() + head_, tail_ - head_);
      tail_ -= head_;
      head_ = 0;
    }
    if (in_.size() - tail_ < kMinFree) in_.resize(std::max(2 * in_.size(), tail_ + kMinFree));
  }

  bool OnMessage(Message message) override {
    // After a close of ours, what still comes is dropped.
    if (!close_sent_ && handlers_.on_message) handlers_.on_message(std::move(message));
    return !ended_;
  }

  bool OnControl(Control kind, std::string_view payload) override {
    if (kind == Control::kPing) SendFrame(Opcode::kPong, payload);
    if (handlers_.on_control) handlers_.on_control(kind, payload);
    return !ended_;
  }

  bool OnClose(uint16_t code, std::string_view reason) override {
    peer_closed_ = true;
    Error closed{0, fmt::format("websocket closed: {} {}", code, reason), ErrorCode::kIO};
    if (!close_sent_) {
      // The same code back; the connection ends once that answer is out.
      SendClose(code == kCloseNoStatus ? "" : ClosePayload(code, ""), std::move(closed), true);
    } else if (writing_) {
      end_after_write_ = std::move(closed);  // the answer to our close, with ours still going out
      goodbye_after_write_ = true;
    } else {
      Goodbye(std::move(closed));  // the answer to our close
    }
    return false;
  }

  // Frames the server should not have sent: the close with the fault's code, then the end.
  void Refused(const FrameFault& fault) {
    Error e{0, "websocket: " + fault.text, ErrorCode::kIO};
    if (close_sent_) return End(std::move(e));
    SendClose(ClosePayload(fault.close_code, fault.text), std::move(e));
  }

  // --- writing ---------------------------------------------------------------

  Result<> Queue(std::function<void(Session&)> write) {
    if (!open_) return Fail("websocket: the connection is closed", ErrorCode::kIO);
    asio::post(strand_, [self = this->shared_from_this(), write = std::move(write)] { write(*self); });
    return Ok();
  }

  void SendFrame(Opcode opcode, std::string_view payload) {
    if (ended_ || close_sent_) return;
    AppendFrame(out_next_, opcode, payload, NewMask());
    if (!writing_) Flush();
  }

  // The close frame, after which nothing more is sent. With then, the connection ends with it
  // once the frame is out (after a goodbye when the frame answers the other side's close);
  // without, it waits for the other side's close.
  void SendClose(std::string payload, std::optional<Error> then, bool answer = false) {
    if (ended_ || close_sent_) return;
    AppendFrame(out_next_, Opcode::kClose, payload, NewMask());
    close_sent_ = true;
    end_after_write_ = std::move(then);
    goodbye_after_write_ = answer;
    if (!end_after_write_) {
      timer_.expires_after(kCloseWait);
      timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->End(Error{0, "websocket: the close was not answered", ErrorCode::kIO});
      });
    }
    if (!writing_) Flush();
  }

  // Writes what was queued meanwhile, all of it at once.
  void Flush() {
    if (ended_) return;
    if (out_next_.empty()) {
      writing_ = false;
      if (!end_after_write_) return;
      Error why = *std::move(end_after_write_);
      end_after_write_.reset();
      if (goodbye_after_write_) Goodbye(std::move(why));
      else End(std::move(why));
      return;
    }
    writing_ = true;
    out_now_.swap(out_next_);
    out_next_.clear();
    asio::async_write(*stream_, asio::buffer(out_now_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (self->ended_) return;
      if (ec) return self->End(Error{0, "websocket: " + ec.message(), ErrorCode::kIO});
      self->Flush();
    });
  }

  // With nothing heard for one idle time a ping goes out; with nothing for another, the
  // connection is taken as dead.
  void WatchIdle() {
    if (options_.idle_timeout.count() <= 0) return;
    idle_timer_.expires_after(options_.idle_timeout);
    idle_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_) return;
      if (self->heard_) {
        self->heard_ = false;
        self->pinged_ = false;
      } else if (!self->pinged_) {
        self->pinged_ = true;
        self->SendFrame(Opcode::kPing, "");
      } else {
        return self->End(Error{0, "websocket: the other side stopped answering", ErrorCode::kIO});
      }
      self->WatchIdle();
    });
  }

  // --- the end ---------------------------------------------------------------

  // The close handshake is over. Over TLS the TLS session is closed too, as the other side
  // may wait for that before it lets the connection go; then the end.
  void Goodbye(Error why) {
    if constexpr (kTls) {
      if (ended_ || saying_goodbye_) return;
      saying_goodbye_ = true;
      timer_.expires_after(kCloseWait);
      timer_.async_wait([self = this->shared_from_this(), why](beast::error_code ec) {
        if (!ec) self->End(why);
      });
      stream_->async_shutdown([self = this->shared_from_this(), why](beast::error_code) { self->End(why); });
    } else {
      End(std::move(why));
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
    idle_timer_.cancel();
    resolver_.cancel();
    beast::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
    if (hook_) ctx_->RemoveOnDone(hook_);
    hook_ = 0;
  }

  Strand strand_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;       // the connect deadline, then the wait for a close's answer
  asio::steady_timer idle_timer_;  // the keep-alive pings
  std::shared_ptr<asio::ssl::context> ssl_;
  std::optional<Stream> stream_;
  Options options_;
  Handlers handlers_;
  ContextPtr ctx_;
  Url url_;
  std::optional<Proxy> proxy_;
  std::string proxy_io_;  // the CONNECT request, then the proxy's answer
  Done done_;
  uint64_t hook_ = 0;

  std::string key_;
  std::optional<http::request<http::empty_body>> upgrade_request_;
  beast::flat_buffer upgrade_buffer_;
  http::response_parser<http::empty_body> upgrade_answer_;

  FrameDecoder decoder_;
  std::vector<char> in_;  // bytes read: [head_, tail_) not decoded yet
  size_t head_ = 0;
  size_t tail_ = 0;
  std::string out_now_;   // being written
  std::string out_next_;  // queued behind it
  std::optional<Error> end_after_write_;
  bool goodbye_after_write_ = false;

  bool connecting_ = true;
  bool writing_ = false;
  bool close_sent_ = false;
  bool peer_closed_ = false;
  bool heard_ = false;
  bool pinged_ = false;
  bool saying_goodbye_ = false;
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
  auto proxy = ChooseProxy(options, *url);
  if (!proxy) return done(Fail(proxy.error()));
  if (url->tls) {
    auto ssl = ClientTls(io.impl(), options);
    if (!ssl) return done(Fail(ssl.error()));
    auto session = std::make_shared<Session<true>>(io.impl().io, *ssl, std::move(options), std::move(handlers));
    session->Start(ctx, std::move(*url), std::move(*proxy), std::move(done));
  } else {
    auto session = std::make_shared<Session<false>>(io.impl().io, nullptr, std::move(options), std::move(handlers));
    session->Start(ctx, std::move(*url), std::move(*proxy), std::move(done));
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
