// The uploaded recording reader: a WAV file either fails or gives audio that is a part of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "modules/agent/voice/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view wav(reinterpret_cast<const char*>(data), size);
  const auto pcm = orv::agent::voice::PcmFromWAV(wav);
  if (!pcm) return 0;
  if (pcm->empty() || pcm->size() + 44 > wav.size() || wav.find(*pcm) == std::string_view::npos) std::abort();
  return 0;
}
