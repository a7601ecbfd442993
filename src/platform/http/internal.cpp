/*
 * Text helpers for the HTTP code: trimming and splitting, token and prefix matching, dates in both
 * directions, JSON refusal bodies and random hex strings. The views returned by TrimSpace and
 * SplitView point into the caller's text, which must outlive them. ParseHTTPDate tries three
 * layouts in turn and hands the numbers to MakeTime, which checks their ranges.
 */
#include "platform/http/internal.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/json/json.h"

namespace orv::http::internal {

namespace {
constexpr std::array<const char*, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

unsigned MonthNumber(std::string_view name) {
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (EqualFold(name, kMonths[i])) return i + 1;
  return 0;
}

std::optional<std::chrono::sys_seconds> MakeTime(int year, std::string_view month, int day, int hour,
                                                 int minute, int second) {
  using namespace std::chrono;
  unsigned m = MonthNumber(month);
  year_month_day ymd{std::chrono::year(year), std::chrono::month(m), std::chrono::day(unsigned(day))};
  // Second 60, a leap second, is let through and rolls over: 23:59:60 becomes 00:00:00 of the next
  // day.
  if (m == 0 || !ymd.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 60)
    return std::nullopt;
  return sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept: a,,b gives a, an empty piece and b, and empty text gives one empty piece.
std::vector<std::string_view> SplitView(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Compares whole pieces, so Upgrade is found in "keep-alive, upgrade" but not in "upgraded".
bool HasToken(std::string_view header_value, std::string_view token) {
  for (auto piece : SplitView(header_value, ','))
    if (EqualFold(TrimSpace(piece), token)) return true;
  return false;
}

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down, also before 1970, so that secs - days is never negative.
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd(days);
  hh_mm_ss hms(secs - days);
  unsigned wd = weekday(days).c_encoding();
  // Written digit by digit: every answer carries one, and a formatted print costs more than
  // the rest of a small answer's head.
  std::string out = "Sun, 00 Jan 0000 00:00:00 GMT";
  // Fills the field from its right end, so 7 with width 2 becomes 07.
  auto digits = [&out](size_t at, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) out[at + i] = static_cast<char>('0' + value % 10);
  };
  out.replace(0, 3, kWeekdays[wd]);
  digits(5, unsigned(ymd.day()), 2);
  out.replace(8, 3, kMonths[unsigned(ymd.month()) - 1]);
  digits(12, static_cast<unsigned>(std::clamp(int(ymd.year()), 0, 9999)), 4);
  digits(17, unsigned(hms.hours().count()), 2);
  digits(20, unsigned(hms.minutes().count()), 2);
  digits(23, unsigned(hms.seconds().count()), 2);
  return out;
}

std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view text) {
  std::string s(TrimSpace(text));
  char weekday[16], month[4];
  int day, year, hour, minute, second, used = 0;
  // The %n stores how far the scan got and is not counted in the 7 fields. Text that lacks the
  // final GMT still returns 7 but leaves used at 0, and trailing text leaves it short of len; both
  // fail the comparison. The weekday is read but not compared with the date.
  const int len = static_cast<int>(s.size());
  // Sun, 06 Nov 1994 08:49:37 GMT
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", weekday, &day, month,
                  &year, &hour, &minute, &second, &used) == 7 &&
      used == len)
    return MakeTime(year, month, day, hour, minute, second);
  // Sunday, 06-Nov-94 08:49:37 GMT
  used = 0;
  // Two-digit years from 69 on are 19xx, lower ones 20xx: 94 gives 1994, 68 gives 2068.
  if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", weekday, &day, month,
                  &year, &hour, &minute, &second, &used) == 7 &&
      used == len)
    return MakeTime(year + (year >= 69 ? 1900 : 2000), month, day, hour, minute, second);
  // Sun Nov  6 08:49:37 1994
  used = 0;
  if (std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", weekday, month, &day, &hour,
                  &minute, &second, &year, &used) == 7 &&
      used == len)
    return MakeTime(year, month, day, hour, minute, second);
  return std::nullopt;
}

std::string_view OriginForm(std::string_view target) {
  if (!target.starts_with("http://") && !target.starts_with("https://")) return target;
  // The search starts behind the scheme's own slashes, so it finds the start of the path; a host
  // alone stands for /.
  auto slash = target.find('/', target.find("://") + 3);
  return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
}

bool UnderPrefix(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return false;
  target = OriginForm(target);
  target = target.substr(0, target.find('?'));
  // The prefix must end at a segment's edge: /api covers /api, /api/x and /api?q=1 but not /apis.
  return target.starts_with(prefix) && (target.size() == prefix.size() || target[prefix.size()] == '/');
}

std::string RefusalDetail(std::string_view text, std::string_view why) {
  // Drops a leading status code: "400 Bad Request" with the reason "too long" gives the detail
  // "Bad Request: too long".
  const bool status_first = text.size() > 4 && text[3] == ' ' &&
                            std::all_of(text.begin(), text.begin() + 3, [](char c) { return c >= '0' && c <= '9'; });
  if (status_first) text.remove_prefix(4);  // "400 Bad Request"
  std::string detail(text);
  if (!why.empty()) detail += ": " + std::string(why);
  return json::Dump(Json{{"detail", detail}}) + "\n";
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    // A call may give fewer bytes than asked or be interrupted; got moves on by what came, and the
    // rest is asked for again.
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  // Unsigned, since a negative char shifted right would index before kDigits.
  for (unsigned char c : raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace orv::http::internal
