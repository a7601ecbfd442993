// The session list of one user holding many sessions and messages (10,000 and 1,000,000 by
// default), seeded straight into the database: GET /api/agent/sessions on a kept-open
// connection, against the baseline of reading the same session rows with one plain SELECT on
// the same database. Goal: the list under 30 ms. A second figure is the list right after one of
// the sessions changed, which the server cannot answer from its last answer.
//
//   session_list_bench [--sessions=N] [--messages=M] [benchmark flags]
//
// Small sizes keep a CI run short; --sessions=0 skips the benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_app.h"
#include "app/server.h"
#include "common/auth/auth.h"
#include "keep_alive.h"
#include "platform/core/time.h"
#include "platform/db/db.h"
#include "support/test_support.h"
#include "size_options.h"

namespace {

int64_t g_sessions = 10'000;
int64_t g_messages = 1'000'000;

using Clock = std::chrono::steady_clock;

struct ListUnderTest : orv::bench::BenchApp {
  int64_t user_id = 0;
  std::string request;
  double seed_seconds = 0;

  ListUnderTest() {
    StartOrAbort();
    auto admin = Db().Query("SELECT id FROM users WHERE username = 'admin'");
    if (!admin || admin->empty()) std::abort();
    user_id = admin->front().Int("id");
    const auto start = Clock::now();
    if (!Seed()) std::abort();
    seed_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    auto token = orv::auth::CreateToken(server->Settings().Sys.SecretKey, static_cast<uint64_t>(user_id), "admin",
                                        std::chrono::hours(1));
    if (!token) std::abort();
    request = "GET /api/agent/sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nAuthorization: Bearer " + *token + "\r\n\r\n";
  }

  orv::db::Database& Db() { return *server->Database(); }

  // One transaction of prepared inserts (the same statement text each time, so the connection
  // reuses one prepared statement): the sessions, then the messages spread evenly over them.
  bool Seed() {
    using orv::db::V;
    auto done = Db().Transaction([&](orv::db::Tx& tx) -> orv::Result<> {
      const std::string now = "2026-01-01 00:00:00+00:00";
      for (int64_t i = 0; i < g_sessions; ++i) {
        char activity[40];
        std::snprintf(activity, sizeof activity, "2026-01-%02lld %02lld:%02lld:00+00:00",
                      static_cast<long long>(1 + i % 28), static_cast<long long>(i / 60 % 24),
                      static_cast<long long>(i % 60));
        auto ok = tx.Insert(
            "INSERT INTO agent_sessions (created_at, updated_at, session_id, workspace_dir, user_id, session_type, "
            "runtime, name, max_turns, config_json, last_activity, is_pinned) VALUES (?, ?, ?, ?, ?, 'ai', 'zede', ?, "
            "2000, ?, ?, ?)",
            {V(now), V(now), V("bench-session-" + std::to_string(i)), V("w" + std::to_string(i)), V(user_id),
             V("会话 " + std::to_string(i)), V(R"({"permission_mode":"bypassPermissions","model_name":"m1"})"),
             V(std::string(activity)), V(i % 100 == 0)});
        if (!ok) return orv::Fail(ok.error());
      }
      for (int64_t k = 0; g_sessions > 0 && k < g_messages; ++k) {
        const int64_t s = k % g_sessions;
        const std::string text = k % 2 ? "**回答** 第 " + std::to_string(k) + " 条, 见 [文档](http://x/y)"
                                        : "问题 " + std::to_string(k);
        auto ok = tx.Insert(
            "INSERT INTO agent_messages (created_at, updated_at, message_id, session_id, role, content_json, status) "
            "VALUES (?, ?, ?, ?, ?, ?, 'completed')",
            {V(now), V(now), V("bench-message-" + std::to_string(k)), V("bench-session-" + std::to_string(s)),
             V(k % 2 ? "assistant" : "user"), V(R"([{"type":"text","text":")" + text + R"("}])")});
        if (!ok) return orv::Fail(ok.error());
      }
      return {};
    });
    if (!done) return false;
    // A database in use does not carry one transaction's whole write-ahead log.
    return static_cast<bool>(Db().Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
};

ListUnderTest& Under() {
  static auto* under = new ListUnderTest();  // lives until the process ends
  return *under;
}

double g_baseline_ms = 0;

// The baseline: the user's session rows read with one plain SELECT, no previews, no JSON.
void BM_BaselineSessionRows(benchmark::State& state) {
  auto& u = Under();
  const auto start = Clock::now();
  for (auto _ : state) {
    auto rows = u.Db().Query("SELECT * FROM agent_sessions WHERE user_id = ? ORDER BY last_activity DESC",
                             {orv::db::V(u.user_id)});
    if (!rows || static_cast<int64_t>(rows->size()) != g_sessions) {
      state.SkipWithError("baseline read failed");
      break;
    }
    benchmark::DoNotOptimize(rows->data());
  }
  g_baseline_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
                  static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["ms"] = g_baseline_ms;
  state.counters["seed_s"] = u.seed_seconds;
}

void BM_SessionList(benchmark::State& state) {
  auto& u = Under();
  const auto start = Clock::now();
  orv::bench::RunKeepAliveRequests(state, static_cast<uint16_t>(u.port), u.request);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
                    static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["ms"] = ms;
  state.counters["goal_ms"] = 30;
  if (g_baseline_ms > 0) state.counters["x_baseline"] = ms / g_baseline_ms;
  state.counters["sessions"] = static_cast<double>(g_sessions);
  state.counters["messages"] = static_cast<double>(g_messages);
}

// The list after one session changed, as the front end asks for it after every event: the
// writes (one session's unread count and last activity each time, which moves it to the top)
// are left out of the time.
void BM_SessionListAfterChange(benchmark::State& state) {
  auto& u = Under();
  orv::http::test::RawClient client(static_cast<uint16_t>(u.port));
  double total_ms = 0;
  int64_t changed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool wrote = static_cast<bool>(u.Db().Exec(
        "UPDATE agent_sessions SET unread_count = unread_count + 1, last_activity = ? WHERE session_id = ?",
        {orv::db::V(orv::Time::Now().DBText()), orv::db::V("bench-session-" + std::to_string(changed++ % g_sessions))}));
    state.ResumeTiming();
    if (!wrote) {
      state.SkipWithError("write failed");
      break;
    }
    const auto start = Clock::now();
    if (!orv::bench::RequestOnce(state, client, u.request)) break;
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  const double ms = total_ms / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["ms"] = ms;
  if (g_baseline_ms > 0) state.counters["x_baseline"] = ms / g_baseline_ms;
}

// Takes --sessions=N and --messages=M off the command line before the benchmark library reads it.
}  // namespace

int main(int argc, char** argv) {
  orv::bench::TakeSizeOptions(argc, argv, {{"sessions", &g_sessions}, {"messages", &g_messages}});
  if (g_sessions <= 0) return 0;
  benchmark::RegisterBenchmark("BM_BaselineSessionRows", BM_BaselineSessionRows)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_SessionList", BM_SessionList)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_SessionListAfterChange", BM_SessionListAfterChange)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
