// The assembled server over a temporary data folder, on keep-alive connections from several
// client threads: GET /health through every middleware, and the users list as an
// administrator (a page of 20 users with their roles, out of 1,000), whose rate at 64
// connections should be no lower than at 8.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench_app.h"
#include "app/server.h"
#include "common/auth/auth.h"
#include "keep_alive.h"
#include "support/test_support.h"

namespace {

struct AppUnderTest : orv::bench::BenchApp {

  AppUnderTest() {
    StartOrAbort();
  }

  // "GET /api/users" as the administrator, after seeding the users it lists.
  std::string UsersListRequest() {
    auto& db = *server->Database();
    auto seeded = db.Exec(R"(
      WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 1000)
      INSERT INTO users (created_at, updated_at, username, email, phone, real_name, password_hash, is_active)
        SELECT '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', printf('user%06d', i),
               printf('user%06d@example.com', i), printf('139%08d', i), printf('user %d', i), '-', 1
        FROM seq)");
    auto admin = db.Query("SELECT id FROM users WHERE username = 'admin'");
    if (!seeded || !admin || admin->empty()) std::abort();
    auto token = orv::auth::CreateToken(server->Settings().Sys.SecretKey,
                                        static_cast<uint64_t>(admin->front().Int("id")), "admin", std::chrono::hours(1));
    if (!token) std::abort();
    return "GET /api/users?page=1&page_size=20 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + *token + "\r\n\r\n";
  }
};

AppUnderTest& App() {
  static auto* app = new AppUnderTest();  // lives until the process ends
  return *app;
}

void BM_KeepAliveHealth(benchmark::State& state) {
  const int port = App().port;
  orv::bench::RunKeepAliveRequests(state, static_cast<uint16_t>(port),
                                   "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
}
BENCHMARK(BM_KeepAliveHealth)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_UsersList(benchmark::State& state) {
  static const std::string request = App().UsersListRequest();
  orv::bench::RunKeepAliveRequests(state, static_cast<uint16_t>(App().port), request);
}
BENCHMARK(BM_UsersList)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
