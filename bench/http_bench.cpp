// The HTTP layer over real loopback sockets: small GETs on keep-alive connections from several
// client threads, one server-sent-event stream of 10,000 flushed events end to end, and one
// keep-alive connection against a bare Beast server measured in the same run (x_baseline: the
// time per request as a ratio to the bare server's; p50_x_baseline: the same for the median),
// and new connections of one request each from 1 and 8 threads against the same bare server.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "keep_alive.h"
#include "platform/http/http_fixture.h"
#include "platform/http/router.h"

namespace {

using orv::http::Request;
using orv::http::ResponseWriter;
using orv::http::test::RawClient;
using orv::http::test::TestServer;

constexpr int kEvents = 10'000;
constexpr std::string_view kTinyBody = R"({"status":"ok"})";

TestServer& Server() {
  static auto* router = [] {
    auto* r = new orv::http::Router();
    r->Get("/tiny", [](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Write(kTinyBody);
    });
    r->Get("/events", [](ResponseWriter& w, Request& r) {
      w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
      for (int i = 0; i < kEvents && !r.ctx->Done(); ++i) {
        w.Write("data: {\"type\":\"delta\",\"n\":" + std::to_string(i) + "}\n\n");
        w.Flush();
      }
    });
    return r;
  }();
  static auto* server = new TestServer(router->AsHandler());  // lives until the process ends
  return *server;
}

// The plainest asynchronous Beast server: one thread, one connection object per client that
// reads a request and writes the same small answer as /tiny, kept alive.
class BareBeastServer {
 public:
  BareBeastServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BareBeastServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  using tcp = boost::asio::ip::tcp;

  struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> request;
    boost::beast::http::response<boost::beast::http::string_body> response;

    void Read() {
      request = {};
      boost::beast::http::async_read(socket, buffer, request, [self = shared_from_this()](auto ec, size_t) {
        if (!ec) self->Answer();
      });
    }
    void Answer() {
      response = {boost::beast::http::status::ok, request.version()};
      response.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
      response.body() = kTinyBody;
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      boost::beast::http::async_write(socket, response, [self = shared_from_this()](auto ec, size_t) {
        if (!ec) self->Read();
      });
    }
  };

  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (!ec) {
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Connection>(std::move(socket))->Read();
      }
      Accept();
    });
  }

  boost::asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

void BM_KeepAliveTinyGet(benchmark::State& state) {
  orv::bench::RunKeepAliveRequests(state, Server().Port(), orv::http::test::Get("/tiny"));
}
BENCHMARK(BM_KeepAliveTinyGet)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Per-request times of one round on an open connection, in microseconds.
std::vector<double> TimeRequests(RawClient& client, int requests) {
  const std::string request = orv::http::test::Get("/tiny");
  std::vector<double> us;
  us.reserve(requests);
  for (int i = 0; i < requests; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!client.Send(request) || !client.ReadResponse()) return {};
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return us;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / double(v.size());
}

// Rounds alternate between the two servers, so that a busy moment of the machine weighs on
// both; each figure is the median over the rounds.
void BM_OneConnectionAgainstBareBeast(benchmark::State& state) {
  constexpr int kRounds = 9, kRequests = 3000;
  BareBeastServer bare;
  RawClient ours(Server().Port()), theirs(bare.Port());
  (void)TimeRequests(ours, 200);  // warm both up
  (void)TimeRequests(theirs, 200);
  std::vector<double> mean_ours, mean_bare, p50_ours, p50_bare;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto a = TimeRequests(ours, kRequests);
      auto b = TimeRequests(theirs, kRequests);
      if (a.empty() || b.empty()) return state.SkipWithError("a request failed");
      mean_ours.push_back(Mean(a));
      mean_bare.push_back(Mean(b));
      p50_ours.push_back(Median(a));
      p50_bare.push_back(Median(b));
    }
  }
  state.counters["us_per_request"] = Median(mean_ours);
  state.counters["bare_us_per_request"] = Median(mean_bare);
  state.counters["x_baseline"] = Median(mean_ours) / Median(mean_bare);
  state.counters["p50_us"] = Median(p50_ours);
  state.counters["p50_x_baseline"] = Median(p50_ours) / Median(p50_bare);
}
BENCHMARK(BM_OneConnectionAgainstBareBeast)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Connections that each carry one request and close (as a client without keep-alive makes
// them), from several threads at once: the accepting and the spreading of new connections over
// the loops. The time per connection as a ratio to the bare server's in the same run, rounds
// alternating between the two; x_baseline is the median ratio.
double ConnectionsPerRequest(uint16_t port, int threads, int per_thread) {
  const std::string request = "GET /tiny HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::atomic<bool> failed{false};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < per_thread && !failed; ++i) {
        RawClient client(port);
        if (!client.Send(request) || !client.ReadResponse()) failed = true;
      }
    });
  }
  for (auto& c : clients) c.join();
  if (failed) return 0;
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
         double(threads * per_thread);
}

void BM_NewConnectionPerRequestAgainstBareBeast(benchmark::State& state) {
  constexpr int kRounds = 7, kPerThread = 400;
  const int threads = static_cast<int>(state.range(0));
  BareBeastServer bare;
  (void)ConnectionsPerRequest(Server().Port(), threads, 50);  // warm both up
  (void)ConnectionsPerRequest(bare.Port(), threads, 50);
  std::vector<double> ours, theirs, ratios;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const double a = ConnectionsPerRequest(Server().Port(), threads, kPerThread);
      const double b = ConnectionsPerRequest(bare.Port(), threads, kPerThread);
      if (a == 0 || b == 0) return state.SkipWithError("a connection failed");
      ours.push_back(a);
      theirs.push_back(b);
      ratios.push_back(a / b);
    }
  }
  state.counters["us_per_connection"] = Median(ours);
  state.counters["bare_us_per_connection"] = Median(theirs);
  state.counters["x_baseline"] = Median(ratios);
}
BENCHMARK(BM_NewConnectionPerRequestAgainstBareBeast)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SseStreamOf10kEvents(benchmark::State& state) {
  RawClient client(Server().Port());
  const std::string request = orv::http::test::Get("/events");
  for (auto _ : state) {
    if (!client.Send(request)) {
      state.SkipWithError("send failed");
      break;
    }
    auto resp = client.ReadResponse();
    size_t events = 0;
    for (size_t pos = 0; resp && (pos = resp->body.find("\n\n", pos)) != std::string::npos; pos += 2) ++events;
    if (events != kEvents) {
      state.SkipWithError("events missing");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_SseStreamOf10kEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
