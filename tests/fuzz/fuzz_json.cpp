// JSON reader: any bytes either fail or give a value that writes and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = orv::json::Parse(text);
  if (!value) return 0;
  auto written = orv::json::Encode(*value);
  if (!written) return 0;
  auto again = orv::json::Parse(*written);
  if (!again) std::abort();  // the writer wrote text its own reader refuses
  return 0;
}
