// The HTTP layer over real loopback sockets: small GETs on keep-alive connections from several
// client threads, and one server-sent-event stream of 10,000 flushed events end to end.
#include <benchmark/benchmark.h>

#include "keep_alive.h"
#include "platform/http/http_fixture.h"
#include "platform/http/router.h"

namespace {

using orv::http::Request;
using orv::http::ResponseWriter;
using orv::http::test::RawClient;
using orv::http::test::TestServer;

constexpr int kEvents = 10'000;

TestServer& Server() {
  static auto* router = [] {
    auto* r = new orv::http::Router();
    r->Get("/tiny", [](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Write("{\"status\":\"ok\"}");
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

void BM_KeepAliveTinyGet(benchmark::State& state) {
  orv::bench::RunKeepAliveRequests(state, Server().Port(), orv::http::test::Get("/tiny"));
}
BENCHMARK(BM_KeepAliveTinyGet)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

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
