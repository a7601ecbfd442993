#pragma once
// Five-field cron schedules: minute, hour, day of month, month, day of week.
//
// Each field is "*" or a comma list of values, ranges "a-b" and steps ("*/n", "a-b/n", and
// "a/n" for a to the end of the field). Months take JAN..DEC and week days SUN..SAT in any
// letter case; week day 7 is Sunday like 0. When both day fields are restricted, a day that
// matches either one counts; a day field written with a leading "*" leaves the choice to the
// other. A leading "TZ=<zone>" or "CRON_TZ=<zone>" reads the schedule in that zone of the tz
// database; without it the schedule is read in the machine's local zone. Seconds fields and
// "@" shortcuts are refused, and so is a schedule that can never fire (30 February).
//
// The next time is the first whole minute strictly after the given instant whose wall-clock
// time the schedule names: a minute that the clocks repeat when they go back fires at each of
// its two occurrences, and a minute that they skip when they go forward fires at the moment of
// the change.
#include <bitset>
#include <string>
#include <string_view>

#include "common/cron/zone.h"
#include "platform/core/result.h"
#include "platform/core/time.h"

namespace orv::cron {

// The longest expression read, white space around it aside. Written schedules are a few dozen
// characters: a zone prefix of at most about 40 and five short fields; 120 is also the width of
// the column that stores a task's expression. A field lists at most as many items as it has
// values (60 minutes, 24 hours, ...).
inline constexpr size_t kMaxExpressionBytes = 120;

class Schedule {
 public:
  // Reads a trimmed or untrimmed expression; errors are kInvalid with a text for the user.
  static Result<Schedule> Parse(std::string_view expression);

  // The first whole minute strictly after `after` that the schedule names, carrying the
  // machine's local offset at that instant; kNotFound when none comes within ten years or the
  // next one lies past the end of what a Time holds (April 2262), the error saying which.
  Result<Time> Next(const Time& after) const;

 private:
  Schedule() : zone_(Zone::Local()) {}
  bool DayMatches(int day_of_month, int day_of_week) const;

  Zone zone_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;      // 1..31
  std::bitset<13> months_;    // 1..12
  std::bitset<7> weekdays_;   // 0 = Sunday
  bool days_starred_ = false;
  bool weekdays_starred_ = false;
};

// Parse and Next in one step.
Result<Time> NextTime(std::string_view expression, const Time& after);

}  // namespace orv::cron
