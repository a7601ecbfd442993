#include "modules/agent/memory/core/local_time.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace orv::agent::memory {

namespace {

using namespace std::chrono;

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
};

// A cursor over one fixed layout.
struct Cursor {
  std::string_view s;
  size_t pos = 0;

  bool Done() const { return pos >= s.size(); }
  bool Eat(char c) {
    if (Done() || s[pos] != c) return false;
    ++pos;
    return true;
  }
  bool Digits(int n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
  }
  // ".123456789" after the seconds; absent is fine.
  bool Fraction(int64_t& nanos) {
    if (!Eat('.')) return true;
    int count = 0;
    while (!Done() && s[pos] >= '0' && s[pos] <= '9') {
      if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++count;
      ++pos;
    }
    for (int i = count; i < 9; ++i) nanos *= 10;
    return count > 0;
  }
};

bool ReadDate(Cursor& c, Civil& v) {
  return c.Digits(4, v.year) && c.Eat('-') && c.Digits(2, v.month) && c.Eat('-') && c.Digits(2, v.day);
}

bool ReadClock(Cursor& c, Civil& v, bool with_seconds) {
  if (!c.Digits(2, v.hour) || !c.Eat(':') || !c.Digits(2, v.minute)) return false;
  if (!with_seconds) return true;
  return c.Eat(':') && c.Digits(2, v.second) && c.Fraction(v.nanos);
}

bool Valid(const Civil& v) {
  year_month_day ymd{year(v.year), month(static_cast<unsigned>(v.month)), day(static_cast<unsigned>(v.day))};
  return ymd.ok() && v.hour <= 23 && v.minute <= 59 && v.second <= 59;
}

std::optional<Time> FromLocalCivil(const Civil& v) {
  if (!Valid(v)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = v.year - 1900;
  tm.tm_mon = v.month - 1;
  tm.tm_mday = v.day;
  tm.tm_hour = v.hour;
  tm.tm_min = v.minute;
  tm.tm_sec = v.second;
  tm.tm_isdst = -1;
  std::time_t secs = std::mktime(&tm);
  if (secs == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) return std::nullopt;
  return ToLocal(Time::FromUnix(secs, v.nanos));
}

std::tm LocalTm(const Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

Time ToLocal(const Time& t) {
  Time out = t;
  out.offset_seconds = static_cast<int>(LocalTm(t).tm_gmtoff);
  return out;
}

std::optional<Time> LocalMidnight(int y, int m, int d) { return FromLocalCivil(Civil{y, m, d}); }

Time LocalDayStart(const Time& t) {
  std::tm tm = LocalTm(t);
  return FromLocalCivil(Civil{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday}).value_or(t);
}

Time NextLocalDayStart(const Time& t) {
  std::tm tm = LocalTm(t);
  year_month_day next{sys_days(year_month_day{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                                              day(static_cast<unsigned>(tm.tm_mday))}) +
                      days(1)};
  return FromLocalCivil(Civil{static_cast<int>(next.year()), static_cast<int>(static_cast<unsigned>(next.month())),
                              static_cast<int>(static_cast<unsigned>(next.day()))})
      .value_or(t);
}

int LocalYear(const Time& t) { return LocalTm(t).tm_year + 1900; }

std::optional<Time> ParseLocalDateTimeSeconds(std::string_view text) {
  Cursor c{text};
  Civil v;
  if (!ReadDate(c, v) || !c.Eat(' ') || !ReadClock(c, v, true) || !c.Done()) return std::nullopt;
  return FromLocalCivil(v);
}

std::optional<Time> ParseLocalDateTimeMinutes(std::string_view text) {
  Cursor c{text};
  Civil v;
  if (!ReadDate(c, v) || !c.Eat(' ') || !ReadClock(c, v, false) || !c.Done()) return std::nullopt;
  return FromLocalCivil(v);
}

std::optional<Time> ParseRFC3339(std::string_view text) {
  Cursor c{text};
  Civil v;
  if (!ReadDate(c, v) || !c.Eat('T') || !ReadClock(c, v, true)) return std::nullopt;
  int offset = 0;
  if (!c.Eat('Z')) {
    int sign = c.Eat('+') ? 1 : c.Eat('-') ? -1 : 0;
    int oh = 0, om = 0;
    if (sign == 0 || !c.Digits(2, oh) || !c.Eat(':') || !c.Digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  }
  if (!c.Done() || !Valid(v)) return std::nullopt;
  year_month_day ymd{year(v.year), month(static_cast<unsigned>(v.month)), day(static_cast<unsigned>(v.day))};
  auto wall = sys_days(ymd) + hours(v.hour) + minutes(v.minute) + seconds(v.second);
  Time t;
  t.instant = time_point_cast<nanoseconds>(wall) + nanoseconds(v.nanos) - seconds(offset);
  t.offset_seconds = offset;
  return t;
}

std::optional<Time> ParseLocalDate(std::string_view text) {
  Cursor c{text};
  Civil v;
  if (!ReadDate(c, v) || !c.Done()) return std::nullopt;
  return FromLocalCivil(v);
}

std::string LocalMinuteText(const Time& t) {
  std::tm tm = LocalTm(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

}  // namespace orv::agent::memory
