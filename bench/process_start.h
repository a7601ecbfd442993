#pragma once
// A program started as a desktop starts it: the time from exec to its first answered GET
// /health, and what it holds once it has sat idle.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_app.h"
#include "platform/process/process.h"

namespace orv::bench {

struct Started {
  std::unique_ptr<process::Process> process;
  double ms = 0;  // exec to the first answered /health
};

// Starts the program and polls /health on the port until it answers 200; nothing when the
// program cannot start or has not answered within 30 s.
inline std::optional<Started> StartAndAwaitHealth(const process::Options& options, int port) {
  using Clock = std::chrono::steady_clock;
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  const auto begin = Clock::now();
  auto started = process::Process::Start(options);
  if (!started) return std::nullopt;
  std::vector<int> fds;
  while (!OpenAndReadUntil(static_cast<uint16_t>(port), request, "{\"status\":\"ok\"}", fds)) {
    if (Clock::now() - begin > std::chrono::seconds(30)) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  for (int fd : fds) ::close(fd);
  return Started{std::move(*started), ms};
}

// Asks the program to stop (SIGTERM) and waits for it.
inline void Stop(Started& s) {
  ::kill(s.process->Pid(), SIGTERM);
  s.process->Wait();
}

// A field of /proc/<pid>/status in its own unit ("VmRSS" in KiB, "Threads"), -1 when absent.
inline long StatusField(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace orv::bench
