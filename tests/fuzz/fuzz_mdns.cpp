// The mDNS packet reader: any bytes either fail or decode to a message that encodes, decodes
// again and then encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/lan/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dns = orv::lan::dns;
  const auto message = dns::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message || message->records.size() > UINT16_MAX) return 0;
  for (const auto& record : message->records)
    for (const auto& text : record.txt) (void)dns::PresentationText(text);
  const std::string encoded = dns::Encode(*message);
  const auto again = dns::Decode(encoded);
  if (!again || dns::Encode(*again) != encoded) std::abort();
  return 0;
}
