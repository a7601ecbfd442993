#include <re2/re2.h>

// Patterns with and without their options; calls of RE2 functions are no constructions.
void Patterns(const std::string& user) {
  static const RE2 quiet("a+", RE2::Quiet);
  static const re2::RE2 loud(R"((?i)a, b)");
  RE2 braced{"x"};
  const RE2 built("(?i)" + RE2::QuoteMeta(user) + "\\s*=");
  RE2 options_made(user, options);
  bool found = RE2::PartialMatch(user, quiet);
  (void)RE2("y", RE2::Quiet);
}
