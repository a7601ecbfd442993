// What the speech service sends: with the first input byte even, one recognition frame (which
// either fails or parses); odd, the synthesis answer's object stream, which splits into the same
// objects, each within the cap, whether its bytes come whole or cut in two (the first byte's
// upper bits pick the cut).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "modules/agent/voice/wire.h"

namespace {

using orv::agent::voice::SynthesisObjects;

struct Split {
  std::vector<std::string> objects;
  bool failed = false;
  bool operator==(const Split&) const = default;
};

Split Objects(std::string_view bytes, size_t cut) {
  SynthesisObjects stream;
  Split out;
  auto take = [&](std::string_view object) -> orv::Result<> {
    if (object.size() > SynthesisObjects::kMaxObjectBytes) std::abort();
    out.objects.emplace_back(object);
    auto audio = orv::agent::voice::SynthesisAudio(object);
    if (!audio) return orv::Fail(audio.error());
    return orv::Ok();
  };
  out.failed = !stream.Feed(bytes.substr(0, cut), take) || !stream.Feed(bytes.substr(cut), take);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    (void)orv::agent::voice::ParseASRMessage(bytes);
    return 0;
  }
  const size_t cut = bytes.empty() ? 0 : (data[0] >> 1) * bytes.size() / 127;
  if (Objects(bytes, bytes.size()) != Objects(bytes, cut)) std::abort();
  return 0;
}
