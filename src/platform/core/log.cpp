#include "platform/core/log.h"

#include <cstdio>
#include <mutex>

namespace orv::log {

namespace {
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

}  // namespace orv::log
