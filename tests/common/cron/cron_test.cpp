/*
 * Checks that a cron expression is either refused with the right error or gives the right next
 * firing, across zones and clock changes. One table drives NextTime, which takes the text and a
 * time in a single call; the other tests parse once with Schedule::Parse, and the two clock-change
 * tests feed each result of Next back in to walk a whole night. The time zone is process-wide
 * state: a test that depends on it sets TZ and calls tzset before it parses or computes anything.
 */
#include "common/cron/cron.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/test_support.h"

namespace orv::cron {
namespace {

struct Case {
  const char* what;
  const char* machine_zone;  // TZ of the process while the case runs
  const char* expression;
  // Left empty when the expression itself is refused, since the starting time then plays no part.
  const char* after;         // RFC 3339
  // The offset is the machine's even when the expression names another zone: 09:00 in New York in
  // December is 14:00 UTC, so with the machine in Shanghai the text reads 22:00+08:00.
  const char* want;          // RFC 3339 in the machine's offset, or empty when an error is due
  // An error case has to fill this in, because searching a message for an empty text succeeds
  // whatever the message says.
  const char* error = "";    // part of the error text
};

const Case kCases[] = {
    {"weekdays from a Friday morning", "Asia/Shanghai", "0 9 * * 1-5", "2026-12-18T10:00:00+08:00",
     "2026-12-21T09:00:00+08:00"},
    {"strictly after a matching minute", "Asia/Shanghai", "0 9 * * *", "2026-12-15T09:00:00+08:00",
     "2026-12-16T09:00:00+08:00"},
    {"seconds inside the minute do not count", "Asia/Shanghai", "* * * * *", "2026-12-15T09:00:59.9+08:00",
     "2026-12-15T09:01:00+08:00"},
    {"names in any case, month and week-day ranges", "Asia/Shanghai", "15 10 * jan-MAR Sun",
     "2026-12-15T00:00:00+08:00", "2027-01-03T10:15:00+08:00"},
    {"week day 7 is Sunday", "Asia/Shanghai", "0 0 * * 7", "2026-12-15T00:00:00+08:00",
     "2026-12-20T00:00:00+08:00"},
    {"star step", "Asia/Shanghai", "*/15 * * * *", "2026-12-15T10:07:30+08:00", "2026-12-15T10:15:00+08:00"},
    {"step from a start to the end", "Asia/Shanghai", "5/20 * * * *", "2026-12-15T10:45:00+08:00",
     "2026-12-15T11:05:00+08:00"},
    {"stepped range", "Asia/Shanghai", "0 8-18/5 * * *", "2026-12-15T13:00:00+08:00",
     "2026-12-15T18:00:00+08:00"},
    {"list", "Asia/Shanghai", "0 7,19 * * *", "2026-12-15T08:00:00+08:00", "2026-12-15T19:00:00+08:00"},
    {"both day fields restricted: either day counts", "Asia/Shanghai", "0 0 16 * 5", "2026-12-15T00:00:00+08:00",
     "2026-12-16T00:00:00+08:00"},
    {"a starred day field leaves the day to the other", "Asia/Shanghai", "0 0 */2 * 5",
     "2026-12-15T00:00:00+08:00", "2026-12-25T00:00:00+08:00"},
    {"29 February waits for a leap year", "Asia/Shanghai", "0 0 29 2 *", "2026-12-15T00:00:00+08:00",
     "2028-02-29T00:00:00+08:00"},
    {"a day the month lacks is not dead under the OR rule", "Asia/Shanghai", "0 0 30 2 1",
     "2026-12-15T00:00:00+08:00", "2027-02-01T00:00:00+08:00"},
    {"TZ= reads the schedule in that zone", "Asia/Shanghai", "TZ=America/New_York 0 9 * * *",
     "2026-12-15T00:00:00+08:00", "2026-12-15T22:00:00+08:00"},
    {"CRON_TZ= in summer time", "UTC", "CRON_TZ=Europe/Berlin 0 12 * * *", "2026-07-01T00:00:00Z",
     "2026-07-01T10:00:00Z"},
    {"a skipped wall time fires at the change", "America/New_York", "30 2 * * *", "2026-03-08T00:00:00-05:00",
     "2026-03-08T03:00:00-04:00"},
    {"an hourly schedule fires at the change", "America/New_York", "0 * * * *", "2026-03-08T01:30:00-05:00",
     "2026-03-08T03:00:00-04:00"},
    {"a repeated wall time fires at its second occurrence too", "America/New_York", "30 1 * * *",
     "2026-11-01T01:31:00-04:00", "2026-11-01T01:30:00-05:00"},
    {"the repeated hour's first minute is the next one", "America/New_York", "0 * * * *",
     "2026-11-01T01:00:00-04:00", "2026-11-01T01:00:00-05:00"},
    {"after the second occurrence the walk goes on", "America/New_York", "30 1 * * *",
     "2026-11-01T01:30:00-05:00", "2026-11-02T01:30:00-05:00"},
    {"a zone prefix over a change of the machine's zone", "Asia/Shanghai", "TZ=Europe/Berlin 30 2 * * *",
     "2026-03-29T00:00:00Z", "2026-03-29T09:00:00+08:00"},

    {"a next time past what a time holds says so", "UTC", "0 0 1 1 *", "2262-03-01T00:00:00Z", "",
     "下次触发时间 2263-01-01 00:00 UTC 超出可表示的时间范围"},
    {"30 February is dead", "UTC", "0 0 30 2 *", "", "", "永远不会触发"},
    {"31st of the short months is dead", "UTC", "0 0 31 4,6,9,11 *", "", "", "永远不会触发"},
    {"six fields", "UTC", "0 0 9 * * 1-5", "", "", "需要 5 个字段"},
    {"empty", "UTC", "   ", "", "", "需要 5 个字段"},
    {"shortcut", "UTC", "@daily", "", "", "@"},
    {"value out of range", "UTC", "61 * * * *", "", "", "超出范围"},
    {"week day 8", "UTC", "0 0 * * 8", "", "", "超出范围"},
    {"reversed range", "UTC", "0 0 * * FRI-MON", "", "", "起点大于终点"},
    {"zero step", "UTC", "*/0 * * * *", "", "", "步长"},
    {"unknown name", "UTC", "0 0 * FOO *", "", "", "无法识别"},
    {"empty list item", "UTC", "1,,2 * * * *", "", "", "空项"},
    {"unknown zone", "UTC", "TZ=Mars/Olympus 0 9 * * *", "", "", "未知时区"},
};

TEST(CronTest, NextTimes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    test::ScopedEnv zone("TZ", c.machine_zone);
    // Changing TZ alone may leave the C library on the zone it read before; tzset makes it take
    // the new one.
    tzset();
    // A non-empty time is dereferenced unchecked, so it must be valid RFC 3339.
    const Time after = std::string_view(c.after).empty() ? Time::Now() : *Time::Parse(c.after);
    auto next = NextTime(c.expression, after);
    if (std::string_view(c.want).empty()) {
      // The streamed text is evaluated only when the assertion fails, that is when next does hold
      // a time.
      ASSERT_FALSE(next.has_value()) << next->RFC3339();
      // The two kinds of failure are told apart by the starting time: without one the expression
      // is at fault (kInvalid), with one it is valid but has no next time to give (kNotFound).
      EXPECT_TRUE(next.error().Is(std::string_view(c.after).empty() ? ErrorCode::kInvalid : ErrorCode::kNotFound));
      EXPECT_NE(next.error().message.find(c.error), std::string::npos) << next.error().message;
      continue;
    }
    ASSERT_TRUE(next.has_value()) << next.error().message;
    // Compared in the form that shows fractions, so that a leftover from a start such as
    // 09:00:59.9 would not pass unnoticed.
    EXPECT_EQ(next->RFC3339Nano(), c.want);
  }
  // The last case's ScopedEnv has ended with the loop, so this reads TZ as it stands after it.
  tzset();
}

// What a schedule may hold is bounded before its fields are read: the length of the whole, and
// in each field no more items than the field has values.
TEST(CronTest, LengthAndListsAreBounded) {
  // Repeats one value, as list(3, 7) gives "7,7,7": the limit counts items written, not distinct
  // values.
  auto list = [](int count, int value) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(value);
    return out;
  };
  // The texts at the cap are sized by their parts: "1" is 1 byte and " 9 * * *" is 8, so cap - 9
  // spaces between them make exactly the cap and cap - 8 make one more. The list of 100000 items
  // breaks both limits, and the length error it expects shows that the length is checked first.
  struct Limit {
    std::string what, expression, error;  // error empty: accepted
  } limits[] = {
      {"every hour listed once", "0 " + list(24, 7) + " * * *", ""},
      {"an hour field of 25 items", "0 " + list(25, 7) + " * * *", "项数超过其取值个数 24"},
      {"a month field of 13 items", "0 0 1 " + list(13, 3) + " *", "项数超过其取值个数 12"},
      {"a week-day field of 9 items", "0 0 * * " + list(9, 1), "项数超过其取值个数 8"},
      {"white space around is not counted", std::string(300, ' ') + "0 9 * * *" + std::string(300, '\t'), ""},
      {"at the cap", "1" + std::string(kMaxExpressionBytes - 9, ' ') + " 9 * * *", ""},
      {"one past the cap", "1" + std::string(kMaxExpressionBytes - 8, ' ') + " 9 * * *", "长度超过 120"},
      {"a long list of a long text", list(100000, 0) + " * * * *", "长度超过 120"},
  };
  for (const auto& c : limits) {
    auto parsed = Schedule::Parse(c.expression);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << c.what << ": " << parsed.error().message;
      continue;
    }
    ASSERT_FALSE(parsed.has_value()) << c.what;
    EXPECT_TRUE(parsed.error().Is(ErrorCode::kInvalid)) << c.what;
    EXPECT_NE(parsed.error().message.find(c.error), std::string::npos) << c.what << ": " << parsed.error().message;
  }
}

// A dispatcher moves a schedule on from each firing: the firings of a day across the spring
// change follow one another without repeats or gaps.
TEST(CronTest, SuccessiveFiringsAcrossSpringChange) {
  test::ScopedEnv zone("TZ", "Europe/Berlin");
  tzset();
  // On an ordinary day this matches six times, from 01:00 to 03:30 every half hour.
  auto schedule = Schedule::Parse("*/30 1-3 * * *");
  ASSERT_TRUE(schedule.has_value()) << schedule.error().message;
  Time at = *Time::Parse("2026-03-29T00:00:00+01:00");
  std::vector<std::string> firings;
  for (int i = 0; i < 5; ++i) {
    auto next = schedule->Next(at);
    ASSERT_TRUE(next.has_value()) << next.error().message;
    firings.push_back(next->RFC3339());
    // Next looks strictly after the time it is given, so passing the firing itself moves on
    // without repeating it.
    at = *next;
  }
  // 02:00 and 02:30 do not exist that night: both fall on the change at 03:00, which fires once.
  EXPECT_EQ(firings, (std::vector<std::string>{"2026-03-29T01:00:00+01:00", "2026-03-29T01:30:00+01:00",
                                               "2026-03-29T03:00:00+02:00", "2026-03-29T03:30:00+02:00",
                                               "2026-03-30T01:00:00+02:00"}));
  tzset();
}

// When the clocks go back, the repeated hour's matching minutes fire in both of its
// occurrences, one after the other, and nothing in between is skipped.
TEST(CronTest, SuccessiveFiringsAcrossAutumnChange) {
  // The first night starts at 02:40+02:00, the last match of the hour's first pass. The firing due
  // next, 02:00+01:00, reads earlier on the clock but comes 20 minutes later, so an order by wall
  // time would lose it.
  struct Night {
    const char* zone;
    const char* expression;
    const char* from;
    // Its length also sets how many steps are walked, and its last entry shows the walk leaving
    // the repeated hour.
    std::vector<std::string> firings;
  } nights[] = {
      {"Europe/Berlin", "*/20 * * * *", "2027-10-31T02:40:00+02:00",
       {"2027-10-31T02:00:00+01:00", "2027-10-31T02:20:00+01:00", "2027-10-31T02:40:00+01:00",
        "2027-10-31T03:00:00+01:00"}},
      {"Europe/Berlin", "*/20 2 * * *", "2027-10-31T01:50:00+02:00",
       {"2027-10-31T02:00:00+02:00", "2027-10-31T02:20:00+02:00", "2027-10-31T02:40:00+02:00",
        "2027-10-31T02:00:00+01:00", "2027-10-31T02:20:00+01:00", "2027-10-31T02:40:00+01:00",
        "2027-11-01T02:00:00+01:00"}},
      {"America/New_York", "0 * * * *", "2027-11-07T00:30:00-04:00",
       {"2027-11-07T01:00:00-04:00", "2027-11-07T01:00:00-05:00", "2027-11-07T02:00:00-05:00"}},
  };
  for (const Night& night : nights) {
    SCOPED_TRACE(std::string(night.zone) + " " + night.expression);
    test::ScopedEnv zone("TZ", night.zone);
    tzset();
    // The machine's zone, and the same zone named by a prefix (read through the tz database).
    for (bool prefixed : {false, true}) {
      // The prefix names the machine's own zone, so both forms must give the same firings with the
      // same offsets, and one expected list serves both.
      const std::string expression =
          prefixed ? "TZ=" + std::string(night.zone) + " " + night.expression : std::string(night.expression);
      auto schedule = Schedule::Parse(expression);
      ASSERT_TRUE(schedule.has_value()) << schedule.error().message;
      Time at = *Time::Parse(night.from);
      std::vector<std::string> firings;
      for (size_t i = 0; i < night.firings.size(); ++i) {
        auto next = schedule->Next(at);
        ASSERT_TRUE(next.has_value()) << next.error().message;
        firings.push_back(next->RFC3339());
        at = *next;
      }
      EXPECT_EQ(firings, night.firings) << expression;
    }
  }
  // Again outside the loop, once the last night's ScopedEnv has ended.
  tzset();
}

}  // namespace
}  // namespace orv::cron
