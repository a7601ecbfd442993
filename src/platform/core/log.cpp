#include "platform/core/log.h"
#include "platform/core/log_debug.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace orv::log {

namespace {
std::atomic<bool> g_debug{false};

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
void WriteLine(std::FILE* f, std::string_view line) {
  std::lock_guard lock(Mu());
  std::fwrite(line.data(), 1, line.size(), f);
  if (line.empty() || line.back() != '\n') std::fputc('\n', f);
  std::fflush(f);
}
}  // namespace

void Out(std::string_view line) { WriteLine(stdout, line); }
void Err(std::string_view line) { WriteLine(stderr, line); }

void SetDebug(bool on) { g_debug = on; }
bool DebugOn() { return g_debug.load(std::memory_order_relaxed); }
void Debug(std::string_view line) {
  if (DebugOn()) WriteLine(stdout, line);
}

}  // namespace orv::log
