#pragma once
// What the voice module reads from outside and writes to the speech service, as pure codecs
// (nothing here does I/O): the recognition frames both ways, the synthesis answer's stream of
// JSON objects, and uploaded 16 kHz mono WAV recordings. Every reader is bounded: an object of
// the synthesis stream is held up to 32 MiB, and numbers are range-checked before conversion.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace orv::agent::voice {

// Frames the system sends.
std::string ASRFullRequest(int32_t sequence);
std::string ASRAudioRequest(int32_t sequence, std::string_view pcm, bool last);
std::string ASRPacket(const uint8_t (&header)[4], int32_t sequence, std::string_view payload);

// A frame from the service.
struct ASRMessage {
  int64_t code = 0;
  std::string text;
  std::string message;
  bool final = false;
};
Result<ASRMessage> ParseASRMessage(std::string_view frame);
// "<prefix> (<code>): <message>", the message trimmed or "服务端未返回错误说明".
Error ASRServiceError(std::string_view prefix, int64_t code, std::string_view message);

// The synthesis answer split into its JSON objects as the bytes arrive. A stream that is not
// such objects fails with "解析火山语音流失败: " and the cause.
class SynthesisObjects {
 public:
  static constexpr size_t kMaxObjectBytes = size_t{32} << 20;

  // Hands each whole object to on_object; stops at the first failure.
  Result<> Feed(std::string_view bytes, const std::function<Result<>(std::string_view)>& on_object);
  // Something of an object was left unfinished.
  bool Partial() const { return !pending_.empty(); }

 private:
  std::string pending_;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

// The PCM one synthesis object carries, empty when none; the service's refusal (a "code" other
// than 0 and 20000000) and an undecodable object or audio are errors.
Result<std::string> SynthesisAudio(std::string_view object);

// The data of a 16 kHz mono 16-bit PCM WAV file.
Result<std::string> PcmFromWAV(std::string_view wav);

}  // namespace orv::agent::voice
