// One tick of the scheduled-task dispatcher over its database: the due tasks read (at most 20),
// each claimed and handed back, as a tick whose slots are all taken does. Measured over 20 due
// tasks alone (the baseline), then over the same 20 among 10,000 pending tasks (by default),
// the others due later, in the offsets of both halves of the year. Goal: the large table costs
// at most 2x the baseline (counter x_baseline), which holds while the due query reads its index
// rather than the table. The runs themselves (the runtime's work) are left out.
//
//   task_tick_bench [--tasks=N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modules/agent/model/session.h"
#include "modules/agent/task/core/service.h"
#include "platform/db/mapper.h"
#include "support/seeded_db.h"
#include "size_options.h"

namespace {

int64_t g_tasks = 10'000;
constexpr int kDue = 20;

using Clock = std::chrono::steady_clock;

struct Tick {
  orv::test::SeededDB seeded;
  orv::db::DB db;
  std::unique_ptr<orv::agent::task::Service> tasks;
  orv::Time at = *orv::Time::Parse("2026-06-01T12:00:00+02:00");
  std::vector<std::pair<int64_t, orv::Time>> due;  // id and due time, for the hand-back

  // kDue tasks due before `at`, and `pending - kDue` due after it.
  explicit Tick(int64_t pending) {
    auto opened = seeded.TryOpen();
    if (!opened) std::abort();
    db = *opened;
    tasks = std::make_unique<orv::agent::task::Service>(db);
    if (!Seed(pending)) std::abort();
  }

  bool Seed(int64_t pending) {
    using orv::db::V;
    auto done = db->Transaction([&](orv::db::Tx& tx) -> orv::Result<> {
      auto session = tx.Insert(
          "INSERT INTO agent_sessions (created_at, updated_at, session_id, workspace_dir, user_id, name, config_json) "
          "VALUES ('2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', 's', 'w', 1, 's', '{}')");
      if (!session) return orv::Fail(session.error());
      for (int64_t i = 0; i < pending; ++i) {
        const bool is_due = i % (std::max<int64_t>(pending / kDue, 1)) == 0 && due.size() < kDue;
        // Due ones a few minutes before the tick; the rest spread over the following months,
        // in winter (+01:00) and summer (+02:00) offsets.
        const int64_t seconds = is_due ? -60 * (1 + static_cast<int64_t>(due.size())) : 3600 * (1 + i % 4000);
        orv::Time t = at;
        t.instant += std::chrono::seconds(seconds);
        t.offset_seconds = i % 2 ? 3600 : 7200;
        auto id = tx.Insert(
            "INSERT INTO agent_scheduled_tasks (created_at, updated_at, session_id, trigger_message, trigger_type, "
            "scheduled_time, next_run_time, status, run_count) VALUES (?, ?, 's', 'go', 'date', ?, ?, 'pending', 0)",
            {V(at.DBText()), V(at.DBText()), V(t.DBText()), V(t.DBText())});
        if (!id) return orv::Fail(id.error());
        if (is_due) due.emplace_back(*id, t);
      }
      return {};
    });
    return done && due.size() == kDue;
  }

  // One tick; false when it did not see the 20 due tasks.
  bool Run() {
    auto selected = tasks->Due(at, kDue);
    if (!selected || selected->size() != kDue) return false;
    for (const auto& task : *selected)
      if (auto claimed = tasks->Claim(task.id, at); !claimed || !*claimed) return false;
    for (const auto& [id, t] : due)
      if (auto back = tasks->HandBack(id, t); !back || !*back) return false;
    return true;
  }
};

double g_baseline_ms = 0;

double MeasureTicks(benchmark::State& state, Tick& tick) {
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!tick.Run()) {
      state.SkipWithError("tick failed");
      break;
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
         static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_TickOverDueTasksAlone(benchmark::State& state) {
  static auto* tick = new Tick(kDue);  // lives until the process ends
  g_baseline_ms = MeasureTicks(state, *tick);
  state.counters["ms"] = g_baseline_ms;
}

void BM_TickAmongPendingTasks(benchmark::State& state) {
  static auto* tick = new Tick(g_tasks);
  const double ms = MeasureTicks(state, *tick);
  state.counters["ms"] = ms;
  state.counters["tasks"] = static_cast<double>(g_tasks);
  state.counters["goal_x"] = 2;
  if (g_baseline_ms > 0) state.counters["x_baseline"] = ms / g_baseline_ms;
}

}  // namespace

int main(int argc, char** argv) {
  orv::bench::TakeSizeOptions(argc, argv, {{"tasks", &g_tasks, kDue}});
  benchmark::RegisterBenchmark("BM_TickOverDueTasksAlone", BM_TickOverDueTasksAlone)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_TickAmongPendingTasks", BM_TickAmongPendingTasks)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
