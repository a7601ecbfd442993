// The session bound to a chat, looked up for an owner holding 10,000 sessions and for one
// holding 100 (every session bound to a chat of its own), on the same database. The look-up
// runs on the index of the bound peer, so the larger owner costs about what the smaller one
// does: the ratio printed at the end has the goal of staying under 2.
//
//   channel_peer_bench [--sessions=N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modules/agent/channelcore/orchestrator.h"
#include "platform/db/db.h"
#include "support/seeded_db.h"
#include "size_options.h"

namespace {

int64_t g_sessions = 10'000;
constexpr int64_t kSmallOwner = 100;
constexpr int64_t kLargeUser = 1001, kSmallUser = 1002, kChannel = 7;

using Clock = std::chrono::steady_clock;

struct Lookups {
  orv::test::SeededDB file;
  orv::db::Database* db = nullptr;

  Lookups() {
    db = &file.Open();
    if (!Seed(kLargeUser, g_sessions) || !Seed(kSmallUser, kSmallOwner)) std::abort();
  }

  bool Seed(int64_t user, int64_t count) {
    using orv::db::V;
    auto done = db->Transaction([&](orv::db::Tx& tx) -> orv::Result<> {
      const std::string now = "2026-01-01 00:00:00+00:00";
      for (int64_t i = 0; i < count; ++i) {
        const std::string id = std::to_string(user) + "-" + std::to_string(i);
        const std::string config = R"({"source":"qq","channel_id":)" + std::to_string(kChannel) +
                                   R"(,"peer_type":"direct","peer_id":"peer-)" + std::to_string(i) +
                                   R"(","permission_mode":"bypassPermissions"})";
        auto ok = tx.Insert(
            "INSERT INTO agent_sessions (created_at, updated_at, session_id, workspace_dir, user_id, session_type, "
            "runtime, name, max_turns, config_json, last_activity) VALUES (?, ?, ?, ?, ?, 'ai', 'zede', 'QQ用户', "
            "2000, ?, ?)",
            {V(now), V(now), V("s-" + id), V("w-" + id), V(user), V(config), V(now)});
        if (!ok) return orv::Fail(ok.error());
      }
      return orv::Ok();
    });
    return done.has_value();
  }

  // One look-up of a chat in the middle of the owner's sessions.
  bool Find(int64_t user, int64_t count) {
    auto found = orv::agent::channelcore::FindBoundSession(*db, user, "qq", kChannel,
                                                           "peer-" + std::to_string(count / 2));
    return found && *found;
  }
};

Lookups& Shared() {
  static Lookups lookups;  // made once, for every benchmark of the run
  return lookups;
}

void BM_BoundSessionLarge(benchmark::State& state) {
  for (auto _ : state)
    if (!Shared().Find(kLargeUser, g_sessions)) state.SkipWithError("not found");
}
void BM_BoundSessionSmall(benchmark::State& state) {
  for (auto _ : state)
    if (!Shared().Find(kSmallUser, kSmallOwner)) state.SkipWithError("not found");
}
BENCHMARK(BM_BoundSessionLarge);
BENCHMARK(BM_BoundSessionSmall);

double MicrosPerLookup(int64_t user, int64_t count) {
  constexpr int kRounds = 2000;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) (void)Shared().Find(user, count);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds;
}

}  // namespace

int main(int argc, char** argv) {
  orv::bench::TakeSizeOptions(argc, argv, {{"sessions", &g_sessions, kSmallOwner}});
  benchmark::Initialize(&argc, argv);
  (void)Shared();  // seeded before any timing
  benchmark::RunSpecifiedBenchmarks();
  const double large = MicrosPerLookup(kLargeUser, g_sessions);
  const double small = MicrosPerLookup(kSmallUser, kSmallOwner);
  std::printf("bound-session lookup: %lld sessions %.1f us, %lld sessions %.1f us, ratio %.2f (goal < 2)\n",
              static_cast<long long>(g_sessions), large, static_cast<long long>(kSmallOwner), small, large / small);
  benchmark::Shutdown();
  return large / small < 2 ? 0 : 1;
}
