// One session holding many messages (100,000 unless --messages=N is given), seeded straight
// into the database of the assembled server: a page of its messages (goal: under 10 ms) and a
// text search over all of them, each timed next to GET /health on the same kept-open
// connection, the baseline of one request through every middleware. Counters: milliseconds
// per request of each and the ratio to the baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_app.h"
#include "app/server.h"
#include "common/auth/auth.h"
#include "platform/http/http_fixture.h"
#include "support/test_support.h"
#include "size_options.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t g_messages = 100'000;
constexpr const char* kSession = "bench-session";

struct AppUnderTest : orv::bench::BenchApp {
  std::string token;

  AppUnderTest() {
    StartOrAbort();
    Seed();
  }

  // The administrator's session with g_messages messages one second apart; every 1,000th
  // holds the word the search looks for.
  void Seed() {
    auto& db = *server->Database();
    auto admin = db.Query("SELECT id FROM users WHERE username = 'admin'");
    if (!admin || admin->empty()) std::abort();
    const int64_t admin_id = admin->front().Int("id");
    auto session = db.Exec(
        "INSERT INTO agent_sessions (created_at, updated_at, session_id, workspace_dir, user_id, session_type, "
        "runtime, name, config_json, runtime_state, last_activity) VALUES ('2026-01-01 00:00:00+00:00', "
        "'2026-01-01 00:00:00+00:00', ?, 'bench', ?, 'ai', 'zede', 'bench', '{}', '{}', "
        "'2026-01-01 00:00:00+00:00')",
        {orv::db::V(kSession), orv::db::V(admin_id)});
    auto messages = db.Exec(R"(
      WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < ?)
      INSERT INTO agent_messages (created_at, updated_at, message_id, session_id, role, content_json, status)
        SELECT datetime('2026-01-01', '+' || i || ' seconds') || '+00:00',
               datetime('2026-01-01', '+' || i || ' seconds') || '+00:00',
               printf('msg-%08d', i), ?, CASE i % 2 WHEN 0 THEN 'assistant' ELSE 'user' END,
               '[{"type":"text","text":"message ' || i || ' about the weather, the road and ' ||
                 CASE i % 1000 WHEN 0 THEN 'needle' ELSE 'hay' END || ' of the day"}]',
               'completed'
        FROM seq)",
                            {orv::db::V(g_messages), orv::db::V(kSession)});
    if (!session || !messages) std::abort();
    auto t = orv::auth::CreateToken(server->Settings().Sys.SecretKey, static_cast<uint64_t>(admin_id), "admin",
                                    std::chrono::hours(1));
    if (!t) std::abort();
    token = *t;
  }

  std::string Request(const std::string& target) const {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  }
};

AppUnderTest& App() {
  static auto* app = new AppUnderTest();  // lives until the process ends
  return *app;
}

// Times `target` and /health alternately on one connection.
void AgainstHealth(benchmark::State& state, const std::string& target) {
  auto& app = App();
  orv::http::test::RawClient client(static_cast<uint16_t>(app.port));
  const std::string health = app.Request("/health");
  const std::string request = app.Request(target);
  auto timed = [&](const std::string& req, double& total_ms) {
    auto start = Clock::now();
    if (!client.Send(req)) return false;
    auto resp = client.ReadResponse();
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return resp && resp->status == 200;
  };
  double route_ms = 0, health_ms = 0;
  for (auto _ : state) {
    if (!timed(health, health_ms) || !timed(request, route_ms)) {
      state.SkipWithError("bad answer");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["route_ms"] = route_ms / n;
  state.counters["health_ms"] = health_ms / n;
  state.counters["ratio_to_health"] = health_ms > 0 ? route_ms / health_ms : 0;
  state.counters["messages"] = static_cast<double>(g_messages);
}

void BM_MessagesPageNewest(benchmark::State& state) {
  AgainstHealth(state, std::string("/api/agent/sessions/") + kSession + "/messages?limit=50");
}
BENCHMARK(BM_MessagesPageNewest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MessagesPageDeep(benchmark::State& state) {
  AgainstHealth(state, std::string("/api/agent/sessions/") + kSession + "/messages?limit=50&offset=" +
                           std::to_string(g_messages / 2));
}
BENCHMARK(BM_MessagesPageDeep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MessagesSearch(benchmark::State& state) {
  AgainstHealth(state, std::string("/api/agent/sessions/") + kSession + "/messages/search?q=needle&limit=50");
}
BENCHMARK(BM_MessagesSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// --messages=N sets the session's size; the other arguments are the benchmark library's.
int main(int argc, char** argv) {
  orv::bench::TakeSizeOptions(argc, argv, {{"messages", &g_messages, 1}});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
