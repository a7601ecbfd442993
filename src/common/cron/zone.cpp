#include "common/cron/zone.h"

#include <ctime>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace orv::cron {

using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::sys_seconds;

class Zone::Rules {
 public:
  explicit Rules(std::unique_ptr<icu::TimeZone> zone) : zone_(std::move(zone)) {}

  int OffsetAt(sys_seconds instant) const {
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    const UDate millis = static_cast<UDate>(instant.time_since_epoch().count()) * 1000.0;
    zone_->getOffset(millis, false, raw, dst, status);
    if (U_FAILURE(status)) return 0;
    return (raw + dst) / 1000;
  }

 private:
  std::unique_ptr<icu::TimeZone> zone_;
};

Zone Zone::Local() { return Zone(nullptr); }

Result<Zone> Zone::Named(std::string_view name) {
  if (name.empty()) return Fail("时区名称为空", ErrorCode::kInvalid);
  const auto id = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
  // An unknown name comes back as the "Etc/Unknown" zone rather than as an error.
  if (!zone || *zone == icu::TimeZone::getUnknown())
    return Fail("未知时区：" + std::string(name), ErrorCode::kInvalid);
  return Zone(std::make_shared<const Rules>(std::move(zone)));
}

int Zone::OffsetAt(sys_seconds instant) const {
  if (rules_) return rules_->OffsetAt(instant);
  const std::time_t t = static_cast<std::time_t>(instant.time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

sys_seconds Zone::FirstInstant(sys_seconds wall) const { return Instants(wall).first; }

Zone::WallInstants Zone::Instants(sys_seconds wall) const {
  // Zones change their offset at most once within a day or so: the offsets a day before and a
  // day after are the only ones that can be in force at this wall time.
  const int before = OffsetAt(wall - hours(24));
  const int after = OffsetAt(wall + hours(24));
  const sys_seconds with_before = wall - seconds(before);
  const sys_seconds with_after = wall - seconds(after);
  const bool before_fits = OffsetAt(with_before) == before;
  const bool after_fits = OffsetAt(with_after) == after;
  if (before_fits && after_fits) return {std::min(with_before, with_after), std::max(with_before, with_after)};
  if (before_fits) return {with_before, with_before};
  if (after_fits) return {with_after, with_after};
  if (before >= after) return {with_before, with_before};  // no gap to find; keep the plain reading
  // A skipped wall time: the change lies between the two readings. Find its instant.
  sys_seconds lo = with_after;  // still on the earlier offset
  sys_seconds hi = with_before;  // already on the later one
  while (hi - lo > seconds(1)) {
    const sys_seconds mid = lo + (hi - lo) / 2;
    if (OffsetAt(mid) == after)
      hi = mid;
    else
      lo = mid;
  }
  return {hi, hi};
}

}  // namespace orv::cron
