// The fence of a file operation and one listing of the caller's knowledge through it, with
// nothing stored and again with 10,000 sessions and 10,000 roles of two users stored: the fence
// reads no record to be built and looks one up only when a path leads into the folder of
// workspaces or of roles' knowledge, so the larger store costs about what the empty one does.
// The ratio printed at the end has the goal of staying under 3.
//
//   private_places_bench [--records=N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_app.h"
#include "config/paths.h"
#include "modules/agent/workspace/private_places.h"
#include "platform/core/confined.h"
#include "platform/db/db.h"
#include "size_options.h"

namespace {

int64_t g_records = 10'000;
constexpr int64_t kUser = 1;  // the administrator the server seeds

using Clock = std::chrono::steady_clock;

orv::bench::BenchApp& App() {
  static auto* app = [] {
    auto* made = new orv::bench::BenchApp();  // lives until the process ends
    made->StartOrAbort();
    return made;
  }();
  return *app;
}

// The fence as a knowledge request builds it, and the caller's knowledge root listed through it.
bool ListKnowledge() {
  const auto& ctx = App().server->Context();
  const std::string root = orv::paths::StaticDir() + "/agent/knowledge/users/" + std::to_string(kUser);
  auto folder = orv::confined::Folder::OpenRoot(root, orv::agent::workspace::PrivatePlaces(ctx, kUser),
                                                orv::confined::kCreateRoot);
  return folder && folder->List();
}

bool Seed(int64_t n) {
  auto& db = *App().server->Database();
  using orv::db::V;
  auto sessions = db.Exec(R"(
      WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < ?)
      INSERT INTO agent_sessions (created_at, updated_at, session_id, workspace_dir, user_id, session_type, runtime,
                                  name, config_json, runtime_state, last_activity)
        SELECT '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', printf('bench-session-%d', i),
               printf('bench-%d', i), 1 + i % 2, 'ai', 'zede', 's', '{}', '{}', '2026-01-01 00:00:00+00:00'
        FROM seq)",
                          {V(n)});
  auto roles = db.Exec(R"(
      WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < ?)
      INSERT INTO agent_roles (created_at, updated_at, role_id, name, prompt, enabled_skills_json, is_system,
                               is_preset, is_public, is_shared, is_active, created_by)
        SELECT '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', printf('bench-%d', i), 'r', 'p', '[]', 0, 0,
               i % 3 = 0, 0, 1, 1 + i % 2
        FROM seq)",
                       {V(n)});
  return sessions && roles;
}

double MicrosPerListing() {
  constexpr int kRounds = 500;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i)
    if (!ListKnowledge()) std::abort();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds;
}

void BM_KnowledgeListing(benchmark::State& state) {
  for (auto _ : state)
    if (!ListKnowledge()) state.SkipWithError("not listed");
}
BENCHMARK(BM_KnowledgeListing);

}  // namespace

int main(int argc, char** argv) {
  orv::bench::TakeSizeOptions(argc, argv, {{"records", &g_records, 100}});
  benchmark::Initialize(&argc, argv);
  const double empty = MicrosPerListing();
  if (!Seed(g_records)) std::abort();
  benchmark::RunSpecifiedBenchmarks();
  const double stored = MicrosPerListing();
  std::printf("knowledge listing: nothing stored %.1f us, %lld sessions and roles %.1f us, ratio %.2f (goal < 3)\n",
              empty, static_cast<long long>(g_records), stored, stored / empty);
  benchmark::Shutdown();
  return stored / empty < 3 ? 0 : 1;
}
