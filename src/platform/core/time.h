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
  // The instant counts nanoseconds since 1970, which spans 1677-09-23 to 2262-04-09: seconds
  // outside that span are held at its nearest end.
  static Time FromUnix(int64_t seconds, int64_t nanos = 0, int offset_seconds = 0);
  // The same, but empty for seconds outside the span.
  static std::optional<Time> FromUnixInRange(int64_t seconds, int64_t nanos = 0, int offset_seconds = 0);
  // Whether FromUnix keeps these seconds (with any fraction) as they are.
  static bool UnixInRange(int64_t seconds);

  bool IsZero() const { return instant.time_since_epoch().count() == 0; }
  int64_t Unix() const;
  int64_t UnixNano() const;

  std::string RFC3339Nano() const;  // 2006-01-02T15:04:05.999999999Z07:00, fraction trimmed
  std::string RFC3339() const;      // whole seconds
  std::string DBText() const;       // 2006-01-02 15:04:05.999999999-07:00, fraction trimmed

  // Reads the database form, RFC 3339 and a few common variants; empty on failure and for times
  // outside the span above.
  static std::optional<Time> Parse(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) { return a.instant == b.instant; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.instant <=> b.instant; }
};

// The database text (as Time::DBText writes it) of seconds since 1970 with a fraction, shown at
// an offset, for any instant of the years 0 to 9999: the date is reckoned from the count of days,
// never through Time's nanoseconds, so it reaches past 2262. Empty outside those years, which
// the text's four year digits (and SQLite's date functions) do not reach.
std::optional<std::string> UnixDBText(int64_t seconds, int64_t nanos, int offset_seconds);

// Calendar and wall-clock fields as a text writes them, before any zone applies.
struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;

  // A day of the calendar, hours 0-23, minutes and seconds 0-59.
  bool Valid() const;
  // The instant these fields name in the machine's local zone, with that zone's offset then;
  // empty when they are not valid.
  std::optional<Time> InLocalZone() const;
};

// A cursor over a time written in a fixed layout.
struct TimeTextCursor {
  std::string_view s;
  size_t pos = 0;

  bool Done() const { return pos >= s.size(); }
  char Peek() const { return Done() ? '\0' : s[pos]; }
  bool Eat(char c);
  // Exactly n decimal digits.
  bool Digits(int n, int& out);
  // "YYYY-MM-DD".
  bool Date(CivilTime& v);
  // "HH:MM", or with_seconds "HH:MM:SS" and a fraction when one follows.
  bool Clock(CivilTime& v, bool with_seconds);
  // A fraction of a second after one of points, when one follows (up to nine digits kept);
  // false for a point without digits.
  bool Fraction(int64_t& nanos, std::string_view points = ".");
};

}  // namespace orv
