/*
 * Writes one log entry for a statement that failed or ran too long, and nothing for the others.
 * The caller takes the start time before running the statement, and LogStatement measures up to
 * its own call. The threshold is one atomic shared by all threads, so it can change while
 * statements run.
 */
#include "platform/db/statement_log.h"

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <source_location>
#include <string>

#include "platform/core/log.h"

namespace orv::db {

namespace {
std::atomic<int64_t> g_slow_ms{200};

// The folder the sources were compiled from, as the compiler names files: this file's own name
// without its place in the tree.
std::string_view SourceRoot() {
  // Worked out once: a file name of /b/src/platform/db/statement_log.cpp gives the root /b/. With
  // any other ending the root is empty and SourcePath returns names whole.
  static const std::string_view root = [] {
    std::string_view self = std::source_location::current().file_name();
    constexpr std::string_view kSelf = "src/platform/db/statement_log.cpp";
    return self.ends_with(kSelf) ? self.substr(0, self.size() - kSelf.size()) : std::string_view();
  }();
  return root;
}
}  // namespace

std::string_view SourcePath(std::string_view file) {
  std::string_view root = SourceRoot();
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  return file;
}

void SetSlowThreshold(std::chrono::milliseconds threshold) { g_slow_ms = threshold.count(); }
std::chrono::milliseconds SlowThreshold() { return std::chrono::milliseconds(g_slow_ms.load()); }

void LogStatement(Loc loc, std::string_view error, StatementClock::time_point start, int64_t rows,
                  std::string_view sql) {
  auto elapsed = StatementClock::now() - start;
  const bool slow = elapsed >= SlowThreshold();
  if (error.empty() && !slow) return;
  // An error wins over slowness: a failed statement that was also slow shows just its error text.
  std::string note = error.empty() ? fmt::format("SLOW SQL >= {}ms", SlowThreshold().count()) : std::string(error);

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  log::Out(fmt::format("{} {}:{} {}\n[{:.3f}ms] [rows:{}] {}", stamp, SourcePath(loc.file_name()), loc.line(), note, ms, rows, sql));
}

}  // namespace orv::db
