#pragma once
// What one piece of work may write to the log (log.h).
#include <cstddef>
#include <string>

namespace orv::log {

// What one request may write to the log.
inline constexpr size_t kRequestBudgetBytes = 1 << 20;

// While a Budget is alive, the lines its thread writes count against it; once they reach its
// bytes, further lines are dropped, and when it ends one line to standard error says how many
// were dropped and what wrote them. Budgets nest; a line counts against the innermost.
class Budget {
 public:
  Budget(size_t bytes, std::string what);
  ~Budget();
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // False when the line does not fit what is left, and counts it as dropped.
  bool Take(size_t line_bytes);

 private:
  size_t left_;
  std::string what_;
  size_t dropped_lines_ = 0;
  size_t dropped_bytes_ = 0;
  Budget* outer_;
};

}  // namespace orv::log
