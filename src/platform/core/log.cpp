/*
 * Writes whole lines to the console streams under one process-wide mutex, after charging them to
 * the calling thread's innermost Budget. Budgets form a per-thread stack through current and
 * outer_, so each must end on the thread that made it, in reverse order of creation.
 */
#include "platform/core/log.h"
#include "platform/core/log_budget.h"
#include "platform/core/log_debug.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace orv::log {

namespace {

thread_local Budget* current = nullptr;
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

void WriteCounted(std::FILE* f, std::string_view line) {
  // The extra byte stands for the newline, so even an empty line costs something.
  if (current && !current->Take(line.size() + 1)) return;
  WriteLine(f, line);
}

}  // namespace

void Out(std::string_view line) { WriteCounted(stdout, line); }
void Err(std::string_view line) { WriteCounted(stderr, line); }

Budget::Budget(size_t bytes, std::string what) : left_(bytes), what_(std::move(what)), outer_(current) {
  current = this;
}

Budget::~Budget() {
  // Restored before the summary is written, so that the summary counts against the outer budget
  // and not this spent one.
  current = outer_;
  if (dropped_lines_ == 0) return;
  Err("[log] " + std::to_string(dropped_lines_) + (dropped_lines_ == 1 ? " line (" : " lines (") +
      std::to_string(dropped_bytes_) + " bytes) of " + what_ + " not written: over its log budget");
}

bool Budget::Take(size_t line_bytes) {
  if (line_bytes <= left_) {
    left_ -= line_bytes;
    return true;
  }
  // Once one line is dropped, all later ones are too: with 10 bytes left, a 20-byte line is
  // refused and so is a 5-byte line after it, which keeps the log free of gaps.
  left_ = 0;
  ++dropped_lines_;
  dropped_bytes_ += line_bytes;
  return false;
}

void SetDebug(bool on) { g_debug = on; }
bool DebugOn() { return g_debug.load(std::memory_order_relaxed); }
void Debug(std::string_view line) {
  if (DebugOn()) WriteCounted(stdout, line);
}

}  // namespace orv::log
