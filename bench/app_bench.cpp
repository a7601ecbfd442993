// The assembled server: GET /health through every middleware on keep-alive connections from
// several client threads, over a temporary data folder.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "app/server.h"
#include "keep_alive.h"
#include "support/test_support.h"

namespace {

struct AppUnderTest {
  orv::test::TempDir dir;
  int port = orv::test::FreePort();
  std::unique_ptr<orv::app::Server> server;

  AppUnderTest() {
    setenv("LOCALAPPDATA", dir.path().c_str(), 1);
    dir.Write("TobrinAI/static/conf/default.ini", "[sys]\nport = " + std::to_string(port) + "\n");
    auto built = orv::app::NewServer("127.0.0.1", 0, true);
    if (!built || !(*built)->Start()) std::abort();
    server = std::move(*built);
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

}  // namespace

BENCHMARK_MAIN();
