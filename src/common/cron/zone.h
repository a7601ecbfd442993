#pragma once
// Time zones as cron schedules need them: the offset from UTC in force at an instant. The
// machine's own zone follows TZ and the system settings the way localtime does (a test that
// changes TZ calls tzset); a named zone ("Asia/Shanghai") takes its rules from ICU.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace orv::cron {

class Zone {
 public:
  // The machine's local zone.
  static Zone Local();
  // A zone of the tz database by its name; kInvalid for a name the database does not know.
  static Result<Zone> Named(std::string_view name);

  // Seconds east of UTC in force at the instant.
  int OffsetAt(std::chrono::sys_seconds instant) const;

  // The earliest instant whose wall-clock time in this zone is `wall` (the local date and
  // time written as if it were UTC). A wall time that the zone skips (the clocks moved
  // forward over it) gives the instant of the change; a repeated one its first occurrence.
  std::chrono::sys_seconds FirstInstant(std::chrono::sys_seconds wall) const;

  // Both instants whose wall-clock time is `wall`: they differ only for a time the clocks
  // repeat when they go back (its first and its second occurrence); a skipped time gives the
  // instant of the change twice.
  struct WallInstants {
    std::chrono::sys_seconds first, last;
  };
  WallInstants Instants(std::chrono::sys_seconds wall) const;

 private:
  class Rules;
  explicit Zone(std::shared_ptr<const Rules> rules) : rules_(std::move(rules)) {}
  std::shared_ptr<const Rules> rules_;  // null: the machine's zone
};

}  // namespace orv::cron
