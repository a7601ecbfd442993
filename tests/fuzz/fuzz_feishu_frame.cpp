// The Feishu long connection's frame decoder: a frame that decodes encodes to bytes that decode
// to the same frame; the settings its payload may carry keep every wait within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modules/agent/feishu/wire.h"

namespace {

using orv::agent::feishu::LinkConfig;

bool Within(int64_t value, int64_t shortest) { return value >= shortest && value <= LinkConfig::kLongestWait; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace feishu = orv::agent::feishu;
  const auto frame = feishu::DecodeFrame(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!frame) return 0;
  const std::string encoded = feishu::EncodeFrame(*frame);
  const auto again = feishu::DecodeFrame(encoded);
  if (!again || feishu::EncodeFrame(*again) != encoded) std::abort();
  if (frame->payload) {
    LinkConfig config;
    config.Apply(orv::json::Parse(*frame->payload).value_or(orv::Json()));
    if (!Within(config.ping_interval, 1) || !Within(config.reconnect_interval, 1) || !Within(config.reconnect_nonce, 0))
      std::abort();
  }
  return 0;
}
