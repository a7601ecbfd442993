#pragma once
// One connection, driven by the I/O threads on its own strand; plain TCP or TLS through one
// template. Waiting for a request holds no thread: an idle kept-alive connection is a pending
// readiness wait. The header limit is a timer armed at accept for the first request and on
// the first byte of every later one. A request's handler runs off the connection's strand on
// the loop thread that read it (see LoopThreads); meanwhile the connection keeps reading, so a
// client hanging up cancels the request context at once.
// Included only by the server sources.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/logf.h"
#include "platform/http/internal.h"
#include "platform/http/request_parser.h"
#include "platform/http/server.h"
#include "platform/http/server_response.h"
#include "platform/http/loop_threads.h"

namespace orv::http::internal {

// The lower-case hex SHA-256 of the leaf certificate the client presented; empty without one.
std::string LeafCertificateSha256(SSL* ssl);
// How far the peer of a connected socket has ended, looked at without reading it: open, its
// side finished (a FIN, even behind bytes not read yet: it sends nothing more), or gone (a
// reset, an error, both sides closed).
enum class PeerEnd { kOpen, kFinished, kGone };
PeerEnd PeerEndOf(int fd);

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// What Shutdown learns of the connections it cuts once its grace is over: each one says what it
// was doing, so that the log names who held the stop.
struct CutConnections {
  void Add(std::string what) {
    std::lock_guard lock(mu);
    if (!what.empty()) cut.push_back(std::move(what));
    ++told;
    cv.notify_all();
  }
  // What the first `count` connections told within `limit`.
  std::vector<std::string> Wait(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return told >= count; });
    return cut;
  }
  size_t Told() {
    std::lock_guard lock(mu);
    return told;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> cut;
  size_t told = 0;
};

// What the server side of every session can reach: closing it on shutdown.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase();
  // Closes the connection when it waits for a request (nothing of one read yet).
  virtual void CloseIfIdle() = 0;
  // Closes the connection whatever it does; a socket handed to a WebSocket stays. What it was
  // doing goes to cut, from the connection's strand ("" for a connection already closed).
  virtual void ForceClose(std::shared_ptr<CutConnections> cut) = 0;
  // A detached stream's pieces and its end (see StreamHandle); from any thread.
  virtual void StreamSend(std::string bytes) = 0;
  virtual void StreamEnd() = 0;

  // The request being handled, if any. Each connection keeps its own under its own lock, so
  // that requests never queue for a lock of the whole server.
  std::shared_ptr<Liveness> Live() {
    std::lock_guard lock(live_mu_);
    return live_now_;
  }

 protected:
  void SetLive(std::shared_ptr<Liveness> live) {
    std::lock_guard lock(live_mu_);
    live_now_ = std::move(live);
  }

  SessionBase(struct ServerState& server) : server_(server) {}
  ServerState& server_;
  uint64_t id_ = 0;  // 0 until registered
  friend struct ServerState;

 private:
  std::mutex live_mu_;
  std::shared_ptr<Liveness> live_now_;
};

// What a handler keeps of a detached answer. It holds its connection weakly: the server
// never waits for a stream's owner to let go.
class StreamHandle final : public DetachedStream {
 public:
  StreamHandle(std::weak_ptr<SessionBase> session, size_t max_pending)
      : session_(std::move(session)), max_pending_(std::max<size_t>(max_pending, 1)) {}

  bool Send(std::string bytes) override {
    if (closed_) return false;
    auto session = session_.lock();
    if (!session) return false;
    if (pending_.fetch_add(1) >= max_pending_) {
      pending_.fetch_sub(1);
      return false;
    }
    session->StreamSend(std::move(bytes));
    return true;
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    if (auto session = session_.lock()) session->StreamEnd();
  }
  bool Closed() const override { return closed_ || session_.expired(); }

  // On the connection's strand.
  void Written(size_t pieces) { pending_.fetch_sub(pieces); }
  void MarkClosed() { closed_ = true; }

 private:
  std::weak_ptr<SessionBase> session_;
  const size_t max_pending_;
  std::atomic<size_t> pending_{0};
  std::atomic<bool> closed_{false};
};

// An I/O loop and the threads that run it and the handlers of its connections. A server has
// a few: one thread at a time runs a loop (see LoopThreads), so several loops use several
// cores. Each runs its share of the cores' worth of handlers at once.
//
// The server listens on one socket, and each loop waits on it through a descriptor of its own
// (a duplicate of that one socket's): a new connection is taken by the loop that accepts it
// first and served on the thread that took it, with no hand-off to another loop. The port is
// never shared (no SO_REUSEPORT): no other socket, not even one of the same account, can join
// it and take a share of the connections.
struct Loop {
  Loop(size_t handlers, LoopWatch& watch) : threads(io, handlers, watch) {}
  net::io_context io;
  LoopThreads threads;
  tcp::acceptor acceptor{net::make_strand(io)};
  net::steady_timer accept_pause{acceptor.get_executor()};
};

// Shared by the Server object, the accept loop, every session and every handler.
struct ServerState {
  ServerState(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {
    if (!options.base) options.base = Context::Background();
    // Request contexts are not children of the base (every request would take the base's lock
    // twice): its end is passed on to the requests under way here, and later ones see base_done.
    base_hook = options.base->OnDone([this] {
      base_done = true;
      for (auto& live : Running()) live->ctx->Cancel();
    });
  }
  ~ServerState() { options.base->RemoveOnDone(base_hook); }

  static std::vector<std::unique_ptr<Loop>> MakeLoops(LoopWatch& watch) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned count = std::max(2u, cores / 2);
    const unsigned handlers = std::max(2u, (cores + count - 1) / count);
    std::vector<std::unique_ptr<Loop>> loops;
    for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<Loop>(handlers, watch));
    return loops;
  }

  ServerOptions options;
  Handler handler;
  LoopWatch watch;  // started and stopped by the Server, around the loops' threads
  std::vector<std::unique_ptr<Loop>> loops = MakeLoops(watch);
  net::io_context& io = loops.front()->io;
  size_t cap = 0;  // the connection cap that applies (set by Listen); 0: none
  std::atomic<bool> stopping{false};
  std::atomic<bool> base_done{false};
  // Accepts failed for want of descriptors or memory since the last one that succeeded: the
  // first is logged, the rest are counted.
  std::atomic<uint64_t> accept_refusals{0};
  uint64_t base_hook = 0;

  struct Entry {
    std::weak_ptr<SessionBase> session;
    bool counted = true;  // false for a connection that is only being refused
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, Entry> conns;
  uint64_t next_id = 1;
  size_t counted = 0;

  // False when shutting down. Sets refuse when the connection cap is reached: the connection
  // is kept only to tell its client.
  bool Register(const std::shared_ptr<SessionBase>& session, bool& refuse) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    refuse = cap > 0 && counted >= cap;
    if (!refuse) ++counted;
    session->id_ = next_id++;
    conns[session->id_] = Entry{session, !refuse};
    return true;
  }

  void Unregister(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    if (it->second.counted) --counted;
    conns.erase(it);
    cv.notify_all();
  }

  std::vector<std::shared_ptr<SessionBase>> Sessions() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<SessionBase>> out;
    for (auto& [id, entry] : conns)
      if (auto s = entry.session.lock()) out.push_back(std::move(s));
    return out;
  }

  // The requests being handled.
  std::vector<std::shared_ptr<Liveness>> Running() {
    std::vector<std::shared_ptr<Liveness>> out;
    for (auto& session : Sessions())
      if (auto live = session->Live()) out.push_back(std::move(live));
    return out;
  }

  size_t Connections() {
    std::lock_guard lock(mu);
    return conns.size();
  }
};

inline SessionBase::~SessionBase() {
  if (id_ != 0) server_.Unregister(id_);
}

template <class Stream>
class Session final : public SessionBase, public Exchange {
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;
  static constexpr size_t kFillBytes = 4096;
  static constexpr size_t kBodyFillBytes = 64 << 10;
  static constexpr size_t kBufferLimit = RequestParser::kHeaderLimit + (64 << 10);
  static constexpr size_t kDrainLimit = 1 << 20;
  static constexpr std::chrono::milliseconds kLinger{500};
  static constexpr size_t kRefusedBodyDrainLimit = 64 << 20;
  static constexpr std::chrono::seconds kRefusedBodyLinger{10};
  static constexpr std::chrono::seconds kStreamEndLimit{5};  // for a stream's last bytes to leave
  // How often a running request whose next request is already buffered looks for a hang-up:
  // a client that leaves is noticed well within a second, at one poll a period.
  static constexpr std::chrono::milliseconds kHangUpProbe{200};
  static constexpr size_t kRequestLineShown = 200;  // of a path, in what the server logs of a connection
  // Bytes of an answer a handler may have handed over unsent before it waits for its client:
  // an answer of a few megabytes leaves without holding its handler's thread.
  static constexpr size_t kSendWindow = 4 << 20;
  using Clock = net::steady_timer::clock_type;

  // kAdmitting: the body gate decides on a body not read yet. kStreaming: a detached answer
  // after its handler returned.
  enum class Phase { kIdle, kHeader, kAdmitting, kBody, kHandling, kWriting, kStreaming, kClosing, kClosed };
  // What the connection's time limit does when it passes (see SetLimit).
  enum class Due { kNothing, kClose, kBodyOverdue, kKeepalive, kHangUpProbe };

  // A detached answer (http::Detach); on the strand.
  struct Detached {
    std::shared_ptr<StreamHandle> handle;
    DetachOptions options;
    bool chunked = true;
    std::deque<std::pair<std::string, bool>> queue;  // framed pieces; true: counted by the handle
    std::string out;                                  // being written
    size_t out_counted = 0;
    bool writing = false;
    bool ending = false;     // the end goes out after the queue, then the connection closes
    bool sent_since_beat = false;
  };

 public:
  Session(ServerState& server, Loop& loop, Stream stream, std::string peer)
      : SessionBase(server), loop_(loop), stream_(std::move(stream)), executor_(Socket().get_executor()), timer_(executor_),
        buffer_(kBufferLimit), peer_(std::move(peer)) {}

  ~Session() override { EndStreamNotice(); }

  const net::any_io_executor& executor() const { return executor_; }

  // On the strand, once registered.
  void Start(bool refuse) {
    Guard([&] {
      error_code ec;
      if constexpr (!kTls) Socket().non_blocking(true, ec);  // Fill reads what a readiness wait found
      if (refuse) {
        log::Errorf("http: too many connections; refusing {}", peer_);
        if constexpr (kTls) return Close();
        else return RejectWith(503, "503 too many connections");
      }
      SetLimitAfter(server_.options.header_timeout, Due::kClose);  // a fresh connection sends its first header in time
      if constexpr (kTls) {
        phase_ = Phase::kIdle;
        stream_.async_handshake(net::ssl::stream_base::server, Step([this](error_code ec) {
                                  if (ec) return Close();
                                  peer_cert_sha256_ = LeafCertificateSha256(stream_.native_handle());
                                  WaitForRequest();
                                }));
      } else {
        WaitForRequest();
      }
    });
  }

  void CloseIfIdle() override {
    net::post(executor_, Step([this] {
                if (phase_ == Phase::kIdle) Close();
                else if (phase_ == Phase::kStreaming) EndStream();
              }));
  }

  void StreamSend(std::string bytes) override {
    net::post(executor_, Step([this, bytes = std::move(bytes)]() mutable {
                if (!detached_) return;
                if (Ended() || detached_->ending) return detached_->handle->Written(1);
                detached_->queue.emplace_back(Frame(std::move(bytes)), true);
                WriteStream();
              }));
  }

  void StreamEnd() override {
    net::post(executor_, Step([this] { EndStream(); }));
  }

  void ForceClose(std::shared_ptr<CutConnections> cut) override {
    net::post(executor_, Step([this, cut] {
                cut->Add(hijacked_ || phase_ == Phase::kClosed ? "" : peer_ + ", " + Activity());
                if (!hijacked_) Close();
              }));
  }

  // --- Exchange: called from the handler's thread ---

  // The bytes leave in order from the connection's strand; the handler waits only while more
  // than kSendWindow of its answer is still unsent.
  bool Send(std::string bytes, bool stream) override {
    if (stream) LoopThreads::MarkBlocking();  // a stream: it waits for its client and its events
    const size_t size = bytes.size();
    {
      std::unique_lock lock(send_mu_);
      if (send_failed_) return false;
      if (unsent_ > 0 && unsent_ + size > kSendWindow) {
        if (!stream) LoopThreads::MarkBlocking();
        send_cv_.wait(lock, [&] { return send_failed_ || unsent_ == 0 || unsent_ + size <= kSendWindow; });
        if (send_failed_) return false;
      }
      unsent_ += size;
    }
    net::post(executor_, Step([this, bytes = std::move(bytes)]() mutable { QueueSend(std::move(bytes)); }));
    return true;
  }

  // Deferred: the handler's thread writes the answer itself once the handler is done.
  void Complete(std::string bytes, bool reuse) override {
    net::defer(executor_, Step([this, bytes = std::move(bytes), reuse]() mutable {
                 AfterHandler(std::move(bytes), reuse);
               }));
  }

  std::optional<HandedConnection> Release() override {
    LoopThreads::MarkBlocking();
    std::promise<std::optional<HandedConnection>> done;
    auto taken = done.get_future();
    net::post(executor_, [self = Self(), &done] {
      if (self->Ended()) return done.set_value(std::nullopt);
      self->hijacked_ = true;
      self->CancelTimer();
      error_code ec;
      self->Socket().cancel(ec);  // the read watching for a hang-up; its completion sees hijacked_
      if constexpr (kTls) {
        // That read works inside the TLS stream, which may move only once it has finished.
        if (self->fill_pending_) {
          self->handing_over_ = &done;
          return;
        }
      }
      done.set_value(self->HandOver());
    });
    return taken.get();
  }

  bool ShuttingDown() const override { return server_.stopping; }

  std::shared_ptr<DetachedStream> Detach(std::string head, bool chunked, DetachOptions options) override {
    auto handle = std::make_shared<StreamHandle>(weak_from_this(), options.max_pending);
    net::post(executor_, Step([this, handle, head = std::move(head), chunked, options = std::move(options)]() mutable {
                if (Ended()) {
                  handle->MarkClosed();
                  if (options.on_end) options.on_end();
                  return;
                }
                answer_started_ = true;
                detached_ = std::make_unique<Detached>();
                detached_->handle = handle;
                detached_->options = std::move(options);
                detached_->chunked = chunked;
                detached_->queue.emplace_back(std::move(head), false);
                WriteStream();
              }));
    return handle;
  }

 private:
  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  tcp::socket& Socket() {
    if constexpr (kTls) return stream_.next_layer();
    else return stream_;
  }

  bool Ended() const { return phase_ == Phase::kClosed || hijacked_; }

  // On the strand, once nothing is pending on the stream.
  HandedConnection HandOver() {
    error_code ec;
    Socket().non_blocking(false, ec);
    Socket().native_non_blocking(false, ec);  // the new owner uses blocking calls and their time-outs
    return HandedConnection(std::in_place_type<Stream>, std::move(stream_));
  }

  // What the connection is doing, in a few words for the log; never a query, which may hold a token.
  std::string Activity() const {
    auto path = [](std::string_view target) {
      return std::string(target.substr(0, std::min(target.find('?'), kRequestLineShown)));
    };
    switch (phase_) {
      case Phase::kIdle: return "waiting for a request";
      case Phase::kHeader: return "reading a request header";
      case Phase::kAdmitting:
        return "deciding on the body of " + std::string(parser_->Method()) + " " + path(parser_->Target());
      case Phase::kBody:
        return "reading the body of " + std::string(parser_->Method()) + " " + path(parser_->Target()) + " (" +
               std::to_string(parser_->BodyBytesRead()) + " of " + std::to_string(parser_->BodyBytesExpected()) +
               " bytes)";
      case Phase::kHandling: return "handling " + request_line_;
      case Phase::kWriting: return "writing the answer to " + request_line_;
      case Phase::kStreaming: return "streaming the answer to " + request_line_;
      case Phase::kClosing: return "answering a refused request";
      case Phase::kClosed: break;
    }
    return "closed";
  }

  // Any failure inside one step of a connection ends that connection only.
  template <class Fn>
  void Guard(Fn&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Errorf("http: connection {} failed: {}", peer_, e.what());
      Close();
    } catch (...) {
      log::Errorf("http: connection {} failed", peer_);
      Close();
    }
  }

  // A completion handler that keeps the session alive and runs fn guarded.
  template <class Fn>
  auto Step(Fn fn) {
    return [self = Self(), fn = std::move(fn)](auto&&... args) mutable {
      self->Guard([&] { fn(std::forward<decltype(args)>(args)...); });
    };
  }

  // A pending fill means an empty buffer and no other read (see Fill).
  void WaitForRequest() {
    phase_ = Phase::kIdle;
    if (server_.stopping) return Close();
    if (buffer_.size() > 0) return ReadHeader();
    if (!first_) SetLimitAfter(server_.options.idle_timeout, Due::kClose);  // the first request has the header limit
    if (fill_pending_) return;  // its completion goes on
    buffer_.shrink_to_fit();    // an idle connection keeps no buffer
    Fill();
  }

  // Reads whatever the client sends next into the buffer. Waiting is a readiness wait for
  // plain TCP, so nothing is allocated for it; TLS needs a read of its own. The one read of a
  // connection: it fetches requests piece by piece, and while a handler runs it watches for a
  // hang-up (then started only on an empty buffer).
  void Fill() {
    fill_pending_ = true;
    if constexpr (kTls) {
      stream_.async_read_some(buffer_.prepare(FillBytes()), Step([this](error_code ec, size_t n) {
                                buffer_.commit(n);
                                OnFilled(ec);
                              }));
    } else {
      Socket().async_wait(tcp::socket::wait_read, Step([this](error_code ec) { OnReadable(ec); }));
    }
  }

  // A body is read in larger pieces than a header; the buffer never grows past its limit.
  size_t FillBytes() const {
    const size_t want = phase_ == Phase::kBody ? kBodyFillBytes : kFillBytes;
    return std::min(want, buffer_.max_size() - buffer_.size());
  }

  void OnReadable(error_code ec) {
    if (!ec && !Ended()) {
      size_t n = Socket().read_some(buffer_.prepare(FillBytes()), ec);
      if (ec && ec == net::error::would_block) {  // a success never builds a code to compare
        Socket().async_wait(tcp::socket::wait_read, Step([this](error_code ec) { OnReadable(ec); }));
        return;
      }
      buffer_.commit(n);
    }
    OnFilled(ec);
  }

  void OnFilled(error_code ec) {
    fill_pending_ = false;
    if (handing_over_) {
      // A step of its own: this one still runs inside the stream's read.
      net::post(executor_, Step([this] { std::exchange(handing_over_, nullptr)->set_value(HandOver()); }));
      return;
    }
    if (Ended()) return;
    if (phase_ == Phase::kIdle) {
      if (ec) return Close();
      return ReadHeader();
    }
    if (phase_ == Phase::kHeader || phase_ == Phase::kBody) {
      if (body_overdue_) return RejectWith(408, "408 Request Timeout");
      if (ec) return Close();  // the client hung up or broke mid-request
      return Parse();
    }
    if (phase_ == Phase::kHandling) {
      if constexpr (!kTls) {
        if (ec == net::error::eof) return PeerFinished();
      }
      if (ec) return ClientLeft();  // the client hung up (or broke) while its handler runs
      // Otherwise the client sent its next request early: it waits in the buffer, and the
      // connection goes on watching for a hang-up behind it.
      return ProbeHangUp();
    }
    if (phase_ == Phase::kStreaming) {
      if (ec) return Close();
      // Nothing a client sends during a stream is served: dropped, and the watch goes on.
      buffer_.consume(buffer_.size());
      Fill();
    }
  }

  // A header that came whole needs no limit of its own; one that did not gets it once the first
  // piece is read (see ReadMore), the first one of a connection at accept.
  void ReadHeader() {
    phase_ = Phase::kHeader;
    header_limited_ = std::exchange(first_, false);
    const auto& o = server_.options;
    parser_ = std::make_unique<RequestParser>(
        BodyLimits{o.max_body_bytes, o.max_json_body_bytes, o.body_in_memory, o.spill_dir});
    Parse();
  }

  // Feeds the buffer to the parser right here, on the thread that read it, and reads more while
  // the header (kHeader) or the body (kBody) is incomplete.
  void Parse() {
    for (;;) {
      if (phase_ == Phase::kHeader && parser_->is_header_done()) return OnHeader({});
      if (phase_ == Phase::kBody && parser_->is_done()) {
        ClearLimit();
        return Dispatch();
      }
      if (buffer_.size() == 0) return ReadMore();
      error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec && ec == bhttp::error::need_more) return ReadMore();
      if (ec) return Reject(ec);
    }
  }

  void ReadMore() {
    if (FillBytes() == 0) return Reject(bhttp::error::buffer_overflow);
    if (phase_ == Phase::kHeader && !std::exchange(header_limited_, true))
      SetLimitAfter(server_.options.header_timeout, Due::kClose);
    if (phase_ == Phase::kBody) LimitBody();
    Fill();
  }

  // A body has to keep coming (every piece renews the pause limit) and to be whole by its
  // deadline, however steadily it trickles.
  void LimitBody() {
    const auto pause = server_.options.body_timeout;
    const auto allowed = BodyTimeAllowed(server_.options, parser_->BodyBytesExpected());
    const auto deadline = body_started_ + allowed;
    if (allowed.count() <= 0 || (pause.count() > 0 && Clock::now() + pause < deadline))
      return SetLimitAfter(pause, Due::kClose);
    SetLimit(deadline, Due::kBodyOverdue);
  }

  // Past the body's deadline: the read that waits for more ends, and its completion answers.
  void BodyOverdue() {
    body_overdue_ = true;
    if (!fill_pending_) return RejectWith(408, "408 Request Timeout");
    error_code ec;
    Socket().cancel(ec);
  }

  void OnHeader(error_code ec) {
    if (Ended()) return;
    ClearLimit();
    if (ec) return Reject(ec);
    if (parser_->MissingHost()) return RejectWith(400, "400 Bad Request: missing required Host header");
    if (NeedsAdmission()) return Admit();
    ContinueToBody();
  }

  // A body of some size is read only once its route took it (see ServerOptions::body_gate).
  bool NeedsAdmission() const {
    if (!server_.options.body_gate || !parser_->HasBody()) return false;
    return parser_->chunked() || parser_->content_length().value_or(0) > server_.options.admit_above;
  }

  // Asks the gate about the body from the head alone: on a loop thread, as a handler runs, then
  // back on the strand. Nothing is read meanwhile.
  void Admit() {
    Request head;
    if (!parser_->CopyHead(head)) return RejectWith(400, "400 Bad Request", "a malformed percent escape in the path");
    head.remote_addr = peer_;
    head.peer_addr = peer_;
    head.peer_cert_sha256 = peer_cert_sha256_;
    head.ctx = Context::WithCancel(Context::Background());
    if (server_.base_done) head.ctx->Cancel();
    phase_ = Phase::kAdmitting;
    loop_.threads.Submit([self = Self(), head = std::move(head)]() mutable {
      BodyAdmission verdict = self->AskGate(head);
      head.ctx->Cancel();
      net::post(self->executor_, self->Step([s = self.get(), verdict = std::move(verdict)] { s->Admitted(verdict); }));
    });
  }

  BodyAdmission AskGate(const Request& head) {
    InHandler counted(loop_.threads);
    try {
      return server_.options.body_gate(head);
    } catch (const std::exception& e) {
      log::Errorf("http: panic deciding on a body from {}: {}", peer_, e.what());
    } catch (...) {
      log::Errorf("http: panic deciding on a body from {}", peer_);
    }
    return BodyAdmission{.refuse_status = 500, .refuse_text = "Internal Server Error"};
  }

  // A refused body is never read: the refusal goes out and the connection closes.
  void Admitted(const BodyAdmission& verdict) {
    if (Ended()) return;
    if (verdict.refuse_status != 0)
      return RejectWith(verdict.refuse_status, verdict.refuse_text, {}, {}, &verdict.refuse_headers);
    if (!parser_->LimitBody(verdict.limit)) return Reject(bhttp::error::body_limit);
    ContinueToBody();
  }

  void ContinueToBody() {
    if (parser_->ExpectsContinue()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue), Step([this](error_code ec, size_t) {
                         if (Ended()) return;
                         if (ec) return Close();
                         ReadBody();
                       }));
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    phase_ = Phase::kBody;
    body_started_ = Clock::now();
    parser_->eager(true);
    Parse();
  }

  void Dispatch() {
    Request req;
    bool ok = parser_->TakeRequest(req);
    ServerResponse::Setup setup{req.method == "HEAD", parser_->Version() >= 11, parser_->keep_alive()};
    parser_.reset();
    if (!ok) return RejectWith(400, "400 Bad Request", "a malformed percent escape in the path", req.target);
    req.remote_addr = peer_;
    req.peer_addr = peer_;
    req.peer_cert_sha256 = peer_cert_sha256_;
    live_ = std::make_shared<Liveness>();
    live_->ctx = Context::WithCancel(Context::Background());
    req.ctx = live_->ctx;
    req.spill_dir = server_.options.spill_dir;
    SetLive(live_);
    if (server_.base_done) live_->ctx->Cancel();  // the base ended before this request was seen
    phase_ = Phase::kHandling;
    request_line_ = req.method + " " + req.raw_path.substr(0, kRequestLineShown);
    // A hang-up ends the request: a read watches for it, or, with the next request's bytes
    // already buffered (which no read may move while the handler runs), a probe of the socket.
    interim_allowed_ = setup.http11;
    answer_started_ = false;
    if (buffer_.size() == 0 && !peer_finished_) Fill();
    else ProbeHangUp();
    // Off the strand, so that the connection goes on reading (a hang-up) and writing (a stream)
    // while the handler runs; this thread runs it next unless it has to wait for its turn.
    loop_.threads.Submit([self = Self(), req = std::move(req), live = live_, setup]() mutable {
      self->Run(req, live, setup);
    });
  }

  // On a loop thread, counted as inside a handler.
  void Run(Request& req, const std::shared_ptr<Liveness>& live, ServerResponse::Setup setup) {
    InHandler counted(loop_.threads);
    ServerResponse w(*this, live, setup);
    try {
      server_.handler(w, req);
    } catch (const std::exception& e) {
      log::Errorf("http: panic serving {}: {}", peer_, e.what());
      w.Abort();
    } catch (...) {
      log::Errorf("http: panic serving {}: unknown exception", peer_);
      w.Abort();
    }
    try {
      w.Finish();
    } catch (...) {
      Complete({}, false);
    }
    live->ctx->Cancel();
  }

  // The client hung up while its handler runs: the request's context ends. Context callbacks
  // may write to the response, which waits for this strand: they run apart, like a handler.
  void ClientLeft() {
    if (!live_ || live_->gone.exchange(true)) return;
    net::post(loop_.io, [&threads = loop_.threads, live = live_] {
      InHandler counted(threads);
      live->ctx->Cancel();
    });
  }

  // Looks at the socket for the client's end (a FIN, even behind unread bytes, or a reset)
  // without reading it, and again a moment later while the handler runs.
  void ProbeHangUp() {
    if (phase_ != Phase::kHandling || !live_ || live_->gone) return;
    switch (PeerEndOf(Socket().native_handle())) {
      case PeerEnd::kGone: return ClientLeft();
      case PeerEnd::kFinished:
        if (!peer_finished_) return PeerFinished();
        break;
      case PeerEnd::kOpen: break;
    }
    SetLimitAfter(kHangUpProbe, Due::kHangUpProbe);
  }

  // The client ended its side after its request (a FIN): it sends no more requests and waits
  // for its answers; the connection answers what it holds, then closes. A client that closed
  // its socket whole sends the same FIN: an interim answer tells them apart, since the system
  // of a closed socket refuses it with a reset, which the probe sees. Over TLS (the close
  // alert and the FIN come together), and once the answer has begun (a stream, whose client
  // ends it by closing), a FIN while the handler runs is the client's leaving. To an HTTP/1.0
  // client no interim answer is allowed: only a reset or a failed write ends its request.
  void PeerFinished() {
    if constexpr (kTls) {
      return ClientLeft();
    } else {
      if (answer_started_) return ClientLeft();
      peer_finished_ = true;
      if (interim_allowed_) {
        static constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
        error_code ec;
        const size_t n = Socket().write_some(net::buffer(kInterim), ec);
        if (ec || n != kInterim.size()) return ClientLeft();
      }
      SetLimitAfter(kHangUpProbe, Due::kHangUpProbe);
    }
  }

  void AfterHandler(std::string bytes, bool reuse) {
    if (due_ == Due::kHangUpProbe) ClearLimit();
    SetLive(nullptr);
    bool gone = live_ && live_->gone;
    live_.reset();
    if (Ended()) return;
    if (detached_) return StreamAfterHandler(gone);
    reuse = reuse && !gone;
    if (send_writing_ || !sending_.empty()) {
      // Earlier bytes of the answer are still going out: the last ones follow them.
      phase_ = Phase::kWriting;
      reuse_after_sending_ = reuse;
      if (!bytes.empty()) sending_.push_back(std::move(bytes));
      return;
    }
    if (bytes.empty()) return AfterResponse({}, reuse);
    phase_ = Phase::kWriting;
    outgoing_ = std::move(bytes);
    if constexpr (!kTls) {
      // Most answers fit the socket's buffer: written here, with no further step.
      error_code ec;
      size_t n = Socket().write_some(net::buffer(outgoing_), ec);
      if (!ec || ec != net::error::would_block) {
        if (ec || n == outgoing_.size()) {
          outgoing_ = std::string();
          return AfterResponse(ec, reuse);
        }
        outgoing_.erase(0, n);
      }
    }
    net::async_write(stream_, net::buffer(outgoing_), Step([this, reuse](error_code ec, size_t) {
                       outgoing_ = std::string();
                       AfterResponse(ec, reuse);
                     }));
  }

  // --- bytes a running handler handed over (see Send) ---

  void QueueSend(std::string bytes) {
    if (Ended() || send_broken_) return SendFailed();
    answer_started_ = true;
    sending_.push_back(std::move(bytes));
    WriteSending();
  }

  void WriteSending() {
    if (send_writing_ || Ended()) return;
    if (sending_.empty()) {
      if (auto reuse = std::exchange(reuse_after_sending_, std::nullopt)) AfterResponse({}, *reuse);
      return;
    }
    send_writing_ = true;
    send_out_ = std::move(sending_.front());
    sending_.pop_front();
    net::async_write(stream_, net::buffer(send_out_), Step([this](error_code ec, size_t) {
                       send_writing_ = false;
                       Unsent(send_out_.size());
                       send_out_ = std::string();
                       if (Ended()) return;
                       if (ec) {
                         send_broken_ = true;
                         sending_.clear();
                         SendFailed();
                         if (phase_ == Phase::kHandling) return ClientLeft();
                         return Close();
                       }
                       WriteSending();
                     }));
  }

  void Unsent(size_t written) {
    std::lock_guard lock(send_mu_);
    unsent_ -= std::min(unsent_, written);
    send_cv_.notify_all();
  }

  // The handler's further sends fail at once, and one that waits for room stops waiting.
  void SendFailed() {
    std::lock_guard lock(send_mu_);
    send_failed_ = true;
    send_cv_.notify_all();
  }

  void AfterResponse(error_code ec, bool reuse) {
    if (Ended()) return;
    if (ec || !reuse) return Close();
    WaitForRequest();
  }

  // --- a detached answer ---

  // The handler returned: from here on the connection only writes what the stream sends and
  // watches for the client leaving.
  void StreamAfterHandler(bool gone) {
    if (gone) return Close();
    phase_ = Phase::kStreaming;
    if (detached_->ending) {
      SetLimitAfter(kStreamEndLimit, Due::kClose);
      return WriteStream();
    }
    ArmKeepalive();
    if (!fill_pending_) {
      buffer_.consume(buffer_.size());
      Fill();
    }
  }

  std::string Frame(std::string bytes) const {
    if (!detached_->chunked || bytes.empty()) return bytes;
    char size_line[24];
    int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
    bytes.insert(0, size_line, static_cast<size_t>(n));
    bytes += "\r\n";
    return bytes;
  }

  // Writes everything queued in one go; once the queue is empty after the end was asked, closes.
  void WriteStream() {
    if (!detached_ || detached_->writing || Ended()) return;
    if (detached_->queue.empty()) {
      if (detached_->ending && phase_ == Phase::kStreaming) Close();
      return;
    }
    detached_->writing = true;
    detached_->out.clear();
    detached_->out_counted = 0;
    for (auto& [bytes, counted] : detached_->queue) {
      detached_->out += bytes;
      detached_->out_counted += counted ? 1 : 0;
    }
    detached_->queue.clear();
    net::async_write(stream_, net::buffer(detached_->out), Step([this](error_code ec, size_t) {
                       detached_->writing = false;
                       detached_->handle->Written(detached_->out_counted);
                       detached_->out = std::string();
                       if (Ended()) return;
                       if (ec) return Close();
                       detached_->sent_since_beat = true;
                       WriteStream();
                     }));
  }

  void EndStream() {
    if (!detached_ || detached_->ending || Ended()) return;
    detached_->ending = true;
    detached_->handle->MarkClosed();
    if (detached_->chunked) detached_->queue.emplace_back("0\r\n\r\n", false);
    if (phase_ != Phase::kStreaming) return;  // the handler still runs: it goes out after it
    SetLimitAfter(kStreamEndLimit, Due::kClose);
    WriteStream();
  }

  // Sends the keep-alive bytes when nothing else went out for a whole period.
  void ArmKeepalive() {
    auto period = detached_->options.keepalive;
    if (period.count() <= 0 || detached_->options.keepalive_bytes.empty()) return;
    SetLimitAfter(period, Due::kKeepalive);
  }

  void Keepalive() {
    if (detached_->ending) return;
    if (!std::exchange(detached_->sent_since_beat, false)) {
      detached_->queue.emplace_back(Frame(detached_->options.keepalive_bytes), false);
      WriteStream();
    }
    ArmKeepalive();
  }

  // The stream's owner learns once that it ended.
  void EndStreamNotice() {
    if (!detached_) return;
    detached_->handle->MarkClosed();
    if (auto on_end = std::exchange(detached_->options.on_end, nullptr)) on_end();
  }

  // A request that could not be read: quiet close on time-out or hang-up, else an answer.
  void Reject(error_code ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      const std::string target = TargetOfRequestLine();
      if (target.size() > RequestParser::kTargetLimit) return RejectWith(414, "414 Request URI Too Long", {}, target);
      return RejectWith(431, "431 Request Header Fields Too Large", {}, target);
    }
    if (ec == bhttp::error::body_limit && parser_ && parser_->SpillFailed())
      return RejectWith(500, "500 Internal Server Error", "the body could not be stored");
    if (ec == bhttp::error::body_limit) {
      // A client that sends its whole body before it reads hears the refusal only when the body
      // is taken in (and dropped) meanwhile, up to a bound.
      drain_limit_ = kRefusedBodyDrainLimit;
      linger_ = kRefusedBodyLinger;
      return RejectWith(413, "413 Request Entity Too Large");
    }
    bool parse_error = ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                       ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (parse_error) return RejectWith(400, "400 Bad Request", ec.message());
    Close();
  }

  // A request refused before any handler: the plain text, or, for a path under the server's
  // JSON prefix, {"detail": ...} with the text's words and why. The target is the parser's
  // when not given.
  void RejectWith(int status, std::string_view text, std::string_view why = {}, std::string_view target = {},
                  const Headers* extra = nullptr) {
    std::string target_text(target.empty() && parser_ ? parser_->Target() : target);
    const bool json = UnderPrefix(target_text, server_.options.json_errors_prefix);
    const std::string body = json ? RefusalDetail(text, why) : std::string(text);
    phase_ = Phase::kClosing;
    parser_.reset();
    std::string fields;
    if (extra)
      for (const auto& [name, value] : extra->All())
        if (name.find_first_of("\r\n") == std::string::npos && value.find_first_of("\r\n") == std::string::npos)
          fields += name + ": " + value + "\r\n";
    outgoing_ = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) + "\r\nContent-Type: " +
                (json ? "application/json" : "text/plain") + "; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
                "Content-Length: " + std::to_string(body.size()) + "\r\n" + fields + "Connection: close\r\n\r\n" + body;
    net::async_write(stream_, net::buffer(outgoing_), Step([this](error_code ec, size_t) {
                       outgoing_ = std::string();
                       if (Ended()) return;
                       if (ec) return Close();
                       Linger();
                     }));
  }

  // The target of a header refused as too large, so that its refusal is worded as the path's
  // others: the parser's, or, for a request line too long to parse ("GET /api/x?q=..."), as
  // much of it as the buffer holds (all of it past the method when the line has no end yet).
  std::string TargetOfRequestLine() const {
    if (parser_ && !parser_->Target().empty()) return std::string(parser_->Target());
    const auto* data = static_cast<const char*>(buffer_.cdata().data());
    std::string_view text(data, buffer_.size());
    const auto line_end = text.find("\r\n");
    const bool whole = line_end != std::string_view::npos;
    if (whole) text = text.substr(0, line_end);
    const auto first = text.find(' ');
    if (first == std::string_view::npos) return "";
    const auto last = whole ? text.rfind(' ') : text.size();
    if (last <= first) return "";
    return std::string(text.substr(first + 1, last - first - 1));
  }

  // Closing with unread request bytes would reset the connection and could destroy the
  // error answer before the client reads it: stop sending, then drain for a moment.
  void Linger() {
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    SetLimitAfter(linger_, Due::kClose);
    Drain(0);
  }

  void Drain(size_t drained) {
    buffer_.consume(buffer_.size());
    if (drained >= drain_limit_) return Close();
    stream_.async_read_some(buffer_.prepare(16 << 10), Step([this, drained](error_code ec, size_t n) {
                              if (Ended()) return;
                              if (ec) return Close();
                              Drain(drained + n);
                            }));
  }

  // The connection's one time limit (header, body, idle, lingering, a stream's beat): what is
  // due at `at`. The timer is armed again only for a limit earlier than the wait under way; a
  // later one (the idle limit after every answer) costs nothing now: the wait, when it ends,
  // goes on until the limit then in force.
  void SetLimit(Clock::time_point at, Due due) {
    limit_at_ = at;
    due_ = due;
    if (!timer_waiting_ || timer_at_ > at) WaitForLimit(at);
  }

  // No limit for a duration of 0.
  void SetLimitAfter(std::chrono::milliseconds after, Due due) {
    if (after.count() <= 0) return ClearLimit();
    SetLimit(Clock::now() + after, due);
  }

  void ClearLimit() { due_ = Due::kNothing; }

  void WaitForLimit(Clock::time_point at) {
    timer_at_ = at;
    timer_waiting_ = true;
    timer_.expires_at(at);  // ends a wait under way: its completion finds a newer generation
    timer_.async_wait(Step([this, generation = ++timer_generation_](error_code ec) {
      if (generation != timer_generation_) return;
      timer_waiting_ = false;
      if (ec || Ended() || due_ == Due::kNothing) return;
      if (Clock::now() < limit_at_) return WaitForLimit(limit_at_);
      switch (std::exchange(due_, Due::kNothing)) {
        case Due::kClose: return Close();
        case Due::kBodyOverdue: return BodyOverdue();
        case Due::kKeepalive: return Keepalive();
        case Due::kHangUpProbe: return ProbeHangUp();
        case Due::kNothing: return;
      }
    }));
  }

  // Ends the wait itself: a closed or handed-over connection keeps nothing waiting.
  void CancelTimer() {
    ClearLimit();
    ++timer_generation_;
    timer_waiting_ = false;
    timer_.cancel();
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    SendFailed();
    CancelTimer();
    EndStreamNotice();
    if (hijacked_) return;
    error_code ec;
    Socket().close(ec);
  }

  Loop& loop_;
  Stream stream_;
  net::any_io_executor executor_;  // the strand; kept apart, the stream may be handed away
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::unique_ptr<RequestParser> parser_;
  std::unique_ptr<Detached> detached_;  // a detached answer, once there is one
  std::shared_ptr<Liveness> live_;
  std::string outgoing_;
  std::string peer_;
  std::string peer_cert_sha256_;  // of the client's leaf certificate over TLS; empty without one
  std::string request_line_;      // method and path of the request last handled
  Phase phase_ = Phase::kIdle;
  Clock::time_point body_started_;
  Clock::time_point limit_at_;  // when due_ is due
  Clock::time_point timer_at_;  // when the timer's wait ends
  Due due_ = Due::kNothing;
  uint64_t timer_generation_ = 0;
  bool timer_waiting_ = false;
  bool header_limited_ = false;  // the header of the request being read has its limit
  bool body_overdue_ = false;    // past the body's deadline: the request answers 408
  bool first_ = true;
  bool fill_pending_ = false;
  bool hijacked_ = false;
  bool peer_finished_ = false;   // the client sent a FIN: what it sent is answered, then the connection closes
  bool interim_allowed_ = false; // the request being handled may get an interim answer (HTTP/1.1)
  bool answer_started_ = false;  // bytes of the answer being handled have gone out
  // What a refusal's lingering close takes in before it closes, and for how long.
  size_t drain_limit_ = kDrainLimit;
  std::chrono::milliseconds linger_ = kLinger;
  std::promise<std::optional<HandedConnection>>* handing_over_ = nullptr;  // Release waits for the fill
  // What a running handler handed over (see Send): the count under send_mu_, the bytes on the strand.
  std::mutex send_mu_;
  std::condition_variable send_cv_;
  size_t unsent_ = 0;
  bool send_failed_ = false;
  std::deque<std::string> sending_;
  std::string send_out_;
  bool send_writing_ = false;
  bool send_broken_ = false;  // a write failed: nothing more goes out
  std::optional<bool> reuse_after_sending_;  // the handler returned while they still went out
};

}  // namespace orv::http::internal
