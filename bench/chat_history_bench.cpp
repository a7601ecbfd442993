// The chat-history tools over one user with many sessions and messages (1,000 sessions and
// 1,000,000 messages unless --sessions=N / --messages=N are given; one session holds a tenth of
// the messages), seeded straight into the database of the assembled server. Each tool is timed
// next to a plain read of the content_json of the rows it looks at, in the same run (goal: at
// most 3x). Counters: milliseconds of each, the ratio to the plain read and how far the
// process's resident memory grew over the run (goal: under 64 MiB; rows are streamed, only the
// page and the counts are kept).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "app/server.h"
#include "bench_app.h"
#include "modules/agent/kit/tools.h"
#include "modules/agent/model/session.h"
#include "platform/db/mapper.h"
#include "size_options.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t g_sessions = 1'000;
int64_t g_messages = 1'000'000;
constexpr const char* kBigSession = "bench-big";

// Resident memory in KiB (VmRSS).
int64_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  return 0;
}

struct AppUnderTest : orv::bench::BenchApp {
  int64_t user_id = 0;
  orv::agent::model::Session big;
  int64_t rss_start = 0;

  AppUnderTest() {
    StartOrAbort();
    Seed();
    rss_start = ResidentKiB();
  }

  // Sessions bench-0 … bench-N (bench-0 named kBigSession holds a tenth of the messages, the
  // rest spread evenly), messages one second apart with a sender on every third assistant
  // message; every 1,000th holds the word the searches look for.
  void Seed() {
    auto& db = *server->Database();
    auto admin = db.Query("SELECT id FROM users WHERE username = 'admin'");
    if (!admin || admin->empty()) std::abort();
    user_id = admin->front().Int("id");
    auto sessions = db.Exec(R"(
      WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i < ? - 1)
      INSERT INTO agent_sessions (created_at, updated_at, session_id, workspace_dir, user_id, session_type,
                                  runtime, name, config_json, runtime_state, role_id, role_name, last_activity)
        SELECT '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00',
               CASE i WHEN 0 THEN ? ELSE 'bench-' || i END, 'bench-' || i, ?, 'ai', 'zede', 'Bench ' || i, '{}',
               '{}', 'role-' || (i % 20), 'Role ' || (i % 20),
               datetime('2026-01-01', '+' || i || ' minutes') || '+00:00'
        FROM seq)",
                            {orv::db::V(g_sessions), orv::db::V(kBigSession), orv::db::V(user_id)});
    const int64_t in_big = g_messages / 10;
    auto messages = db.Exec(R"(
      WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < ?)
      INSERT INTO agent_messages (created_at, updated_at, message_id, session_id, role, content_json, status)
        SELECT datetime('2026-01-01', '+' || i || ' seconds') || '+00:00',
               datetime('2026-01-01', '+' || i || ' seconds') || '+00:00',
               printf('msg-%08d', i),
               CASE WHEN i <= ? THEN ? ELSE 'bench-' || (1 + i % (? - 1)) END,
               CASE i % 2 WHEN 0 THEN 'assistant' ELSE 'user' END,
               CASE WHEN i % 6 = 0 THEN '[{"type":"sender_meta","role_id":"r-' || (i % 50) || '","name":"Speaker ' ||
                                        (i % 50) || '"},' ELSE '[' END ||
               '{"type":"text","text":"message ' || i || ' about the weather, the road and ' ||
               CASE i % 1000 WHEN 0 THEN 'needle' ELSE 'hay' END || ' of the day"}]',
               'completed'
        FROM seq)",
                            {orv::db::V(g_messages), orv::db::V(in_big), orv::db::V(kBigSession),
                             orv::db::V(std::max<int64_t>(g_sessions, 2))});
    if (!sessions || !messages) std::abort();
    auto loaded =
        orv::db::Query(db, orv::agent::model::SessionModel()).Where("session_id = ?", {orv::db::V(kBigSession)}).First();
    if (!loaded) std::abort();
    big = *loaded;
  }
};

AppUnderTest& App() {
  static auto* app = new AppUnderTest();  // lives until the process ends
  return *app;
}

// The plain read the tool is held against: every content_json of the rows, summed up.
double PlainReadMs(const std::string& where, const orv::db::Args& args) {
  auto& db = *App().server->Database();
  size_t bytes = 0;
  const auto start = Clock::now();
  auto n = db.Scan("SELECT content_json FROM agent_messages WHERE " + where, args,
                   [&bytes](const orv::db::Cursor& row) { bytes += row.Text(0).size(); });
  if (!n || bytes == 0) std::abort();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void AgainstPlainRead(benchmark::State& state, const std::string& tool, const orv::Json& args,
                      const std::string& where, const orv::db::Args& where_args) {
  auto& app = App();
  auto& registry = app.server->Context().Service<orv::agent::kit::ToolRegistry>();
  double tool_ms = 0, read_ms = 0;
  for (auto _ : state) {
    read_ms += PlainReadMs(where, where_args);
    const auto start = Clock::now();
    auto r = registry.ExecuteTool(orv::Context::Background(), tool, args, app.big);
    tool_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!r.success) {
      state.SkipWithError(r.content.c_str());
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["tool_ms"] = tool_ms / n;
  state.counters["plain_read_ms"] = read_ms / n;
  state.counters["ratio_to_plain_read"] = read_ms > 0 ? tool_ms / read_ms : 0;
  state.counters["rss_growth_mib"] = static_cast<double>(ResidentKiB() - app.rss_start) / 1024.0;
}

const std::string kOwnersRows = "session_id IN (SELECT session_id FROM agent_sessions WHERE user_id = ?)";

void BM_ChatSearchGlobal(benchmark::State& state) {
  AgainstPlainRead(state, "chat_search", {{"query", "needle"}, {"current_session_only", false}}, kOwnersRows,
                   {orv::db::V(App().user_id)});
}
BENCHMARK(BM_ChatSearchGlobal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ChatSearchInBigSession(benchmark::State& state) {
  AgainstPlainRead(state, "chat_search", {{"query", "needle"}}, "session_id = ?", {orv::db::V(kBigSession)});
}
BENCHMARK(BM_ChatSearchInBigSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PeopleOverviewGlobal(benchmark::State& state) {
  AgainstPlainRead(state, "chat_people_overview", {{"current_session_only", false}}, kOwnersRows,
                   {orv::db::V(App().user_id)});
}
BENCHMARK(BM_PeopleOverviewGlobal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_HistorySearchInBigSession(benchmark::State& state) {
  AgainstPlainRead(state, "history_search", {{"query", "needle"}}, "session_id = ?", {orv::db::V(kBigSession)});
}
BENCHMARK(BM_HistorySearchInBigSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The context of a message in the middle of the big session, against reading just the rows
// of its window: only before + after + 1 rows are read.
void BM_MessageContextInBigSession(benchmark::State& state) {
  const int64_t middle = std::max<int64_t>(1, g_messages / 20);
  char id[32];
  std::snprintf(id, sizeof id, "msg-%08lld", static_cast<long long>(middle));
  AgainstPlainRead(state, "chat_message_context", {{"message_id", id}, {"before", 30}, {"after", 30}},
                   "id BETWEEN ? AND ?", {orv::db::V(middle - 30), orv::db::V(middle + 30)});
}
BENCHMARK(BM_MessageContextInBigSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

// --sessions=N and --messages=N set the size; the other arguments are the benchmark library's.
int main(int argc, char** argv) {
  orv::bench::TakeSizeOptions(argc, argv, {{"messages", &g_messages, 100}, {"sessions", &g_sessions, 2}});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
