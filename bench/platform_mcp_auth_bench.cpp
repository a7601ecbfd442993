// The platform MCP endpoint's token check with 10 sessions holding tokens, then with 10,000
// (--sessions=N), on the same server: one POST "initialize" per iteration over a kept-open
// connection. The session is found by its token's digest in an indexed table, so the larger
// case should cost about what the smaller one does: x_baseline has the goal of staying under 1.5.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/server.h"
#include "bench_app.h"
#include "modules/agent/model/session.h"
#include "modules/agent/platformmcp/platformmcp.h"
#include "platform/db/mapper.h"
#include "platform/http/http_fixture.h"
#include "size_options.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t g_sessions = 10'000;
double g_small_ms = 0;

struct AppUnderTest : orv::bench::BenchApp {
  int64_t user_id = 0;
  std::string token;
  int64_t made = 0;

  AppUnderTest() {
    StartOrAbort();
    auto admin = server->Database()->Query("SELECT id FROM users WHERE username = 'admin'");
    if (!admin || admin->empty()) std::abort();
    user_id = admin->front().Int("id");
    GrowTo(10);
  }

  // Sessions with tokens until there are n of them; the first one's token is the one presented.
  void GrowTo(int64_t n) {
    for (; made < n; ++made) {
      orv::agent::model::Session s;
      s.session_id = "auth-bench-" + std::to_string(made);
      s.user_id = user_id;
      s.config_json = "{}";
      s.runtime_state = "{}";
      if (!orv::agent::model::InsertSession(*server->Database(), s)) std::abort();
      auto t = orv::agent::platformmcp::EnsureSessionToken(server->Context(), s);
      if (!t) std::abort();
      if (made == 0) token = *t;
    }
  }

  std::string Initialize() const {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
    return "POST /api/agent/platform-mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

AppUnderTest& App() {
  static auto* app = new AppUnderTest();  // lives until the process ends
  return *app;
}

double TimeInitialize(benchmark::State& state) {
  auto& app = App();
  orv::http::test::RawClient client(static_cast<uint16_t>(app.port));
  const std::string request = app.Initialize();
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!client.Send(request)) {
      state.SkipWithError("send failed");
      break;
    }
    auto resp = client.ReadResponse();
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!resp || resp->status != 200) {
      state.SkipWithError("bad answer");
      break;
    }
  }
  const double per = state.iterations() > 0 ? total_ms / static_cast<double>(state.iterations()) : 0;
  state.counters["ms"] = per;
  state.counters["sessions"] = static_cast<double>(app.made);
  return per;
}

void BM_AuthenticateAmong10(benchmark::State& state) { g_small_ms = TimeInitialize(state); }
BENCHMARK(BM_AuthenticateAmong10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2000);

void BM_AuthenticateAmongMany(benchmark::State& state) {
  App().GrowTo(g_sessions);
  const double ms = TimeInitialize(state);
  state.counters["x_baseline"] = g_small_ms > 0 ? ms / g_small_ms : 0;
}
BENCHMARK(BM_AuthenticateAmongMany)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2000);

}  // namespace

// --sessions=N sets the larger case; the other arguments are the benchmark library's.
int main(int argc, char** argv) {
  orv::bench::TakeSizeOptions(argc, argv, {{"sessions", &g_sessions, 11}});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
