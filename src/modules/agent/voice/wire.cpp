/*
 * Encodes and decodes the byte formats used with the speech service, and extracts PCM from
 * uploaded WAV files. Outgoing recognition frames go through one packer that compresses the
 * payload and prefixes a header, sequence number and length; incoming frames are peeled field by
 * field into an ASRMessage. Synthesis bytes go first to SynthesisObjects::Feed, which cuts out
 * whole objects, and such an object can then be given to SynthesisAudio for its PCM. Feed keeps
 * its scanning state between calls, so the chunks of one stream must reach the same instance in
 * order.
 */
#include "modules/agent/voice/wire.h"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/gzip.h"
#include "platform/json/json.h"

namespace orv::agent::voice {

namespace {

constexpr std::string_view kNoExplanation = "服务端未返回错误说明";
constexpr std::string_view kUndecodable = "解析火山语音流失败: ";
constexpr std::string_view kWrongFormat = "录音需为 16kHz 单声道 PCM WAV";

std::string Explanation(std::string_view message) {
  std::string m = str::Trim(message);
  return m.empty() ? std::string(kNoExplanation) : m;
}

Error Undecodable(std::string_view cause) { return Error{0, std::string(kUndecodable) + std::string(cause)}; }

// Reads little-endian at any alignment; the caller must know that four bytes exist at this offset.
// The uint8_t casts stop a byte of 0x80 or more from being sign-extended into the higher bits.
// Bytes 80 3E 00 00 give 16000.
uint32_t LE32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t LE16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

}  // namespace

// The length field counts the compressed bytes, so compression has to come first. Both integers
// are big-endian, and a negative sequence travels as two's complement: -3 becomes FF FF FF FD.
std::string ASRPacket(const uint8_t (&header)[4], int32_t sequence, std::string_view payload) {
  const std::string compressed = crypto::GzipBytes(payload);
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string frame(reinterpret_cast<const char*>(header), 4);
  frame += be32(static_cast<uint32_t>(sequence));
  frame += be32(static_cast<uint32_t>(compressed.size()));
  frame += compressed;
  return frame;
}

std::string ASRFullRequest(int32_t sequence) {
  static constexpr uint8_t kHeader[4] = {0x11, 0x11, 0x11, 0x00};
  const Json request{{"user", {{"uid", "vantrel"}}},
                     {"audio", {{"format", "pcm"}, {"codec", "raw"}, {"rate", 16000}, {"bits", 16}, {"channel", 1}}},
                     {"request",
                      {{"model_name", "bigmodel"},
                       {"enable_itn", true},
                       {"enable_punc", true},
                       {"enable_ddc", true},
                       {"show_utterances", true}}}};
  return ASRPacket(kHeader, sequence, json::Dump(request));
}

std::string ASRAudioRequest(int32_t sequence, std::string_view pcm, bool last) {
  // The two headers differ in the flag nibble: the last one also sets 0x2, the bit ParseASRMessage
  // reads as final. The closing packet negates its sequence as well, so packet 7 is sent as -7
  // when it is the last.
  static constexpr uint8_t kAudio[4] = {0x11, 0x21, 0x01, 0x00};
  static constexpr uint8_t kLastAudio[4] = {0x11, 0x23, 0x01, 0x00};
  return last ? ASRPacket(kLastAudio, -sequence, pcm) : ASRPacket(kAudio, sequence, pcm);
}

namespace {

uint32_t ReadBE32(std::string_view b) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(b[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(b[3]));
}

// A JSON value as text: a string as it is, anything else as JSON, null as nothing.
std::string FrameValueText(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return json::Dump(v);
}

// The first member present, not null and not blank, trimmed.
std::string FirstASRMessage(const Json& o, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) continue;
    std::string text = str::Trim(FrameValueText(*it));
    if (!text.empty()) return text;
  }
  return "";
}

}  // namespace

Result<ASRMessage> ParseASRMessage(std::string_view frame) {
  if (frame.size() < 4) return Fail("ASR 返回包过短");
  // The low nibble counts 4-byte words: 0x11 means a 4-byte header, and the largest value, 15,
  // means 60 bytes. Checking it against the frame keeps the substr below in range.
  const size_t header = (static_cast<uint8_t>(frame[0]) & 0x0F) * 4u;
  if (header < 4 || header > frame.size()) return Fail("ASR 返回包头错误");
  const uint8_t type = static_cast<uint8_t>(frame[1]) >> 4;
  const uint8_t flags = static_cast<uint8_t>(frame[1]) & 0x0F;
  const uint8_t serialisation = static_cast<uint8_t>(frame[2]) >> 4;
  const uint8_t compression = static_cast<uint8_t>(frame[2]) & 0x0F;
  ASRMessage out;
  out.final = (flags & 0x2) != 0;

  std::string_view rest = frame.substr(header);
  // The optional fields are skipped in this order, and each only when its flag is set and four
  // bytes remain.
  if ((flags & 0x1) && rest.size() >= 4) rest.remove_prefix(4);  // sequence number
  if ((flags & 0x4) && rest.size() >= 4) rest.remove_prefix(4);  // event number
  switch (type) {
    case 9:
      if (rest.size() < 4) return Fail("ASR 完整响应缺少长度字段");
      rest.remove_prefix(4);
      break;
    case 11:
      if (rest.size() < 4) return Fail("ASR 确认响应缺少序列号");
      rest.remove_prefix(4);
      if (rest.size() >= 4) rest.remove_prefix(4);
      break;
    case 15:
      if (rest.size() < 8) return Fail("ASR 错误响应格式不完整");
      // The cast through int32_t restores negative codes. A nonzero code from here is kept over
      // the "code" in the JSON body.
      out.code = static_cast<int32_t>(ReadBE32(rest));
      rest.remove_prefix(8);
      break;
    default:
      break;
  }
  std::string payload(rest);
  // Decompression has to precede the JSON step, which reads the plain text.
  if (compression == 1) {
    auto plain = crypto::GunzipBytes(payload);
    if (!plain) return Fail(plain.error());
    payload = std::move(*plain);
  }
  if (serialisation == 1 && !payload.empty()) {
    auto parsed = json::Parse(payload);
    if (!parsed) return Fail(parsed.error());
    if (!parsed->is_object()) return Fail("json: cannot unmarshal " + std::string(parsed->type_name()) + " into object");
    const Json& o = *parsed;
    if (out.code == 0) out.code = json::GetInt(o, "code");
    // The keys are in order of preference: a blank "message" gives way to "error", then to
    // "payload_msg".
    out.message = FirstASRMessage(o, {"message", "error", "payload_msg"});
    if (auto result = o.find("result"); result != o.end() && result->is_object()) {
      if (auto text = result->find("text"); text != result->end()) out.text = str::Trim(FrameValueText(*text));
    }
  }
  return out;
}

Error ASRServiceError(std::string_view prefix, int64_t code, std::string_view message) {
  return Error{0, fmt::format("{} ({}): {}", prefix, code, Explanation(message)), ErrorCode::kIO};
}

Result<> SynthesisObjects::Feed(std::string_view bytes, const std::function<Result<>(std::string_view)>& on_object) {
  // Scans byte by byte, counting open braces and brackets together and ignoring those inside
  // strings, so {"a":"}"} ends at its second closing brace. An object cut anywhere, even in the
  // middle of an escape, resumes with the next chunk.
  for (char ch : bytes) {
    if (depth_ == 0) {
      if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t') continue;
      if (ch != '{') return Fail(Undecodable(fmt::format("invalid character '{}' looking for beginning of value", ch)));
    }
    pending_.push_back(ch);
    // An object of exactly kMaxObjectBytes passes; one byte more fails.
    if (pending_.size() > kMaxObjectBytes) return Fail(Undecodable("object too large"));
    if (in_string_) {
      // The byte after a backslash is consumed unexamined, so an escaped quote does not close the
      // string.
      if (escaped_) escaped_ = false;
      else if (ch == '\\') escaped_ = true;
      else if (ch == '"') in_string_ = false;
      continue;
    }
    if (ch == '"') in_string_ = true;
    else if (ch == '{' || ch == '[') ++depth_;
    else if ((ch == '}' || ch == ']') && --depth_ == 0) {
      // Emptying pending_ before the callback leaves the scanner ready for the next object and
      // makes Partial() false, even if the callback fails.
      std::string object;
      object.swap(pending_);
      if (auto ok = on_object(object); !ok) return ok;
    }
  }
  return Ok();
}

Result<std::string> SynthesisAudio(std::string_view object) {
  auto parsed = json::Parse(object);
  if (!parsed || !parsed->is_object())
    return Fail(Undecodable(parsed ? std::string("json: cannot unmarshal into object") : parsed.error().message));
  const Json& o = *parsed;
  // A missing or null "code" stays 0, which counts as success.
  int64_t code = 0;
  if (auto it = o.find("code"); it != o.end() && !it->is_null()) {
    // A code beyond 64 bits cannot be read as one, like a code that is no integer.
    const bool readable = it->is_number_integer() &&
                          !(it->is_number_unsigned() &&
                            it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (!readable) return Fail(Undecodable("json: cannot unmarshal code"));
    code = it->get<int64_t>();
  }
  // Absent or null reads as an empty string; nullopt is kept for a member of the wrong type, which
  // makes the whole object undecodable.
  auto member_text = [&](const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto message = member_text("message");
  auto data = member_text("data");
  if (!message || !data) return Fail(Undecodable("json: cannot unmarshal string member"));
  if (code != 0 && code != 20000000) return Fail(fmt::format("火山语音合成失败 ({})：{}", code, Explanation(*message)));
  const std::string b64 = str::Trim(*data);
  // An object without audio is a success with no PCM, not an error.
  if (b64.empty()) return std::string();
  auto pcm = crypto::DecodeBase64Std(b64);
  if (!pcm) return Fail("解析火山音频数据失败: illegal base64 data");
  return std::move(*pcm);
}

Result<std::string> PcmFromWAV(std::string_view wav) {
  // 44 bytes are the 12-byte RIFF header, a 24-byte fmt chunk and an 8-byte data header.
  if (wav.size() < 44 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return Fail("仅支持 WAV 录音");
  bool have_fmt = false;
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  std::string_view pcm;
  // Chunk ends in 64 bits: a size near 4 GiB cannot wrap past the end check.
  uint64_t at = 12;
  // The subtraction is unsigned, so at must not pass the end of the file; the break at the bottom
  // of the loop ensures that.
  while (wav.size() - at >= 8) {
    const std::string_view id = wav.substr(at, 4);
    const uint64_t size = LE32(wav, at + 4);
    const uint64_t body = at + 8;
    const uint64_t end = body + size;
    if (end > wav.size()) return Fail("WAV 文件损坏");
    if (id == "fmt ") {
      if (size < 16) return Fail("WAV fmt 块错误");
      format = LE16(wav, body);
      channels = LE16(wav, body + 2);
      rate = LE32(wav, body + 4);
      bits = LE16(wav, body + 14);
      have_fmt = true;
    } else if (id == "data") {
      // A later data chunk replaces an earlier one.
      pcm = wav.substr(body, size);
    }
    // Chunks are padded to even length: one ending at 25 after 5 bytes is followed by the next at
    // 26. If the file omits the final pad byte, at lands one past the end and the loop stops with
    // what it has collected.
    at = end + (size % 2);
    if (at > wav.size()) break;
  }
  // Checked after the walk, so the fmt and data chunks may come in either order.
  if (!have_fmt || format != 1 || channels != 1 || rate != 16000 || bits != 16 || pcm.empty()) return Fail(std::string(kWrongFormat));
  return std::string(pcm);
}

}  // namespace orv::agent::voice
