/*
 * Checks how Time turns Unix seconds, nanoseconds and a UTC offset into text, and how Parse turns
 * text back into the same instant and offset. Tables of cases feed the format, limit and parse
 * tests. Two ranges meet here: Time counts its instant in 64-bit nanoseconds, while UnixDBText
 * writes text straight from seconds and so reaches years that Time cannot hold. The last test
 * changes TZ for the process, so it has to refresh the C library's zone data after each change.
 */
#include "platform/core/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "support/test_support.h"

namespace orv {
namespace {

// In seconds, the unit of the offset argument; east of UTC is positive, west is negative.
constexpr int kHour = 3600;

TEST(TimeTest, Formats) {
  struct Case {
    Time t;
    std::string rfc_nano, rfc, db;
  };
  // The offset moves the wall clock shown, not the instant: 1700000000 is 22:13:20 in UTC, so +8
  // hours reads 06:13:20 on the next day and -5 hours reads 17:13:20. Trailing zeros of the
  // fraction are dropped, so 10 ns prints as .00000001. Nanoseconds count forward even before
  // 1970: second -1 plus 500000000 ns is 23:59:59.5.
  const Case cases[] = {
      {Time::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01 00:00:00+00:00"},
      {Time::FromUnix(1700000000, 123456000, 8 * kHour), "2023-11-15T06:13:20.123456+08:00",
       "2023-11-15T06:13:20+08:00", "2023-11-15 06:13:20.123456+08:00"},
      {Time::FromUnix(1700000000, 1, -5 * kHour), "2023-11-14T17:13:20.000000001-05:00",
       "2023-11-14T17:13:20-05:00", "2023-11-14 17:13:20.000000001-05:00"},
      {Time::FromUnix(1700000000, 500000000, -(3 * kHour + 1800)), "2023-11-14T18:43:20.5-03:30",
       "2023-11-14T18:43:20-03:30", "2023-11-14 18:43:20.5-03:30"},
      {Time::FromUnix(-1, 500000000), "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z",
       "1969-12-31 23:59:59.5+00:00"},
      {Time::FromUnix(951782400, 0, 0), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z",
       "2000-02-29 00:00:00+00:00"},
      {Time::FromUnix(-2208988800, 10, 0), "1900-01-01T00:00:00.00000001Z", "1900-01-01T00:00:00Z",
       "1900-01-01 00:00:00.00000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.RFC3339Nano(), c.rfc_nano);
    // The fraction is cut, not rounded: 18:43:20.5 stays 18:43:20.
    EXPECT_EQ(c.t.RFC3339(), c.rfc);
    EXPECT_EQ(c.t.DBText(), c.db);
  }
}

TEST(TimeTest, UnixValues) {
  Time t = Time::FromUnix(1700000000, 123456789, 8 * kHour);
  EXPECT_EQ(t.Unix(), 1700000000);
  EXPECT_EQ(t.UnixNano(), 1700000000123456789LL);
  // The instant is half a second before 1970. Seconds round down to -1, where a truncating
  // division would give 0.
  EXPECT_EQ(Time::FromUnix(-1, 500000000).Unix(), -1);
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_FALSE(t.IsZero());
  EXPECT_EQ(t, Time::FromUnix(1700000000, 123456789, 0));  // same instant, other offset
  EXPECT_LT(Time::FromUnix(1), Time::FromUnix(2));
}

// The instant counts nanoseconds since 1970: seconds beyond what it holds never wrap around.
TEST(TimeTest, SecondsOutsideTheSpanAreHeldOrRefused) {
  // INT64_MAX nanoseconds are 9223372036 whole seconds; taking off two days (172800 s) leaves
  // 9223199236. The margin means that adding 999'999'999 ns to the last second cannot overflow.
  constexpr int64_t kMost = INT64_MAX / 1'000'000'000 - 2 * 86'400;  // 2262-04-09
  const Time last = Time::FromUnix(kMost, 999'999'999);
  const Time first = Time::FromUnix(-kMost);
  struct Case {
    int64_t seconds;
    // The rows lie one second or very far past a limit, and each must land on the nearer end. The
    // references point at last and first, which outlive the table.
    const Time& held;
  } cases[] = {{INT64_MAX, last}, {100'000'000'000, last}, {kMost + 1, last}, {INT64_MIN, first}, {-kMost - 1, first}};
  for (const auto& c : cases) {
    // FromUnix clamps, while the two calls after it report that the second does not fit. Only
    // whole seconds are compared, so the nanoseconds of a clamped value are left open here.
    EXPECT_EQ(Time::FromUnix(c.seconds).Unix(), c.held.Unix()) << c.seconds;
    EXPECT_FALSE(Time::UnixInRange(c.seconds)) << c.seconds;
    EXPECT_FALSE(Time::FromUnixInRange(c.seconds)) << c.seconds;
  }
  // The limits themselves still count as inside.
  EXPECT_EQ(Time::FromUnixInRange(kMost)->Unix(), kMost);
  EXPECT_EQ(Time::FromUnixInRange(-kMost)->Unix(), -kMost);
  EXPECT_EQ(last.DBText().substr(0, 10), "2262-04-09");
  EXPECT_EQ(first.DBText().substr(0, 10), "1677-09-23");
  // Texts name the years 0000 to 9999; those outside the span read as no time.
  for (const char* far :
       {"0001-01-01 00:00:00+00:00", "1677-01-01T00:00:00Z", "2262-06-01T00:00:00Z", "9999-12-31T23:59:59Z"})
    EXPECT_FALSE(Time::Parse(far)) << far;
  // Midnight of the last day is accepted because kMost falls later on that day, at 23:47:16.
  EXPECT_TRUE(Time::Parse("2262-04-09T00:00:00Z"));
}

// Seconds written as the stored text without Time: the whole of the years 0 to 9999, and the
// same text as DBText wherever Time holds the instant.
TEST(TimeTest, StoredTextOfSecondsReachesEveryYearTheTextHolds) {
  struct Case {
    int64_t seconds, nanos;
    int offset;
    const char* text;  // nullptr: refused
  };
  // The row for 2400 adds 400 years to 2000-02-29: 400 * 365 days plus 97 leap days, after which
  // the Gregorian calendar repeats. The LL keeps that product, over 12 billion, out of int
  // arithmetic. An offset alone can cause a refusal: 253402300799 is the last second of 9999 in
  // UTC, but one hour east it already reads as the year 10000.
  const Case cases[] = {
      {0, 0, 0, "1970-01-01 00:00:00+00:00"},
      {1700000000, 123456000, 8 * kHour, "2023-11-15 06:13:20.123456+08:00"},
      {-1, 500000000, 0, "1969-12-31 23:59:59.5+00:00"},
      {100'000'000'000, 0, 0, "5138-11-16 09:46:40+00:00"},
      {100'000'000'000, 0, 8 * kHour, "5138-11-16 17:46:40+08:00"},
      {100'000'000, 1'000'000, 0, "1973-03-03 09:46:40.001+00:00"},
      {253402300799, 999'999'999, 0, "9999-12-31 23:59:59.999999999+00:00"},
      {-62167219200, 0, 0, "0000-01-01 00:00:00+00:00"},
      {-62135596800, 0, 0, "0001-01-01 00:00:00+00:00"},
      {951782400 + 86400 * 365LL * 400 + 86400 * 97, 0, 0, "2400-02-29 00:00:00+00:00"},
      // A year the text cannot write, at the instant or at the offset shown.
      {253402300800, 0, 0, nullptr},
      {253402300799, 0, kHour, nullptr},
      {-62167219201, 0, 0, nullptr},
      {-62167219200, 0, -kHour, nullptr},
      {INT64_MAX, 999'999'999, 0, nullptr},
      {INT64_MIN, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto text = UnixDBText(c.seconds, c.nanos, c.offset);
    if (!c.text) {
      EXPECT_FALSE(text) << c.seconds << ": " << *text;
      // A refused row has no text to compare, and its null pointer must not reach the comparison
      // below.
      continue;
    }
    ASSERT_TRUE(text) << c.seconds;
    EXPECT_EQ(*text, c.text);
    // Rows that Time cannot hold, such as those in the year 5138, skip this comparison.
    if (auto t = Time::FromUnixInRange(c.seconds, c.nanos, c.offset)) {
      EXPECT_EQ(t->DBText(), *text) << c.seconds;
    }
  }
}

TEST(TimeTest, ParseAcceptedForms) {
  struct Case {
    std::string text;
    int64_t unix_nano;
    int offset;
  };
  const int64_t base = 1700000000LL * 1000000000LL;  // 2023-11-14T22:13:20Z
  // Text without an offset is read as UTC, and missing parts of the time count as zero: "22:13" is
  // base minus 20 s, and the bare date is base minus 80000 s (22 h 13 min 20 s). A tenth digit of
  // the fraction is dropped, so .1234567891 gives 123456789 ns.
  const Case cases[] = {
      {"2023-11-15 06:13:20.123456+08:00", base + 123456000, 8 * kHour},
      {"2023-11-15 06:13:20+08:00", base, 8 * kHour},
      {"2023-11-15T06:13:20+08:00", base, 8 * kHour},
      {"2023-11-15T06:13:20.5+08:00", base + 500000000, 8 * kHour},
      {"2023-11-14T22:13:20Z", base, 0},
      {"2023-11-14t22:13:20z", base, 0},
      {"2023-11-14T22:13:20.000000001Z", base + 1, 0},
      {"2023-11-14 22:13:20", base, 0},
      {"2023-11-14T22:13:20", base, 0},
      {"2023-11-14 22:13:20.25", base + 250000000, 0},
      {"2023-11-14 17:13:20-05:00", base, -5 * kHour},
      {"2023-11-14 17:13:20 -0500", base, -5 * kHour},
      {"2023-11-14 18:43:20-03:30", base, -(3 * kHour + 1800)},
      {"2023-11-15 06:13:20+08", base, 8 * kHour},
      {"2023-11-14 22:13", base - 20LL * 1000000000LL, 0},
      {"2023-11-14", base - (22LL * 3600 + 13 * 60 + 20) * 1000000000LL, 0},
      {"2023-11-14 22:13:20.1234567891Z", base + 123456789, 0},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->UnixNano(), c.unix_nano) << c.text;
    // Needs its own check, because the same UnixNano fits any offset.
    EXPECT_EQ(t->offset_seconds, c.offset) << c.text;
  }
}

TEST(TimeTest, ParseRejects) {
  // Near misses of the accepted forms: "+8" fails where "+08" passes, a decimal point needs a
  // digit after it, and 2023-02-30 has plausible fields but is no day of the calendar.
  for (std::string bad : {"", "now", "2023-13-01", "2023-02-30", "2023-11-14 25:00:00",
                          "2023-11-14 22:61:00", "2023-11-14 22:13:20.", "2023-11-14 22:13:20+8",
                          "2023-11-14 22:13:20 trailing", "23-11-14", "2023/11/14",
                          "2023-11-14 22:13:20+08:00x"}) {
    EXPECT_FALSE(Time::Parse(bad).has_value()) << bad;
  }
}

TEST(TimeTest, RoundTrips) {
  for (const Time& t : {Time::FromUnix(1700000000, 123456789, 8 * kHour), Time::FromUnix(0),
                        Time::FromUnix(1234567890, 100, -7 * kHour)}) {
    // RFC3339 is left out because it drops the fraction, which the UnixNano check needs.
    for (const std::string& text : {t.RFC3339Nano(), t.DBText()}) {
      auto back = Time::Parse(text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(back->UnixNano(), t.UnixNano()) << text;
      EXPECT_EQ(back->offset_seconds, t.offset_seconds) << text;
    }
  }
}

TEST(TimeTest, NowUsesMachineOffset) {
  {
    test::ScopedEnv tz("TZ", "UTC-8");  // POSIX form: eight hours east
    // A new TZ value does not reach the C library's zone data by itself; tzset reads the variable
    // again before Now needs the offset.
    tzset();
    Time now = Time::Now();
    EXPECT_EQ(now.offset_seconds, 8 * kHour);
    EXPECT_TRUE(now.RFC3339Nano().find("+08:00") != std::string::npos) << now.RFC3339Nano();
    // The two clock reads happen at slightly different moments, hence the slack of two seconds.
    EXPECT_NEAR(static_cast<double>(now.Unix()), static_cast<double>(std::time(nullptr)), 2);
  }
  {
    test::ScopedEnv tz("TZ", "UTC0");
    tzset();
    EXPECT_EQ(Time::Now().offset_seconds, 0);
    EXPECT_EQ(Time::Now().RFC3339Nano().back(), 'Z');
  }
  // Runs after both ScopedEnv objects are gone, so later tests do not keep the zone data of
  // "UTC0".
  tzset();
}

}  // namespace
}  // namespace orv
