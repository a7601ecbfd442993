/*
 * Converts between instants and the local calendar of the machine. Texts are read through a
 * TimeTextCursor into a CivilTime and must be used up to their end. The local forms are then
 * resolved by InLocalZone, while RFC 3339 text is computed from the offset it carries. The other
 * direction starts from LocalTm.
 */
#include "modules/agent/memory/core/local_time.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace orv::agent::memory {

namespace {

using namespace std::chrono;

std::tm LocalTm(const Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

Time ToLocal(const Time& t) {
  Time out = t;
  // The instant stays as it is; the offset is the one in force at that moment, so summer and
  // winter dates can get different ones.
  out.offset_seconds = static_cast<int>(LocalTm(t).tm_gmtoff);
  return out;
}

std::optional<Time> LocalMidnight(int y, int m, int d) { return CivilTime{y, m, d}.InLocalZone(); }

Time LocalDayStart(const Time& t) {
  std::tm tm = LocalTm(t);
  // Where InLocalZone gives nothing, t itself comes back, and the result is then not a midnight.
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday}.InLocalZone().value_or(t);
}

Time NextLocalDayStart(const Time& t) {
  std::tm tm = LocalTm(t);
  // The day is added on the calendar, not as 24 hours, so days of 23 or 25 hours and month ends
  // come out right: 2025-01-31 gives 2025-02-01.
  year_month_day next{sys_days(year_month_day{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                                              day(static_cast<unsigned>(tm.tm_mday))}) +
                      days(1)};
  return CivilTime{static_cast<int>(next.year()), static_cast<int>(static_cast<unsigned>(next.month())),
                   static_cast<int>(static_cast<unsigned>(next.day()))}
      .InLocalZone()
      .value_or(t);
}

int LocalYear(const Time& t) { return LocalTm(t).tm_year + 1900; }

std::optional<Time> ParseLocalDateTimeSeconds(std::string_view text) {
  TimeTextCursor c{text};
  CivilTime v;
  if (!c.Date(v) || !c.Eat(' ') || !c.Clock(v, true) || !c.Done()) return std::nullopt;
  return v.InLocalZone();
}

std::optional<Time> ParseLocalDateTimeMinutes(std::string_view text) {
  TimeTextCursor c{text};
  CivilTime v;
  if (!c.Date(v) || !c.Eat(' ') || !c.Clock(v, false) || !c.Done()) return std::nullopt;
  return v.InLocalZone();
}

std::optional<Time> ParseRFC3339(std::string_view text) {
  TimeTextCursor c{text};
  CivilTime v;
  if (!c.Date(v) || !c.Eat('T') || !c.Clock(v, true)) return std::nullopt;
  int offset = 0;
  if (!c.Eat('Z')) {
    int sign = c.Eat('+') ? 1 : c.Eat('-') ? -1 : 0;
    int oh = 0, om = 0;
    if (sign == 0 || !c.Digits(2, oh) || !c.Eat(':') || !c.Digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    // "+08:00" gives 28800 and "-05:30" gives -19800.
    offset = sign * (oh * 3600 + om * 60);
  }
  // Validity is checked before the arithmetic below, which would roll February 30 over into March.
  if (!c.Done() || !v.Valid()) return std::nullopt;
  year_month_day ymd{year(v.year), month(static_cast<unsigned>(v.month)), day(static_cast<unsigned>(v.day))};
  auto wall = sys_days(ymd) + hours(v.hour) + minutes(v.minute) + seconds(v.second);
  Time t;
  // Taking the offset off the wall time gives UTC: 09:30 at +08:00 is 01:30Z.
  t.instant = time_point_cast<nanoseconds>(wall) + nanoseconds(v.nanos) - seconds(offset);
  t.offset_seconds = offset;
  return t;
}

std::optional<Time> ParseLocalDate(std::string_view text) {
  TimeTextCursor c{text};
  CivilTime v;
  if (!c.Date(v) || !c.Done()) return std::nullopt;
  return v.InLocalZone();
}

std::string LocalMinuteText(const Time& t) {
  std::tm tm = LocalTm(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

}  // namespace orv::agent::memory
