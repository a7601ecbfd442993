#include "platform/core/time.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <ctime>

namespace orv {

namespace {

using namespace std::chrono;

struct Fields {
  int year;
  unsigned month, day;
  int hour, minute, second;
  int64_t nanos;
};

Fields LocalFields(const Time& t) {
  auto local = t.instant + seconds(t.offset_seconds);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto rest = local - day;  // nanoseconds within the day, never negative
  int64_t ns = rest.count();
  Fields f;
  f.year = static_cast<int>(ymd.year());
  f.month = static_cast<unsigned>(ymd.month());
  f.day = static_cast<unsigned>(ymd.day());
  f.hour = static_cast<int>(ns / 3'600'000'000'000LL);
  f.minute = static_cast<int>(ns / 60'000'000'000LL % 60);
  f.second = static_cast<int>(ns / 1'000'000'000LL % 60);
  f.nanos = ns % 1'000'000'000LL;
  return f;
}

// v (not negative) in at least width decimal digits.
void AppendPadded(std::string& out, int64_t v, int width) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  for (auto n = end - digits; n < width; ++n) out.push_back('0');
  out.append(digits, end);
}

// ".123" for 123 ms; nothing when the fraction is zero.
void AppendFraction(std::string& out, int64_t nanos) {
  if (nanos == 0) return;
  int width = 9;
  while (nanos % 10 == 0) {
    nanos /= 10;
    --width;
  }
  out.push_back('.');
  AppendPadded(out, nanos, width);
}

// "+08:00"; "Z" for offset 0 when z_for_utc. Seconds of an offset are not shown.
void AppendOffset(std::string& out, int offset_seconds, bool z_for_utc) {
  int minutes = offset_seconds / 60;
  if (minutes == 0 && z_for_utc) {
    out.push_back('Z');
    return;
  }
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  AppendPadded(out, minutes / 60, 2);
  out.push_back(':');
  AppendPadded(out, minutes % 60, 2);
}

// Written by hand: times fill long lists, and this runs for every one of them.
std::string Write(const Fields& f, int offset_seconds, char date_sep, bool fraction, bool z_for_utc) {
  std::string out;
  out.reserve(40);
  AppendPadded(out, f.year, 4);  // nanoseconds since 1970 reach back to 1677 at most
  out.push_back('-');
  AppendPadded(out, f.month, 2);
  out.push_back('-');
  AppendPadded(out, f.day, 2);
  out.push_back(date_sep);
  AppendPadded(out, f.hour, 2);
  out.push_back(':');
  AppendPadded(out, f.minute, 2);
  out.push_back(':');
  AppendPadded(out, f.second, 2);
  if (fraction) AppendFraction(out, f.nanos);
  AppendOffset(out, offset_seconds, z_for_utc);
  return out;
}

std::string Format(const Time& t, char date_sep, bool fraction, bool z_for_utc) {
  return Write(LocalFields(t), t.offset_seconds, date_sep, fraction, z_for_utc);
}

// The days since 1970-01-01 of the first day of year 0 and of the last day of year 9999.
constexpr int64_t kFirstTextDay = -719'528;
constexpr int64_t kLastTextDay = 2'932'896;
// Far enough past both ends that nothing added below overflows.
constexpr int64_t kFarSeconds = 1'000'000'000'000;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

bool DayInText(int64_t seconds) {
  int64_t day = FloorDiv(seconds, 86'400);
  return day >= kFirstTextDay && day <= kLastTextDay;
}

}  // namespace

Time Time::Now() {
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  Time t;
  t.instant = time_point_cast<nanoseconds>(now);
  t.offset_seconds = static_cast<int>(tm.tm_gmtoff);
  return t;
}

namespace {

// Whole seconds whose nanosecond count, with a fraction and a zone offset added, stays in range.
constexpr int64_t kMostUnixSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 2 * 86'400;
constexpr int64_t kLeastUnixSeconds = -kMostUnixSeconds;

// Seconds and nanoseconds as one count of nanoseconds; the seconds are in range, the nanoseconds
// any value (carried into the seconds, and held at the span's ends).
nanoseconds NanosSince1970(int64_t secs, int64_t nanos) {
  secs += nanos / 1'000'000'000;
  nanos %= 1'000'000'000;
  secs = std::clamp(secs, kLeastUnixSeconds, kMostUnixSeconds);
  return seconds(secs) + nanoseconds(nanos);
}

}  // namespace

bool Time::UnixInRange(int64_t secs) { return secs >= kLeastUnixSeconds && secs <= kMostUnixSeconds; }

Time Time::FromUnix(int64_t secs, int64_t nanos, int offset_seconds) {
  Time t;
  t.instant = sys_time<nanoseconds>(NanosSince1970(secs, nanos));
  t.offset_seconds = offset_seconds;
  return t;
}

std::optional<Time> Time::FromUnixInRange(int64_t secs, int64_t nanos, int offset_seconds) {
  if (!UnixInRange(secs)) return std::nullopt;
  return FromUnix(secs, nanos, offset_seconds);
}

std::optional<std::string> UnixDBText(int64_t secs, int64_t nanos, int offset_seconds) {
  if (secs < -kFarSeconds || secs > kFarSeconds) return std::nullopt;
  secs += FloorDiv(nanos, 1'000'000'000);
  nanos -= FloorDiv(nanos, 1'000'000'000) * 1'000'000'000;
  const int64_t local = secs + offset_seconds;
  // The instant and its date at the offset both have to be years the text holds.
  if (!DayInText(secs) || !DayInText(local)) return std::nullopt;
  const int64_t day = FloorDiv(local, 86'400);
  const int64_t in_day = local - day * 86'400;
  year_month_day ymd{sys_days(days(day))};
  Fields f;
  f.year = static_cast<int>(ymd.year());
  f.month = static_cast<unsigned>(ymd.month());
  f.day = static_cast<unsigned>(ymd.day());
  f.hour = static_cast<int>(in_day / 3600);
  f.minute = static_cast<int>(in_day / 60 % 60);
  f.second = static_cast<int>(in_day % 60);
  f.nanos = nanos;
  return Write(f, offset_seconds, ' ', true, false);
}

int64_t Time::Unix() const { return floor<seconds>(instant).time_since_epoch().count(); }

int64_t Time::UnixNano() const { return instant.time_since_epoch().count(); }

std::string Time::RFC3339Nano() const { return Format(*this, 'T', true, true); }

std::string Time::RFC3339() const { return Format(*this, 'T', false, true); }

std::string Time::DBText() const { return Format(*this, ' ', true, false); }

bool TimeTextCursor::Eat(char c) {
  if (Peek() != c) return false;
  ++pos;
  return true;
}

bool TimeTextCursor::Digits(int n, int& out) {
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

bool TimeTextCursor::Date(CivilTime& v) {
  return Digits(4, v.year) && Eat('-') && Digits(2, v.month) && Eat('-') && Digits(2, v.day);
}

bool TimeTextCursor::Clock(CivilTime& v, bool with_seconds) {
  if (!Digits(2, v.hour) || !Eat(':') || !Digits(2, v.minute)) return false;
  if (!with_seconds) return true;
  return Eat(':') && Digits(2, v.second) && Fraction(v.nanos);
}

bool TimeTextCursor::Fraction(int64_t& nanos, std::string_view points) {
  if (Done() || points.find(s[pos]) == std::string_view::npos) return true;
  ++pos;
  int count = 0;
  while (!Done() && Peek() >= '0' && Peek() <= '9') {
    if (count < 9) nanos = nanos * 10 + (Peek() - '0');
    ++count;
    ++pos;
  }
  for (int i = count; i < 9; ++i) nanos *= 10;
  return count > 0;
}

bool CivilTime::Valid() const {
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  return ymd.ok() && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

std::optional<Time> CivilTime::InLocalZone() const {
  if (!Valid()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::time_t secs = std::mktime(&tm);
  // -1 is also the last second of 1969, a real time.
  if (secs == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31))
    return std::nullopt;
  return Time::FromUnixInRange(secs, nanos, static_cast<int>(tm.tm_gmtoff));
}

// Accepted: "2006-01-02", then optionally "T", "t" or " " and "15:04", "15:04:05" or
// "15:04:05.999999999", then optionally (after at most one blank) "Z", "z", "-07:00",
// "-0700" or "-07". Without an offset the time is read as UTC.
std::optional<Time> Time::Parse(std::string_view text) {
  TimeTextCursor r{text};
  CivilTime v;
  if (!r.Date(v) || !v.Valid()) return std::nullopt;
  if (r.Peek() == 'T' || r.Peek() == 't' || r.Peek() == ' ') {
    ++r.pos;
    if (!r.Clock(v, false)) return std::nullopt;
    if (r.Eat(':') && (!r.Digits(2, v.second) || !r.Fraction(v.nanos, ".,"))) return std::nullopt;
    if (!v.Valid()) return std::nullopt;
  }

  int offset = 0;
  if (!r.Done()) {
    r.Eat(' ');
    if (r.Eat('Z') || r.Eat('z')) {
      offset = 0;
    } else {
      char sign = r.Peek();
      if (sign != '+' && sign != '-') return std::nullopt;
      ++r.pos;
      int oh = 0, om = 0;
      if (!r.Digits(2, oh)) return std::nullopt;
      if (r.Eat(':')) {
        if (!r.Digits(2, om)) return std::nullopt;
      } else if (!r.Done()) {
        if (!r.Digits(2, om)) return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
    }
    if (!r.Done()) return std::nullopt;
  }

  year_month_day ymd{std::chrono::year(v.year), std::chrono::month(static_cast<unsigned>(v.month)),
                     std::chrono::day(static_cast<unsigned>(v.day))};
  auto local = sys_days(ymd) + hours(v.hour) + minutes(v.minute) + seconds(v.second);
  return FromUnixInRange(local.time_since_epoch().count() - offset, v.nanos, offset);
}

}  // namespace orv
