#pragma once
// Wall-clock instants with the zone offset they are shown in. The database keeps them as
// "2006-01-02 15:04:05.999999999-07:00"; JSON writes RFC 3339 with trimmed fractions.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> instant{};
  int offset_seconds = 0;  // east of UTC

  static Time Now();  // local time with the machine's current offset
  static Time FromUnix(int64_t seconds, int64_t nanos = 0, int offset_seconds = 0);

  bool IsZero() const { return instant.time_since_epoch().count() == 0; }
  int64_t Unix() const;
  int64_t UnixNano() const;

  std::string RFC3339Nano() const;  // 2006-01-02T15:04:05.999999999Z07:00, fraction trimmed
  std::string RFC3339() const;      // whole seconds
  std::string DBText() const;       // 2006-01-02 15:04:05.999999999-07:00, fraction trimmed

  // Reads the database form, RFC 3339 and a few common variants; empty on failure.
  static std::optional<Time> Parse(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) { return a.instant == b.instant; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.instant <=> b.instant; }
};

}  // namespace orv
