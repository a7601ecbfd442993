#pragma once
// What the benchmarks share: the assembled server over a temporary data folder on a free
// port, and a socket that stays open once it has read the start of an answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/server.h"
#include "platform/core/memory.h"
#include "support/test_support.h"

namespace orv::bench {

struct BenchApp {
  test::TempDir dir;
  int port = test::FreePort();
  std::unique_ptr<app::Server> server;

  // Starts the server; extra_sys holds further lines of the settings' [sys] section. The
  // detection of installed agents stays off: a benchmark never starts agent programs.
  bool Start(const std::string& extra_sys = "") {
    mem::ShapeAllocatorForServer();  // as the server's own main does
    setenv("LOCALAPPDATA", dir.path().c_str(), 1);
    setenv("XDG_CACHE_HOME", dir.Join("cache").c_str(), 1);
    dir.Write("TobrinAI/static/conf/default.ini",
              "[sys]\nport = " + std::to_string(port) +
                  "\nlocal_agent_warmup = off\nlan_mdns = off\nlan_peer_host = 127.0.0.1\n" + extra_sys);
    auto built = app::NewServer("127.0.0.1", 0, true);
    if (!built || !(*built)->Start()) return false;
    server = std::move(*built);
    return true;
  }
  // Start, or end the benchmark process: nothing can be measured without the server.
  void StartOrAbort(const std::string& extra_sys = "") {
    if (!Start(extra_sys)) std::abort();
  }
};

// Connects, sends the request and reads until marker has arrived; the open socket goes into
// fds. False when any step failed.
inline bool OpenAndReadUntil(uint16_t port, const std::string& request, std::string_view marker,
                             std::vector<int>& fds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    ::close(fd);
    return false;
  }
  std::string got;
  char buf[1024];
  while (got.find(marker) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    got.append(buf, size_t(n));
  }
  fds.push_back(fd);
  return true;
}

// Threads of this process.
inline int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Resident memory of this process.
inline long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace orv::bench
