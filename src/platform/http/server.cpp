#include "platform/http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/core/logf.h"
#include "platform/http/internal.h"
#include "platform/http/socket_handoff.h"
#include "platform/http/static_files.h"

namespace orv::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr uint32_t kHeaderLimit = 1 << 20;
constexpr size_t kBufferedLimit = 1 << 20;  // unflushed bytes held before an answer starts streaming
constexpr size_t kChunkLimit = 32 << 10;    // unflushed bytes held by a streaming answer

// Waits until fd is readable (or hung up); false once the deadline passes first.
bool WaitReadable(int fd, Deadline deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the read that follows reports the failure
  }
}

// Blocking socket reads that give up at a deadline; Beast's parser reads through it.
class DeadlineReader {
 public:
  explicit DeadlineReader(tcp::socket& socket) : socket_(socket) {}
  void SetDeadline(Deadline d) { deadline_ = d; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    if (deadline_ && !WaitReadable(socket_.native_handle(), deadline_)) {
      ec = beast::error::timeout;
      return 0;
    }
    return socket_.read_some(buffers, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  tcp::socket& socket_;
  Deadline deadline_;
};

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  std::string ip = addr.to_string();
  if (addr.is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(ep.port());
}

bool BodyAllowedForStatus(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string SanitizeHeaderText(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// Whether the client of a request in progress is still there. Shared with the monitor.
struct Liveness {
  std::atomic<bool> gone{false};
  ContextPtr ctx;
  void MarkGone() {
    gone = true;
    ctx->Cancel();
  }
};

// One thread watching the sockets of requests in progress: a peer that hangs up while its
// handler runs gets its request context cancelled at once, before any write fails.
class DisconnectMonitor {
 public:
  DisconnectMonitor() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { Loop(); });
  }
  ~DisconnectMonitor() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(epoll_);
    ::close(wake_);
  }

  uint64_t Watch(int fd, std::shared_ptr<Liveness> live) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    epoll_event ev{};
    ev.events = EPOLLRDHUP;  // hang-ups and errors are always reported
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    watched_.emplace(id, Watched{fd, std::move(live)});
    return id;
  }

  void Unwatch(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = watched_.find(id);
    if (it == watched_.end()) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    watched_.erase(it);
  }

 private:
  static constexpr uint64_t kWakeId = 0;
  struct Watched {
    int fd;
    std::shared_ptr<Liveness> live;
  };

  void Loop() {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epoll_, events, 64, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeId) return;
        if (auto live = Take(events[i].data.u64)) live->MarkGone();
      }
    }
  }

  std::shared_ptr<Liveness> Take(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = watched_.find(id);
    if (it == watched_.end()) return nullptr;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    auto live = std::move(it->second.live);
    watched_.erase(it);
    return live;
  }

  int epoll_;
  int wake_;
  std::thread thread_;
  std::mutex mu_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Watched> watched_;
};

// What the server knows of one open connection.
struct ConnEntry {
  int fd = -1;
  bool idle = true;      // waiting for the first byte of a request
  bool closed = false;   // shut down by the server
  bool hijacked = false;  // handed to a WebSocket; its socket is no longer ours
  std::shared_ptr<Liveness> live;  // of the request in progress
};

// Shared by the Server object, the accept thread and every connection thread.
struct ServerState {
  ServerState(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {
    if (!options.base) options.base = Context::Background();
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~ServerState() { ::close(wake_fd); }

  ServerOptions options;
  Handler handler;
  net::io_context io;  // only an executor for the sockets; all I/O is blocking
  tcp::acceptor acceptor{io};
  std::string bound_address;
  uint16_t port = 0;
  int wake_fd = -1;  // ends the accept loop
  std::thread accept_thread;
  DisconnectMonitor monitor;

  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, ConnEntry> conns;
  uint64_t next_conn = 1;
  bool shutting_down = false;
  std::atomic<bool> stopping{false};  // shutting_down, readable without the lock

  uint64_t Register(int fd) {
    std::lock_guard lock(mu);
    if (shutting_down) return 0;
    uint64_t id = next_conn++;
    conns[id].fd = fd;
    return id;
  }

  void Unregister(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    cv.notify_all();
  }

  // False when the connection must end instead of waiting for another request.
  bool MarkIdle(uint64_t id) {
    std::lock_guard lock(mu);
    auto& c = conns[id];
    c.idle = true;
    c.live.reset();
    cv.notify_all();
    return !shutting_down && !c.closed;
  }

  bool MarkActive(uint64_t id) {
    std::lock_guard lock(mu);
    auto& c = conns[id];
    c.idle = false;
    return !c.closed;
  }

  void SetLive(uint64_t id, std::shared_ptr<Liveness> live) {
    std::lock_guard lock(mu);
    conns[id].live = std::move(live);
  }

  void MarkHijacked(uint64_t id) {
    std::lock_guard lock(mu);
    conns[id].hijacked = true;
  }

  void CloseIdleLocked() {
    for (auto& [id, c] : conns)
      if (c.idle && !c.closed) {
        c.closed = true;
        ::shutdown(c.fd, SHUT_RDWR);
      }
  }

  // Returns the requests in progress; their contexts are cancelled by the caller, outside the lock.
  std::vector<std::shared_ptr<Liveness>> ForceCloseLocked() {
    std::vector<std::shared_ptr<Liveness>> running;
    for (auto& [id, c] : conns) {
      if (c.live) running.push_back(c.live);
      if (c.closed || c.hijacked) continue;
      c.closed = true;
      ::shutdown(c.fd, SHUT_RDWR);
    }
    return running;
  }
};

class Connection;

// The writer handed to handlers. The answer is held until the handler returns (then sent with
// Content-Length) unless the handler flushes, or holds more than kBufferedLimit: from then on it
// streams, chunked unless the handler declared a Content-Length.
class ServerResponse final : public ResponseWriter, public internal::SocketHandOff {
 public:
  struct Setup {
    bool head = false;
    bool http11 = true;
    bool keep_alive = true;
  };
  ServerResponse(Connection& conn, tcp::socket& socket, std::shared_ptr<Liveness> live, Setup setup)
      : conn_(conn), socket_(socket), live_(std::move(live)), setup_(setup) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    if (status_ == 0 && !hijacked_) status_ = status;
  }

  bool Write(std::string_view data) override {
    return Guarded([&] {
      if (hijacked_ || aborted_) return false;
      if (status_ == 0) status_ = 200;
      if (!BodyAllowedForStatus(status_)) return false;
      if (setup_.head) {
        head_bytes_ += data.size();
        return AliveLocked();
      }
      pending_.append(data);
      if (framing_ == Framing::kUndecided && pending_.size() >= kBufferedLimit) CommitLocked(false);
      else if (framing_ != Framing::kUndecided && pending_.size() >= kChunkLimit) SendPendingLocked();
      return AliveLocked();
    });
  }

  bool Flush() override {
    return Guarded([&] {
      if (hijacked_ || aborted_) return false;
      if (status_ == 0) status_ = 200;
      if (framing_ == Framing::kUndecided) CommitLocked(false);
      else SendPendingLocked();
      return AliveLocked();
    });
  }

  bool HeaderWritten() const override {
    std::lock_guard lock(mu_);
    return status_ != 0;
  }

  int Status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }

  std::optional<tcp::socket> TakeSocket() override;

  // After the handler returned: sends what is left. True when the connection may be reused.
  bool Finish() {
    return Guarded([&] {
      if (hijacked_ || aborted_) return false;
      if (framing_ == Framing::kUndecided) {
        if (status_ == 0) status_ = 200;
        CommitLocked(true);
      } else {
        SendPendingLocked();
        if (framing_ == Framing::kChunked) Send({net::buffer("0\r\n\r\n", 5)});
        if (framing_ == Framing::kLength && sent_ != declared_) close_after_ = true;
      }
      return !close_after_ && AliveLocked();
    });
  }

  // The handler failed: whatever was started stays unfinished and the connection closes.
  void Abort() {
    std::lock_guard lock(mu_);
    aborted_ = true;
  }

  bool Hijacked() const {
    std::lock_guard lock(mu_);
    return hijacked_;
  }

 private:
  enum class Framing { kUndecided, kNone, kLength, kChunked, kUntilClose };

  bool AliveLocked() const { return !broken_ && !live_->gone; }

  // Runs fn under the lock. A failed send cancels the request context only after the lock is
  // released: context callbacks may take locks of their own and write to this response.
  template <class Fn>
  bool Guarded(Fn fn) {
    bool result, failed;
    {
      std::lock_guard lock(mu_);
      result = fn();
      failed = std::exchange(send_failed_, false);
    }
    if (failed) live_->MarkGone();
    return result;
  }

  std::optional<uint64_t> DeclaredLength() const {
    std::string v = headers_.Get("Content-Length");
    if (v.empty()) return std::nullopt;
    try {
      size_t used = 0;
      uint64_t n = std::stoull(v, &used);
      if (used == v.size()) return n;
    } catch (...) {
    }
    return std::nullopt;
  }

  void DecideFraming(bool final) {
    if (!BodyAllowedForStatus(status_)) {
      framing_ = Framing::kNone;
      if (status_ != 304) headers_.Del("Content-Length");
    } else if (final) {
      framing_ = Framing::kLength;
      if (!setup_.head) headers_.Set("Content-Length", std::to_string(pending_.size()));
      else if (head_bytes_ > 0 || !headers_.Has("Content-Length")) headers_.Set("Content-Length", std::to_string(head_bytes_));
    } else if (auto declared = DeclaredLength()) {
      framing_ = Framing::kLength;
      declared_ = *declared;
    } else if (setup_.http11) {
      framing_ = Framing::kChunked;
      headers_.Set("Transfer-Encoding", "chunked");
    } else {
      framing_ = Framing::kUntilClose;
    }
    if (setup_.head) framing_ = Framing::kNone;  // a HEAD answer never has a body
  }

  void DecideConnection(bool shutting_down) {
    close_after_ = !setup_.keep_alive || framing_ == Framing::kUntilClose ||
                   internal::HasToken(headers_.Get("Connection"), "close") || shutting_down;
    if (close_after_) {
      if (!internal::HasToken(headers_.Get("Connection"), "close")) headers_.Set("Connection", "close");
    } else if (!setup_.http11) {
      headers_.Set("Connection", "keep-alive");
    }
  }

  std::string SerializeHead() const {
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " ";
    out += StatusText(status_);
    out += "\r\n";
    for (const auto& [name, value] : headers_.All()) {
      if (name.empty()) continue;
      out += SanitizeHeaderText(name) + ": " + SanitizeHeaderText(value) + "\r\n";
    }
    out += "\r\n";
    return out;
  }

  void CommitLocked(bool final);

  void SendPendingLocked() {
    if (pending_.empty()) return;
    switch (framing_) {
      case Framing::kChunked: {
        char size_line[24];
        int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", pending_.size());
        Send({net::buffer(size_line, n), net::buffer(pending_), net::buffer("\r\n", 2)});
        break;
      }
      case Framing::kLength: {
        size_t room = declared_ > sent_ ? static_cast<size_t>(declared_ - sent_) : 0;
        size_t n = std::min(room, pending_.size());
        if (n < pending_.size()) close_after_ = true;  // more than declared: the rest is dropped
        Send({net::buffer(pending_.data(), n)});
        sent_ += n;
        break;
      }
      case Framing::kUntilClose:
        Send({net::buffer(pending_)});
        break;
      default:
        break;
    }
    pending_.clear();
  }

  void Send(std::initializer_list<net::const_buffer> buffers) {
    if (broken_) return;
    beast::error_code ec;
    net::write(socket_, buffers, ec);
    if (ec) {
      broken_ = true;
      send_failed_ = true;
    }
  }

  Connection& conn_;
  tcp::socket& socket_;
  std::shared_ptr<Liveness> live_;
  Setup setup_;

  mutable std::mutex mu_;
  Headers headers_;
  int status_ = 0;
  std::string pending_;
  size_t head_bytes_ = 0;
  Framing framing_ = Framing::kUndecided;
  uint64_t declared_ = 0;
  uint64_t sent_ = 0;
  bool close_after_ = false;
  bool broken_ = false;
  bool send_failed_ = false;
  bool aborted_ = false;
  bool hijacked_ = false;
};

// One accepted connection, served on its own thread: requests one after the other.
class Connection {
 public:
  Connection(std::shared_ptr<ServerState> server, tcp::socket socket, uint64_t id, std::string peer)
      : server_(std::move(server)), socket_(std::move(socket)), id_(id), peer_(std::move(peer)),
        accepted_at_(Clock::now()) {}

  void Run() {
    while (ServeOne()) {
    }
    server_->Unregister(id_);  // from here on nobody else touches the descriptor
    if (!hijacked_) {
      beast::error_code ec;
      socket_.close(ec);
    }
  }

  bool ShuttingDown() const { return server_->stopping; }

  std::optional<tcp::socket> Release() {
    server_->monitor.Unwatch(watch_id_);
    server_->MarkHijacked(id_);
    hijacked_ = true;
    return std::move(socket_);
  }

 private:
  bool ServeOne() {
    if (buffer_.size() == 0) {
      if (!server_->MarkIdle(id_)) return false;
      Deadline wait_deadline;
      if (first_) wait_deadline = HeaderDeadline(accepted_at_);
      if (!WaitReadable(socket_.native_handle(), wait_deadline)) return false;
    }
    if (!server_->MarkActive(id_)) return false;
    Clock::time_point header_start = first_ ? accepted_at_ : Clock::now();
    first_ = false;

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    if (server_->options.max_body_bytes > 0) parser.body_limit(server_->options.max_body_bytes);
    else parser.body_limit(boost::none);
    DeadlineReader reader(socket_);
    reader.SetDeadline(HeaderDeadline(header_start));
    beast::error_code ec;
    bhttp::read_header(reader, buffer_, parser, ec);
    if (ec) return Reject(ec);
    reader.SetDeadline(std::nullopt);

    const auto& head = parser.get();
    if (head.version() >= 11 && internal::HasToken(head[bhttp::field::expect], "100-continue")) {
      net::write(socket_, net::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec);
      if (ec) return false;
    }
    bhttp::read(reader, buffer_, parser, ec);
    if (ec) return Reject(ec);

    auto request = parser.release();
    if (request.version() >= 11 && request.find(bhttp::field::host) == request.end())
      return RejectWith(400, "400 Bad Request: missing required Host header");
    Request req;
    if (!FillRequest(request, req)) return RejectWith(400, "400 Bad Request");
    return Exchange(req, request.keep_alive(), request.version() >= 11);
  }

  Deadline HeaderDeadline(Clock::time_point start) const {
    if (server_->options.header_timeout.count() <= 0) return std::nullopt;
    return start + server_->options.header_timeout;
  }

  bool FillRequest(bhttp::request<bhttp::string_body>& in, Request& out) {
    out.method = std::string(in.method_string());
    out.target = std::string(in.target());
    std::string_view target = out.target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      auto slash = target.find('/', target.find("://") + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    out.raw_path = std::string(target.substr(0, q));
    out.raw_query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
    auto path = PathUnescape(out.raw_path);
    if (!path) return false;
    out.path = std::move(*path);
    for (const auto& field : in) out.headers.Add(field.name_string(), field.value());
    out.host = std::string(in[bhttp::field::host]);
    out.body = std::move(in.body());
    out.remote_addr = peer_;
    out.peer_addr = peer_;
    return true;
  }

  bool Exchange(Request& req, bool keep_alive, bool http11) {
    auto live = std::make_shared<Liveness>();
    live->ctx = Context::WithCancel(server_->options.base);
    req.ctx = live->ctx;
    server_->SetLive(id_, live);
    ServerResponse w(*this, socket_, live, {req.method == "HEAD", http11, keep_alive});
    watch_id_ = server_->monitor.Watch(socket_.native_handle(), live);
    RunHandler(w, req);
    server_->monitor.Unwatch(watch_id_);
    bool reuse = !w.Hijacked() && w.Finish();
    live->ctx->Cancel();
    return reuse;
  }

  void RunHandler(ServerResponse& w, Request& req) {
    try {
      server_->handler(w, req);
    } catch (const std::exception& e) {
      log::Errorf("http: panic serving {}: {}", peer_, e.what());
      w.Abort();
    } catch (...) {
      log::Errorf("http: panic serving {}: unknown exception", peer_);
      w.Abort();
    }
  }

  // A request that could not be read: quiet close on time-out or hang-up, else an error answer.
  bool Reject(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) return RejectWith(431, "431 Request Header Fields Too Large");
    if (ec == bhttp::error::body_limit) return RejectWith(413, "413 Request Entity Too Large");
    bool parse_error = ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                       ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    return parse_error ? RejectWith(400, "400 Bad Request") : false;
  }

  bool RejectWith(int status, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + std::string(body);
    beast::error_code ec;
    net::write(socket_, net::buffer(out), ec);
    LingerBeforeClose();
    return false;
  }

  // Closing with unread request bytes would reset the connection and could destroy the
  // error answer before the client reads it: stop sending, then drain for a moment.
  void LingerBeforeClose() {
    ::shutdown(socket_.native_handle(), SHUT_WR);
    auto until = Clock::now() + std::chrono::milliseconds(500);
    char scratch[16 << 10];
    size_t drained = 0;
    while (drained < (1u << 20) && WaitReadable(socket_.native_handle(), until)) {
      beast::error_code ec;
      size_t n = socket_.read_some(net::buffer(scratch), ec);
      if (ec || n == 0) return;
      drained += n;
    }
  }

  std::shared_ptr<ServerState> server_;
  tcp::socket socket_;
  uint64_t id_;
  std::string peer_;
  Clock::time_point accepted_at_;
  beast::flat_buffer buffer_;
  bool first_ = true;
  bool hijacked_ = false;
  uint64_t watch_id_ = 0;
};

void ServerResponse::CommitLocked(bool final) {
  bool body_allowed = BodyAllowedForStatus(status_);
  if (body_allowed && !headers_.Has("Content-Type") && !pending_.empty())
    headers_.Set("Content-Type", SniffContentType(pending_));
  headers_.Del("Transfer-Encoding");
  if (!headers_.Has("Date")) headers_.Set("Date", internal::FormatHTTPDate(std::chrono::system_clock::now()));
  DecideFraming(final);
  DecideConnection(conn_.ShuttingDown());
  std::string head = SerializeHead();
  if (final && framing_ == Framing::kLength) {
    Send({net::buffer(head), net::buffer(pending_)});
    pending_.clear();
    return;
  }
  Send({net::buffer(head)});
  SendPendingLocked();
}

std::optional<tcp::socket> ServerResponse::TakeSocket() {
  std::lock_guard lock(mu_);
  if (framing_ != Framing::kUndecided || hijacked_ || aborted_) return std::nullopt;
  hijacked_ = true;
  return conn_.Release();
}

void AcceptLoop(const std::shared_ptr<ServerState>& s) {
  const int listen_fd = s->acceptor.native_handle();
  const auto protocol = s->acceptor.local_endpoint().protocol();
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {s->wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    tcp::socket socket(s->io);
    beast::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::string peer = FormatEndpoint(socket.remote_endpoint(ec));
    uint64_t id = s->Register(fd);
    if (id == 0) continue;  // shutting down; the socket closes here
    try {
      std::thread([s, socket = std::move(socket), id, peer = std::move(peer)]() mutable {
        Connection(s, std::move(socket), id, std::move(peer)).Run();
      }).detach();
    } catch (const std::system_error& e) {
      log::Errorf("http: cannot start a connection thread: {}", e.what());
      s->Unregister(id);
    }
  }
}

// "host:port" -> host (brackets removed) and port.
std::pair<std::string, std::string> SplitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::string(address), "0"};
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port(address.substr(colon + 1));
  return {host, port.empty() ? "0" : port};
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<ServerState> state;
  bool shut_down = false;
};

Server::Server(ServerOptions options, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->state = std::make_shared<ServerState>(std::move(options), std::move(handler));
}

Server::~Server() {
  auto& s = *impl_->state;
  if (!impl_->shut_down) {
    auto now = Context::WithCancel(Context::Background());
    now->Cancel();
    (void)Shutdown(now);
  }
  // Handlers still running hold references into the application: wait for them.
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.conns.empty(); });
}

Result<> Server::Listen() {
  auto& s = *impl_->state;
  if (s.acceptor.is_open()) return Ok();
  auto [host, port] = SplitHostPort(s.options.address);
  beast::error_code ec;
  tcp::resolver resolver(s.io);
  auto endpoints = resolver.resolve(host.empty() ? "0.0.0.0" : host, port, tcp::resolver::numeric_service, ec);
  auto fail = [&](const beast::error_code& e) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return Fail("listen tcp " + s.options.address + ": " + e.message());
  };
  if (ec) return fail(ec);
  if (endpoints.empty()) return fail(net::error::host_not_found);
  tcp::endpoint ep = endpoints.begin()->endpoint();
  s.acceptor.open(ep.protocol(), ec);
  if (ec) return fail(ec);
  ::fcntl(s.acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(SOMAXCONN, ec);
  if (!ec) s.acceptor.non_blocking(true, ec);
  if (ec) return fail(ec);
  auto local = s.acceptor.local_endpoint(ec);
  s.port = local.port();
  s.bound_address = FormatEndpoint(local);
  return Ok();
}

void Server::ServeInBackground() {
  auto& s = *impl_->state;
  if (s.accept_thread.joinable() || impl_->shut_down) return;
  if (auto r = Listen(); !r) {
    log::Printf("http: {}", r.error().message);
    return;
  }
  s.accept_thread = std::thread([state = impl_->state] { AcceptLoop(state); });
}

std::string Server::BoundAddress() const { return impl_->state->bound_address; }
uint16_t Server::Port() const { return impl_->state->port; }

Result<> Server::Shutdown(const ContextPtr& ctx_in) {
  auto state = impl_->state;
  auto& s = *state;
  ContextPtr ctx = ctx_in ? ctx_in : Context::Background();
  impl_->shut_down = true;
  {
    std::lock_guard lock(s.mu);
    s.shutting_down = true;
    s.stopping = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(s.wake_fd, &one, sizeof one);
  if (s.accept_thread.joinable()) s.accept_thread.join();
  beast::error_code ec;
  s.acceptor.close(ec);

  uint64_t hook = ctx->OnDone([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] {
    s.CloseIdleLocked();
    return s.conns.empty() || ctx->Done();
  });
  bool finished = s.conns.empty();
  std::vector<std::shared_ptr<Liveness>> running;
  if (!finished) running = s.ForceCloseLocked();
  lock.unlock();
  for (auto& live : running) live->MarkGone();
  ctx->RemoveOnDone(hook);
  if (finished) return Ok();
  std::string err = ctx->Err();
  return Fail(err.empty() ? "context deadline exceeded" : err);
}

}  // namespace orv::http
