// What idle keep-alive connections cost the server: threads and resident memory per
// connection at 100, 1,000 and 10,000 connections held open after one request each.
// The clients live in a child process, so every descriptor and byte measured is the server's.
// Each figure is printed beside the baseline measured in the same run, before the connections.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_app.h"
#include "platform/http/http_fixture.h"
#include "platform/http/server.h"

namespace {

using namespace std::chrono_literals;

constexpr int kCounts[] = {100, 1'000, 10'000};
constexpr long kGoalBytesPerConnection = 8 << 10;

// One connection that made one request and keeps its socket open.
bool OpenIdleConnection(uint16_t port, std::vector<int>& fds) {
  return orv::bench::OpenAndReadUntil(port, orv::http::test::Get("/"), "\r\n\r\nok", fds);
}

// The child: reads a target count, opens connections up to it, answers with one byte.
[[noreturn]] void ClientProcess(int commands, int replies) {
  std::vector<int> fds;
  int target[2];  // count, port
  while (::read(commands, target, sizeof target) == sizeof target && target[0] > 0) {
    char ok = 1;
    while (int(fds.size()) < target[0] && ok)
      ok = OpenIdleConnection(static_cast<uint16_t>(target[1]), fds) ? 1 : 0;
    if (::write(replies, &ok, 1) != 1) break;
  }
  _exit(0);
}

}  // namespace

int main() {
  if (auto raised = orv::http::RaiseOpenFileLimit(); !raised) std::fprintf(stderr, "%s\n", raised.error().message.c_str());
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
  pid_t child = ::fork();  // before any thread of ours exists
  if (child == 0) ClientProcess(to_child[0], from_child[1]);

  orv::http::ServerOptions options;
  options.address = "127.0.0.1:0";
  orv::http::Server server(options, [](orv::http::ResponseWriter& w, orv::http::Request&) { w.Write("ok"); });
  if (!server.Listen()) return 1;
  server.ServeInBackground();
  auto hold = [&](int count) {
    int command[2] = {count, server.Port()};
    char ok = 0;
    return ::write(to_child[1], command, sizeof command) == sizeof command && ::read(from_child[0], &ok, 1) == 1 && ok;
  };

  if (!hold(1)) return 1;  // the server has served once: its I/O threads and a worker exist
  std::this_thread::sleep_for(200ms);
  const int base_threads = orv::bench::ThreadCount();
  const long base_rss = orv::bench::ResidentBytes();
  std::printf("baseline: %d threads, %.1f MiB resident\n", base_threads, base_rss / 1048576.0);
  std::printf("%12s %8s %10s %14s %16s %12s\n", "connections", "threads", "threads/x", "rss delta KiB", "bytes/connection",
              "rss/x");
  bool goals_met = true;
  for (int count : kCounts) {
    if (!hold(count + 1)) {
      std::fprintf(stderr, "could not hold %d connections\n", count);
      return 1;
    }
    std::this_thread::sleep_for(300ms);
    int threads = orv::bench::ThreadCount();
    long rss = orv::bench::ResidentBytes();
    long per_connection = (rss - base_rss) / count;
    std::printf("%12d %8d %9.2fx %14.0f %16ld %11.3fx\n", count, threads, double(threads) / base_threads,
                (rss - base_rss) / 1024.0, per_connection, double(rss) / base_rss);
    goals_met = goals_met && threads - base_threads <= 8 && per_connection < kGoalBytesPerConnection;
  }
  std::printf("goal (no thread and under %ld bytes per idle connection): %s\n", kGoalBytesPerConnection,
              goals_met ? "met" : "MISSED");

  int stop[2] = {0, 0};
  [[maybe_unused]] auto n = ::write(to_child[1], stop, sizeof stop);
  ::waitpid(child, nullptr, 0);  // its sockets close with it
  (void)server.Shutdown(orv::Context::WithTimeout(orv::Context::Background(), 5s));
  return goals_met ? 0 : 2;
}
