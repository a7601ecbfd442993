#include "common/cron/cron.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cstdint>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/core/strings.h"

namespace orv::cron {

namespace {

using namespace std::chrono;

struct FieldRule {
  std::string_view label;  // as the user reads it in an error
  int min;
  int max;
  const std::array<std::string_view, 13>* names;  // names[i] is value i; empty slots have none
};

constexpr std::array<std::string_view, 13> kMonthNames = {"",    "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 13> kWeekdayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

const FieldRule kMinute{"分钟", 0, 59, nullptr};
const FieldRule kHour{"小时", 0, 23, nullptr};
const FieldRule kDayOfMonth{"日期", 1, 31, nullptr};
const FieldRule kMonth{"月份", 1, 12, &kMonthNames};
const FieldRule kDayOfWeek{"星期", 0, 7, &kWeekdayNames};

Error Invalid(std::string message) { return Error{0, std::move(message), ErrorCode::kInvalid}; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// A decimal number or, where the field has them, a name.
Result<int> Value(const FieldRule& rule, std::string_view text) {
  if (!text.empty() && text.size() <= 4 &&
      text.find_first_not_of("0123456789") == std::string_view::npos) {
    int v = 0;
    for (char c : text) v = v * 10 + (c - '0');
    if (v < rule.min || v > rule.max)
      return Fail(Invalid(fmt::format("{}字段的值 {} 超出范围 {}-{}", rule.label, v, rule.min, rule.max)));
    return v;
  }
  if (rule.names != nullptr) {
    for (size_t i = 0; i < rule.names->size(); ++i) {
      const std::string_view name = (*rule.names)[i];
      if (!name.empty() && str::EqualFold(name, text)) return static_cast<int>(i);
    }
  }
  return Fail(Invalid(fmt::format("{}字段无法识别：{}", rule.label, text)));
}

// A field's values as bits: bit v stands for the value v.
using ValueBits = uint64_t;

// One item of a field's list: "*", "a", "a-b", each optionally followed by "/step".
Result<> ApplyItem(const FieldRule& rule, std::string_view item, ValueBits& values) {
  std::string_view base = item;
  int step = 1;
  const bool stepped = item.find('/') != std::string_view::npos;
  if (stepped) {
    const size_t slash = item.find('/');
    base = item.substr(0, slash);
    const std::string_view step_text = item.substr(slash + 1);
    auto parsed = step_text.find_first_not_of("0123456789") == std::string_view::npos && !step_text.empty() &&
                          step_text.size() <= 4
                      ? std::optional<int>(std::stoi(std::string(step_text)))
                      : std::nullopt;
    if (!parsed || *parsed == 0)
      return Fail(Invalid(fmt::format("{}字段的步长无效：{}", rule.label, item)));
    step = *parsed;
  }
  int lo = rule.min;
  int hi = rule.max;
  if (base != "*") {
    const size_t dash = base.find('-');
    auto first = Value(rule, base.substr(0, dash));
    if (!first) return Fail(first.error());
    lo = *first;
    if (dash != std::string_view::npos) {
      auto last = Value(rule, base.substr(dash + 1));
      if (!last) return Fail(last.error());
      hi = *last;
      if (lo > hi) return Fail(Invalid(fmt::format("{}字段的范围 {} 起点大于终点", rule.label, base)));
    } else if (!stepped) {
      hi = lo;
    }
  }
  for (int v = lo; v <= hi; v += step) values |= ValueBits{1} << v;
  return Ok();
}

// A list longer than the field has values only repeats them.
Result<ValueBits> Field(const FieldRule& rule, std::string_view text) {
  const auto items = static_cast<size_t>(std::count(text.begin(), text.end(), ',')) + 1;
  if (items > static_cast<size_t>(rule.max - rule.min + 1))
    return Fail(Invalid(fmt::format("{}字段的项数超过其取值个数 {}", rule.label, rule.max - rule.min + 1)));
  ValueBits values = 0;
  for (size_t start = 0; start <= text.size();) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    if (item.empty()) return Fail(Invalid(fmt::format("{}字段含有空项：{}", rule.label, text)));
    if (auto ok = ApplyItem(rule, item, values); !ok) return Fail(ok.error());
    start = comma + 1;
  }
  return values;
}

template <size_t N>
Result<bool> Fill(const FieldRule& rule, std::string_view text, std::bitset<N>& bits) {
  auto values = Field(rule, text);
  if (!values) return Fail(values.error());
  for (int v = rule.min; v <= rule.max; ++v)
    if (*values >> v & 1) bits.set(static_cast<size_t>(v) % N);  // week day 7 lands on 0
  return text.front() == '*';
}

// The longest a month can be in any year.
int LongestMonth(int month) {
  constexpr std::array<int, 13> kDays = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[static_cast<size_t>(month)];
}

}  // namespace

Result<Schedule> Schedule::Parse(std::string_view expression) {
  if (str::TrimView(expression).size() > kMaxExpressionBytes)
    return Fail(Invalid(fmt::format("表达式长度超过 {} 个字符", kMaxExpressionBytes)));
  std::vector<std::string_view> words = Words(expression);
  Schedule s;
  if (!words.empty()) {
    const std::string_view first = words.front();
    for (std::string_view prefix : {std::string_view("CRON_TZ="), std::string_view("TZ=")}) {
      if (!str::StartsWith(first, prefix)) continue;
      auto zone = Zone::Named(first.substr(prefix.size()));
      if (!zone) return Fail(Invalid(zone.error().message));
      s.zone_ = std::move(*zone);
      words.erase(words.begin());
      break;
    }
  }
  if (!words.empty() && words.front().front() == '@')
    return Fail(Invalid(fmt::format("不支持 @ 开头的简写：{}", words.front())));
  if (words.size() != 5)
    return Fail(Invalid(fmt::format("需要 5 个字段（分钟 小时 日期 月份 星期），实际为 {} 个", words.size())));

  if (auto ok = Fill(kMinute, words[0], s.minutes_); !ok) return Fail(ok.error());
  if (auto ok = Fill(kHour, words[1], s.hours_); !ok) return Fail(ok.error());
  auto days = Fill(kDayOfMonth, words[2], s.days_);
  if (!days) return Fail(days.error());
  if (auto ok = Fill(kMonth, words[3], s.months_); !ok) return Fail(ok.error());
  auto weekdays = Fill(kDayOfWeek, words[4], s.weekdays_);
  if (!weekdays) return Fail(weekdays.error());
  s.days_starred_ = *days;
  s.weekdays_starred_ = *weekdays;

  // Only the day of month can make a schedule dead: when it alone decides the day, some month
  // of the schedule must be long enough for one of its days.
  if (!s.days_starred_ && s.weekdays_starred_) {
    bool reachable = false;
    for (int m = 1; m <= 12 && !reachable; ++m)
      for (int d = 1; d <= LongestMonth(m) && !reachable; ++d) reachable = s.months_[m] && s.days_[d];
    if (!reachable) return Fail(Invalid("所选月份中没有这些日期，表达式永远不会触发"));
  }
  return s;
}

bool Schedule::DayMatches(int day_of_month, int day_of_week) const {
  const bool day = days_[static_cast<size_t>(day_of_month)];
  const bool weekday = weekdays_[static_cast<size_t>(day_of_week)];
  if (days_starred_ || weekdays_starred_) return day && weekday;
  return day || weekday;
}

Result<Time> Schedule::Next(const Time& after) const {
  const sys_seconds from = floor<seconds>(after.instant);
  // Walk the wall clock of the schedule's zone a field at a time. Where the clocks go back
  // within the next day, a wall minute comes twice and the later offset reads `after` as an
  // earlier wall time: the walk starts from the lower reading, so the repeated minutes are met
  // and each of their two instants is a candidate.
  const int lowest = std::min(zone_.OffsetAt(from), zone_.OffsetAt(from + hours(24)));
  sys_seconds wall = floor<minutes>(from + seconds(lowest)) + minutes(1);
  const sys_seconds horizon = wall + days(3653);
  std::optional<sys_seconds> best;
  // Once an instant is found, a later wall minute can still name an earlier instant only while
  // it lies within the zone's offset of it.
  sys_seconds last_wall = horizon;
  while (wall < horizon && wall <= last_wall) {
    const sys_days day = floor<days>(wall);
    const year_month_day ymd{day};
    if (!months_[static_cast<unsigned>(ymd.month())]) {
      wall = sys_days{(year_month{ymd.year(), ymd.month()} + months(1)) / 1};
      continue;
    }
    if (!DayMatches(static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(weekday{day}.c_encoding()))) {
      wall = day + days(1);
      continue;
    }
    const hh_mm_ss clock{wall - day};
    if (!hours_[static_cast<size_t>(clock.hours().count())]) {
      wall = day + clock.hours() + hours(1);
      continue;
    }
    if (minutes_[static_cast<size_t>(clock.minutes().count())]) {
      const auto [first, last] = zone_.Instants(wall);
      for (const sys_seconds at : {first, last})
        if (at > from && (!best || at < *best)) best = at;  // whole seconds: the same as after `after`
      if (best && last_wall == horizon)
        last_wall = *best + seconds(std::max(zone_.OffsetAt(*best), zone_.OffsetAt(*best - hours(24))));
    }
    wall += minutes(1);
  }
  if (!best) return Fail("十年内没有触发时间", ErrorCode::kNotFound);
  // A time holds nanoseconds since 1970 in 64 bits, which end in April 2262.
  const auto seconds_since_1970 = best->time_since_epoch().count();
  if (!Time::UnixInRange(seconds_since_1970))
    return Fail(fmt::format("下次触发时间 {:%Y-%m-%d %H:%M} UTC 超出可表示的时间范围（止于 2262 年 4 月）", *best),
                ErrorCode::kNotFound);
  Time t;
  t.instant = time_point_cast<nanoseconds>(*best);
  t.offset_seconds = Zone::Local().OffsetAt(*best);
  return t;
}

Result<Time> NextTime(std::string_view expression, const Time& after) {
  auto schedule = Schedule::Parse(expression);
  if (!schedule) return Fail(schedule.error());
  return schedule->Next(after);
}

}  // namespace orv::cron
