#include "platform/http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/context.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/core/context_wait.h"
#include "platform/core/logf.h"
#include "platform/http/session.h"

namespace orv::http {

namespace internal {

// POLLRDHUP is Linux's: elsewhere a finished side is seen only when it is read.
PeerEnd PeerEndOf(int fd) {
#ifdef POLLRDHUP
  constexpr short kFinished = POLLRDHUP;
#else
  constexpr short kFinished = 0;
#endif
  pollfd p{fd, static_cast<short>(kFinished | POLLHUP | POLLERR), 0};
  if (::poll(&p, 1, 0) <= 0) return PeerEnd::kOpen;
  if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return PeerEnd::kGone;
  return (p.revents & kFinished) != 0 ? PeerEnd::kFinished : PeerEnd::kOpen;
}

}  // namespace internal

namespace {

using namespace internal;
using TlsStream = net::ssl::stream<tcp::socket>;

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  std::string ip = addr.to_string();
  if (addr.is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(ep.port());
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

uint64_t OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

bool OutOfResources(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec.value() == ENFILE;
}

template <class Stream>
void StartSession(ServerState& s, Loop& loop, Stream stream, std::string peer) {
  auto session = std::make_shared<Session<Stream>>(s, loop, std::move(stream), std::move(peer));
  bool refuse = false;
  if (!s.Register(session, refuse)) return;  // shutting down: the socket closes here
  net::dispatch(session->executor(), [session, refuse] { session->Start(refuse); });
}

void OnAccepted(ServerState& s, Loop& loop, tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::string peer = FormatEndpoint(socket.remote_endpoint(ec));
  if (s.options.tls) StartSession(s, loop, TlsStream(std::move(socket), *s.options.tls), std::move(peer));
  else StartSession(s, loop, std::move(socket), std::move(peer));
}

void Serve(ServerState& s, Loop& loop, tcp::socket socket) {
  try {
    OnAccepted(s, loop, std::move(socket));
  } catch (const std::exception& e) {
    log::Errorf("http: cannot serve a new connection: {}", e.what());
  }
}

// Takes the connections that already wait, a batch at most, without a readiness wait for
// each: under a burst of new connections most accepts then cost one call.
void AcceptWaiting(ServerState& s, Loop& loop) {
  for (int i = 0; i < 32; ++i) {
    tcp::socket socket(net::make_strand(loop.io));
    error_code ec;
    loop.acceptor.accept(socket, ec);  // the acceptor does not block (see Listen)
    if (ec) return;                    // none waiting; a real failure shows again in the next wait
    Serve(s, loop, std::move(socket));
  }
}

// Accepts one connection after the other on the loop's acceptor strand. When descriptors or
// memory run out, waits a little instead of spinning on the error.
void Accept(ServerState& s, Loop& loop) {
  loop.acceptor.async_accept(net::make_strand(loop.io), [&s, &loop](error_code ec, tcp::socket socket) {
    if (!loop.acceptor.is_open() || s.stopping) return;
    if (OutOfResources(ec)) {
      // One line when the shortage begins, not one for every loop and every pause of it.
      if (s.accept_refusals.fetch_add(1) == 0) log::Errorf("http: accept: {}; pausing until it passes", ec.message());
      loop.accept_pause.expires_after(std::chrono::milliseconds(100));
      loop.accept_pause.async_wait([&s, &loop](error_code ec) {
        if (!ec) Accept(s, loop);
      });
      return;
    }
    if (!ec) {
      if (const uint64_t refused = s.accept_refusals.exchange(0); refused > 0)
        log::Errorf("http: accepting again after {} failed accepts", refused);
      Serve(s, loop, std::move(socket));
    }
    AcceptWaiting(s, loop);
    Accept(s, loop);
  });
}

// Opens, binds and listens on the server's one socket; the acceptor never blocks. The address
// may be taken again at once after a stop (SO_REUSEADDR), but never shared with another socket
// that listens on it.
error_code ListenOn(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
  error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (ec) return ec;
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(SOMAXCONN, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  return ec;
}

// Another loop's view of the listening socket: a duplicate descriptor of the same socket, so
// the loop waits for connections in its own reactor without a second socket on the port.
error_code ListenThrough(tcp::acceptor& acceptor, const tcp::acceptor& listening, const tcp::endpoint& ep) {
  const int fd = ::fcntl(const_cast<tcp::acceptor&>(listening).native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return error_code(errno, boost::system::system_category());
  error_code ec;
  acceptor.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  acceptor.non_blocking(true, ec);
  return ec;
}

// Binds the address as the server's socket will, so that an address in use (by anyone, another
// instance of this server included) fails here; a port 0 becomes the port the system chose.
error_code ClaimAddress(net::io_context& io, tcp::endpoint& ep) {
  tcp::acceptor probe(io);
  error_code ec;
  probe.open(ep.protocol(), ec);
  if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) probe.bind(ep, ec);
  if (!ec) ep.port(probe.local_endpoint(ec).port());
  return ec;
}

// The address's first endpoint as Listen resolves it.
Result<tcp::endpoint> Resolve(net::io_context& io, std::string_view address) {
  auto [host, port] = SplitHostPort(address);
  error_code ec;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(host.empty() ? "0.0.0.0" : host, port, tcp::resolver::numeric_service, ec);
  if (!ec && endpoints.empty()) ec = net::error::host_not_found;
  if (ec) return Fail("listen tcp " + std::string(address) + ": " + ec.message());
  return endpoints.begin()->endpoint();
}

}  // namespace

Result<> ProbeAddress(std::string_view address) {
  net::io_context io;
  auto ep = Resolve(io, address);
  if (!ep) return Fail(ep.error());
  if (error_code ec = ClaimAddress(io, *ep)) return Fail("listen tcp " + std::string(address) + ": " + ec.message());
  return Ok();
}

struct Server::Impl {
  explicit Impl(ServerOptions o, Handler h) : state(std::move(o), std::move(h)) {}
  ServerState state;
  std::string bound_address;
  uint16_t port = 0;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  bool serving = false;
  bool shut_down = false;

  // Closes every loop's listening socket on its strand; directly when no I/O thread runs.
  void CloseAcceptors() {
    for (auto& loop : state.loops) {
      auto close = [&loop = *loop] {
        error_code ec;
        loop.acceptor.close(ec);
        loop.accept_pause.cancel();
      };
      if (!serving) {
        close();
        continue;
      }
      std::promise<void> done;
      net::post(loop->acceptor.get_executor(), [&] {
        close();
        done.set_value();
      });
      done.get_future().wait();
    }
  }

  std::vector<std::shared_ptr<SessionBase>> Sessions() { return state.Sessions(); }
};

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  auto& s = impl_->state;
  if (!impl_->shut_down) {
    auto now = Context::WithCancel(Context::Background());
    now->Cancel();
    (void)Shutdown(now);
  }
  {
    // Handlers still running hold references into the application: wait for them.
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.conns.empty(); });
  }
  s.watch.Stop();
  impl_->work.clear();
  for (auto& loop : s.loops) loop->io.stop();
  for (auto& loop : s.loops) loop->threads.Join();
}

Result<> Server::Listen() {
  auto& s = impl_->state;
  Loop& first = *s.loops.front();
  if (first.acceptor.is_open()) return Ok();
  auto resolved = Resolve(s.io, s.options.address);
  if (!resolved) return Fail(resolved.error());
  auto fail = [&](const error_code& e) {
    for (auto& loop : s.loops) {
      error_code ignored;
      loop->acceptor.close(ignored);
    }
    return Fail("listen tcp " + s.options.address + ": " + e.message());
  };
  error_code ec;
  const tcp::endpoint ep = *resolved;
  if ((ec = ListenOn(first.acceptor, ep))) return fail(ec);
  for (auto& loop : s.loops)
    if (loop.get() != &first && (ec = ListenThrough(loop->acceptor, first.acceptor, ep))) return fail(ec);
  const uint64_t files = s.options.open_file_limit ? s.options.open_file_limit : OpenFileLimit();
  s.cap = EffectiveConnectionCap(s.options.max_connections, files);
  if (s.options.max_connections > 0 && s.cap < s.options.max_connections)
    log::Printf("http: at most {} connections at once (open-file limit {})", s.cap, files);
  auto local = first.acceptor.local_endpoint(ec);
  impl_->port = local.port();
  impl_->bound_address = FormatEndpoint(local);
  return Ok();
}

void Server::ServeInBackground() {
  auto& s = impl_->state;
  if (impl_->serving || impl_->shut_down) return;
  if (auto r = Listen(); !r) {
    log::Printf("http: {}", r.error().message);
    return;
  }
  for (auto& loop : s.loops) {
    impl_->work.push_back(net::make_work_guard(loop->io));
    net::post(loop->acceptor.get_executor(), [&s, &loop = *loop] { Accept(s, loop); });
  }
  for (auto& loop : s.loops) loop->threads.Start();
  s.watch.Start();
  impl_->serving = true;
}

std::string Server::BoundAddress() const { return impl_->bound_address; }
uint16_t Server::Port() const { return impl_->port; }

Result<> Server::Shutdown(const ContextPtr& ctx_in) {
  auto& s = impl_->state;
  ContextPtr ctx = ctx_in ? ctx_in : Context::Background();
  impl_->shut_down = true;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
  }
  impl_->CloseAcceptors();
  for (auto& session : impl_->Sessions()) session->CloseIfIdle();

  std::unique_lock lock(s.mu);
  const bool finished = WaitCondition(ctx, lock, s.cv, [&] { return s.conns.empty(); });
  lock.unlock();
  if (finished) return Ok();
  // The grace is over: what is still open is cut, and the error names each connection and what
  // it was doing (a client trickling its body, a handler that does not end).
  std::vector<std::shared_ptr<Liveness>> running = s.Running();
  auto sessions = impl_->Sessions();
  auto cut = std::make_shared<CutConnections>();
  for (auto& session : sessions) session->ForceClose(cut);
  for (auto& live : running) live->MarkGone();
  constexpr std::chrono::seconds kTellingLimit{1};  // a loop whose threads are all stuck tells nothing
  std::vector<std::string> told = cut->Wait(sessions.size(), kTellingLimit);
  const size_t silent = sessions.size() - std::min(sessions.size(), cut->Told());
  if (silent > 0) told.push_back(std::to_string(silent) + " that did not say what it was doing");
  constexpr size_t kNamed = 20;
  std::string named;
  for (size_t i = 0; i < told.size() && i < kNamed; ++i) named += (i ? "; " : "") + told[i];
  if (told.size() > kNamed) named += "; and " + std::to_string(told.size() - kNamed) + " more";
  return Fail("stopped past the grace period" + (named.empty() ? "" : ", cutting the connection of " + named));
}

size_t EffectiveConnectionCap(size_t max_connections, uint64_t open_file_limit) {
  if (open_file_limit == 0 || open_file_limit == RLIM_INFINITY) return max_connections;
  const uint64_t reserve = std::max<uint64_t>(128, open_file_limit / 8);
  const uint64_t room = open_file_limit > 2 * reserve ? open_file_limit - reserve : std::max<uint64_t>(1, open_file_limit / 2);
  if (max_connections == 0) return static_cast<size_t>(room);
  return static_cast<size_t>(std::min<uint64_t>(max_connections, room));
}

std::chrono::milliseconds BodyTimeAllowed(const ServerOptions& options, uint64_t body_bytes) {
  if (options.body_deadline.count() <= 0) return std::chrono::milliseconds(0);
  constexpr uint64_t kUnitWithoutJsonLimit = 16ull << 20;
  constexpr uint64_t kMostUnits = 1 << 20;  // keeps the product far from overflowing
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365);
  const uint64_t unit = options.max_json_body_bytes > 0 ? options.max_json_body_bytes : kUnitWithoutJsonLimit;
  const uint64_t units = std::clamp<uint64_t>(body_bytes / unit + (body_bytes % unit != 0), 1, kMostUnits);
  return std::min(std::min(options.body_deadline, kLongest) * static_cast<int64_t>(units), kLongest);
}

Result<> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Fail(std::string("open file limit: ") + std::strerror(errno));
  if (limit.rlim_cur == limit.rlim_max) return Ok();
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return Fail(std::string("raise the open file limit: ") + std::strerror(errno));
  return Ok();
}

}  // namespace orv::http
