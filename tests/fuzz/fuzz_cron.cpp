// Cron schedules: any text is refused or gives a schedule whose next time comes after the start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/cron/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;  // schedules are short; longer texts only repeat what short ones reach
  auto schedule = orv::cron::Schedule::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!schedule) return 0;
  const auto start = orv::Time::FromUnix(1'700'000'000);
  auto next = schedule->Next(start);
  if (next && next->Unix() <= start.Unix()) std::abort();
  return 0;
}
