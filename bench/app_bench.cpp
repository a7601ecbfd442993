// The server as a desktop runs it, first as a program of its own: the time from exec to the
// first answered /health over an existing data folder (goal: 60 ms) and over a fresh one (goal:
// 300 ms), each beside a plain Beast server started the same way in the same run, and the
// memory it holds after a second of idleness (goal: 24 MB resident). Then the assembled server
// in this process, on keep-alive connections from several client threads: GET /health through
// every middleware, and the users list as an administrator (a page of 20 users with their
// roles, out of 1,000), whose rate at 64 connections should be no lower than at 8.
//   --starts=N   starts measured over the existing data folder (10)
// ORV_BENCH_SERVER=<path> measures the start and idle memory of another build's orvane-server.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench_app.h"
#include "app/server.h"
#include "common/auth/auth.h"
#include "keep_alive.h"
#include "process_start.h"
#include "size_options.h"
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

// A data folder of the server's, with the settings every benchmark server has.
struct DataFolder {
  orv::test::TempDir dir;
  int port = orv::test::FreePort();

  DataFolder() {
    dir.Write("TobrinAI/static/conf/default.ini",
              "[sys]\nport = " + std::to_string(port) +
                  "\nlocal_agent_warmup = off\nlan_mdns = off\nlan_peer_host = 127.0.0.1\n");
  }
  orv::process::Options Server() const {
    const char* other = std::getenv("ORV_BENCH_SERVER");
    return {.program = other && *other ? other : ORV_SERVER_PROGRAM,
            .env = {"LOCALAPPDATA=" + dir.path(), "XDG_CACHE_HOME=" + dir.Join("cache")}};
  }
};

std::optional<double> TimedStart(const orv::process::Options& options, int port) {
  auto started = orv::bench::StartAndAwaitHealth(options, port);
  if (!started) return std::nullopt;
  orv::bench::Stop(*started);
  return started->ms;
}

// The start and idle figures, or false when a program did not start.
bool ReportStartAndIdle(int64_t starts) {
  using orv::bench::Median;
  const int plain_port = orv::test::FreePort();
  const orv::process::Options plain{.program = ORV_PLAIN_SERVER_PROGRAM, .args = {std::to_string(plain_port)}};
  std::vector<double> fresh, existing, baseline;
  // Alternated with the plain server's starts, so that a busy machine slows both alike.
  for (int i = 0; i < 3; ++i) {
    DataFolder folder;
    auto ms = TimedStart(folder.Server(), folder.port);
    auto base = TimedStart(plain, plain_port);
    if (!ms || !base) return false;
    fresh.push_back(*ms);
    baseline.push_back(*base);
  }
  DataFolder folder;
  if (!TimedStart(folder.Server(), folder.port)) return false;  // makes the database
  for (int64_t i = 0; i < starts; ++i) {
    auto ms = TimedStart(folder.Server(), folder.port);
    auto base = TimedStart(plain, plain_port);
    if (!ms || !base) return false;
    existing.push_back(*ms);
    baseline.push_back(*base);
  }
  const double base = Median(baseline);
  std::printf("start, exec to the first answered /health (plain Beast server: %.1f ms, median of %zu)\n", base,
              baseline.size());
  std::printf("  existing database  %7.1f ms  %5.1fx the plain server  (median of %zu; goal 60 ms)\n",
              Median(existing), Median(existing) / base, existing.size());
  std::printf("  first start        %7.1f ms  %5.1fx the plain server  (median of %zu; goal 300 ms)\n",
              Median(fresh), Median(fresh) / base, fresh.size());

  auto server = orv::bench::StartAndAwaitHealth(folder.Server(), folder.port);
  auto reference = orv::bench::StartAndAwaitHealth(plain, plain_port);
  if (!server || !reference) return false;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int pid = server->process->Pid(), plain_pid = reference->process->Pid();
  auto mb = [](int of, const char* field) { return orv::bench::StatusField(of, field) / 1024.0; };
  std::printf("idle 1 s after start  %5.1f MB resident, %ld threads  (plain server: %.1f MB, %ld threads; goal 24 MB)\n",
              mb(pid, "VmRSS"), orv::bench::StatusField(pid, "Threads"), mb(plain_pid, "VmRSS"),
              orv::bench::StatusField(plain_pid, "Threads"));
  // The pages of the program's and the libraries' files are the page cache's, shared with every
  // other process that maps them; the rest is the server's own.
  std::printf("  of which its own memory %.1f MB, mapped program and library files %.1f MB\n", mb(pid, "RssAnon"),
              mb(pid, "RssFile"));
  std::fflush(stdout);
  orv::bench::Stop(*server);
  orv::bench::Stop(*reference);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t starts = 10;
  orv::bench::TakeSizeOptions(argc, argv, {{"starts", &starts, 1}});
  if (!ReportStartAndIdle(starts)) {
    std::fprintf(stderr, "app_bench: a server did not start\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
