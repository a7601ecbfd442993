// The pieces of the voice module that need no server: the recognition frame codec, the
// speakable text, and the WAV reader.
#include <gtest/gtest.h>

#include "fakes/speech_service.h"
#include "modules/agent/meeting/meeting_files.h"
#include "modules/agent/voice/asr.h"
#include "modules/agent/voice/speech_text.h"
#include "modules/agent/voice/volcano.h"
#include "platform/crypto/gzip.h"
#include "platform/json/json.h"

namespace orv::agent::voice {
namespace {

using fakes::SpeechService;

// Takes ints so that values above 0x7F need no cast at the call, and keeps zero bytes, which a
// plain string literal would end at.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// A client frame is four header bytes, a four-byte big-endian sequence number, a four-byte
// big-endian payload size and then the gzip payload. The test checks each part at its fixed
// offset.
TEST(VoiceFrames, ClientFramesCarryHeaderSequenceAndGzipPayload) {
  struct Case {
    const char* name;
    std::string frame;
    std::string header_and_sequence;
    std::string payload;
  };
  // At 16000 samples a second of 16 bits each, a second takes 32000 bytes, so 6400 bytes are 200
  // ms of audio.
  const std::string pcm(6400, '\x07');
  // The last audio frame carries its sequence number negated: 5 goes out as FF FF FF FB, which is
  // -5 in two's complement, and the second header byte turns from 0x21 to 0x23. The full request
  // differs from audio in the second and third header bytes.
  for (const Case& c : std::vector<Case>{
           {"last audio without bytes", ASRAudioRequest(5, "", true), Bytes({0x11, 0x23, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFB}), ""},
           {"audio", ASRAudioRequest(2, pcm, false), Bytes({0x11, 0x21, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02}), pcm},
           {"full request", ASRFullRequest(1), Bytes({0x11, 0x11, 0x11, 0x00, 0x00, 0x00, 0x00, 0x01}), ""},
       }) {
    SCOPED_TRACE(c.name);
    // Fewer than 12 bytes would make the substr calls below meaningless or throw, so this check
    // has to stop the test.
    ASSERT_GE(c.frame.size(), 12u);
    EXPECT_EQ(c.frame.substr(0, 8), c.header_and_sequence);
    const std::string compressed = c.frame.substr(12);
    EXPECT_EQ(c.frame.substr(8, 4), SpeechService::BE32(static_cast<uint32_t>(compressed.size())));
    auto plain = crypto::GunzipBytes(compressed);
    ASSERT_TRUE(plain) << plain.error().message;
    // The request's payload is JSON, so it is compared field by field and the empty payload in its
    // case is not used.
    if (std::string(c.name) == "full request") {
      auto request = json::Parse(*plain);
      ASSERT_TRUE(request);
      EXPECT_EQ((*request)["user"]["uid"], "vantrel");
      EXPECT_EQ((*request)["audio"], *json::Parse(R"({"format":"pcm","codec":"raw","rate":16000,"bits":16,"channel":1})"));
      EXPECT_EQ((*request)["request"]["model_name"], "bigmodel");
      EXPECT_EQ((*request)["request"]["show_utterances"], true);
    } else {
      EXPECT_EQ(*plain, c.payload);
    }
  }
  // The last frame of nothing is exactly the gzip stream of nothing behind the 12 bytes.
  const std::string empty = crypto::GzipBytes("");
  EXPECT_EQ(ASRAudioRequest(5, "", true).substr(12), empty);
}

// The low half of the first byte counts the header's four-byte words and the high half of the
// second byte is the kind: 9 a full response, 11 an acknowledgement, 15 an error. The low half of
// the second byte announces optional fields before the size, and the third byte tells whether the
// payload is JSON and whether it is gzipped.
TEST(VoiceFrames, ServiceFramesParse) {
  const std::string gz_error = crypto::GzipBytes(R"({"code":1,"message":"quota exceeded"})");
  // Fields left out at the end of a case keep their defaults, so a short case expects code 0,
  // empty texts and a message that is not final.
  struct Case {
    const char* name;
    std::string frame;
    std::string error;  // empty: parses
    int64_t code = 0;
    std::string text;
    std::string message;
    bool final = false;
  };
  // Header size 0x13 claims 12 bytes in a 6-byte frame and is refused. In the frame starting 0x11,
  // 0x95 the numbers 1 and 2 are the skipped sequence and event, and the next 2 is the size of
  // "{}". A fractional code is cut, 45000001.9 to 45000001. The bottom of the 64-bit range is
  // still accepted: -2^63 is exact as a double and reads as INT64_MIN, whereas 2^64 - 1 does not
  // fit and reads as 0.
  const std::vector<Case> cases = {
      {"three bytes", Bytes({0x11, 0x90, 0x11}), "ASR 返回包过短"},
      {"header size 0", Bytes({0x10, 0x90, 0x11, 0x00, 0, 0, 0, 0}), "ASR 返回包头错误"},
      {"header beyond the frame", Bytes({0x13, 0x90, 0x11, 0x00, 0, 0}), "ASR 返回包头错误"},
      {"full response without size", Bytes({0x11, 0x90, 0x11, 0x00, 0, 0}), "ASR 完整响应缺少长度字段"},
      {"ack without sequence", Bytes({0x11, 0xB0, 0x00, 0x00, 0, 0}), "ASR 确认响应缺少序列号"},
      {"error frame cut short", Bytes({0x11, 0xF0, 0x00, 0x00, 0, 0, 0, 1}), "ASR 错误响应格式不完整"},
      {"final response, text trimmed", SpeechService::ServiceFrame(9, 3, 7, Json{{"result", {{"text", "  你好  "}}}}), "",
       0, "你好", "", true},
      {"interim response", SpeechService::ServiceFrame(9, 1, 2, Json{{"code", 0}, {"result", {{"text", "你"}}}}), "", 0,
       "你"},
      {"json code, fraction cut", SpeechService::ServiceFrame(9, 0, 0, Json{{"code", 45000001.9}, {"error", " bad "}}),
       "", 45000001, "", "bad"},
      {"error frame: header code wins", SpeechService::ServiceFrame(15, 0, 0, Json{{"code", 3}, {"message", "denied"}}, 45000081),
       "", 45000081, "", "denied"},
      {"error frame with zero code takes the json's",
       SpeechService::ServiceFrame(15, 0, 0, Json{{"code", 3}, {"payload_msg", "late"}}, 0), "", 3, "", "late"},
      {"ack with sequence only", Bytes({0x11, 0xB0, 0x00, 0x00, 0, 0, 0, 9}), "", 0, "", "", false},
      {"ack with size and payload", SpeechService::ServiceFrame(11, 0, 4, Json{{"message", "ok"}}), "", 0, "", "ok"},
      {"sequence and event skipped", Bytes({0x11, 0x95, 0x10, 0x00, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2}) + "{}", "", 0,
       "", "", false},
      {"error frame, gzip json", Bytes({0x11, 0xF0, 0x11, 0x00, 0, 0, 0, 0}) + SpeechService::BE32(gz_error.size()) + gz_error,
       "", 1, "", "quota exceeded"},
      // A code that no 64-bit integer holds cannot be read, like a code that is no number.
      {"json code 1e300", SpeechService::ServiceFrame(9, 0, 0, Json{{"code", 1e300}, {"message", "m"}}), "", 0, "", "m"},
      {"json code -1e300", SpeechService::ServiceFrame(9, 0, 0, Json{{"code", -1e300}}), "", 0},
      {"json code 2^64 - 1", SpeechService::ServiceFrame(9, 0, 0, Json{{"code", UINT64_MAX}}), "", 0},
      {"json code -2^63", SpeechService::ServiceFrame(9, 0, 0, Json{{"code", -9223372036854775807.0 - 1}}), "",
       INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseASRMessage(c.frame);
    // A case with an error text has no parsed message to inspect, so it ends here.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->code, c.code);
    EXPECT_EQ(parsed->text, c.text);
    EXPECT_EQ(parsed->message, c.message);
    EXPECT_EQ(parsed->final, c.final);
  }
  // A payload that claims gzip but is none, and JSON that is no object, fail.
  EXPECT_FALSE(ParseASRMessage(Bytes({0x11, 0x90, 0x11, 0x00, 0, 0, 0, 3}) + "abc"));
  // The third byte is 0x10 here, JSON without gzip, so "[]" gets as far as the JSON step and is
  // refused there for not being an object.
  EXPECT_FALSE(ParseASRMessage(Bytes({0x11, 0x90, 0x10, 0x00, 0, 0, 0, 2}) + "[]"));
}

TEST(VoiceFrames, SynthesisStreamFailuresSayTheStreamWasUnreadable) {
  // A callback that accepts each piece, so a failure from Feed must come from the reading itself.
  auto none = [](std::string_view) { return Ok(); };
  SynthesisObjects html;
  // Leading blanks are skipped before the first value, which is why the message names '<' and not
  // a space.
  auto refused = html.Feed("  <html>busy</html>", none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "解析火山语音流失败: invalid character '<' looking for beginning of value");

  SynthesisObjects huge;
  // The nine bytes before the data push the object over the limit while it is still open, so the
  // limit has to act without waiting for a closing brace.
  auto too_large = huge.Feed(R"({"data":")" + std::string(SynthesisObjects::kMaxObjectBytes, 'A'), none);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "解析火山语音流失败: object too large");
}

TEST(VoiceFrames, ServiceErrorText) {
  // The form is label, code in brackets, then the service's text with its outer blanks removed. A
  // blank text is replaced by a fixed sentence, so the message never ends at the colon.
  EXPECT_EQ(ASRServiceError("ASR 错误", 45000001, "  bad audio ").message, "ASR 错误 (45000001): bad audio");
  EXPECT_EQ(ASRServiceError("ASR 错误", -1, " ").message, "ASR 错误 (-1): 服务端未返回错误说明");
}

// Line markers are dropped and the remaining lines joined with one space. Fenced code becomes a
// fixed phrase, and images and links leave their label. Table bars turn into commas, so a table's
// |---|---| row is still spoken while a lone --- line vanishes. Seven hashes are no heading and
// stay, as do single underscores and single tildes, unlike their doubled forms.
TEST(VoiceText, SpeechTextOfMarkdown) {
  struct Case {
    const char* markdown;
    const char* spoken;
  };
  for (const Case& c : std::vector<Case>{
           {"## 标题\n- 第一项\n> 引用里有**重点**", "标题 第一项 引用里有重点"},
           {"先说一句。\n```cpp\nint x = 1;\n```\n再说一句。", "先说一句。 代码内容 再说一句。"},
           {"| 名称 | 数量 |\n|---|---|\n| 苹果 | 3 |", "， 名称 ， 数量 ， ，---，---， ， 苹果 ， 3 ，"},
           {"上文\n---\n***\n下文", "上文 下文"},
           {"看 ![示意图](a.png) 和 [文档](https://x.example/a)", "看 示意图 和 文档"},
           {"1. 一\n2) 二\n+ 三", "一 二 三"},
           {"__粗__ ~~删~~ `代码` *斜* _单_ ~单~", "粗 删 代码 斜 _单_ ~单~"},
           {"####### 七个井号", "####### 七个井号"},
           {"  \n\n  ", ""},
           {"```\n只有代码\n```", "代码内容"},
       }) {
    SCOPED_TRACE(c.markdown);
    EXPECT_EQ(SpeechText(c.markdown), c.spoken);
  }
}

// Blocks of other types are passed over even when they carry a text key. Among text blocks a blank
// one does not count, so the paragraph before it wins. The result is trimmed, a number is read as
// its digits, and content that is not a JSON list gives an empty string.
TEST(VoiceText, FinalTextIsTheLastNonBlankTextBlock) {
  struct Case {
    const char* content;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {R"([{"type":"text","text":"前一段"},{"type":"text","text":"  "}])", "前一段"},
           {R"([{"type":"text","text":" 一 "},{"type":"tool_use","text":"二"},{"type":"thinking","text":"想"}])", "一"},
           {R"([{"type":"tool_use","name":"bash"},{"type":"tool_result","text":"out"}])", ""},
           {R"([{"type":"sender_meta","role_id":"r"},{"type":"text","text":42}])", "42"},
           {"not json", ""},
           {R"({"type":"text","text":"not a list"})", ""},
       }) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(FinalText(c.content), c.text);
  }
}

// Builds the chunks by hand so a case can bend one field. With nothing before fmt the header is 12
// + 8 + 16 + 8 = 44 bytes. For 16 kHz mono 16-bit the derived fields are 32000 bytes a second and
// 2 bytes a sample frame. The RIFF size leaves out its own first 8 bytes.
std::string Wav(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& pcm,
                const std::string& before_fmt = "") {
  auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  std::string fmt = "fmt " + le32(16) + le16(format) + le16(channels) + le32(rate) +
                    le32(rate * channels * bits / 8) + le16(static_cast<uint16_t>(channels * bits / 8)) + le16(bits);
  std::string body = "WAVE" + before_fmt + fmt + "data" + le32(static_cast<uint32_t>(pcm.size())) + pcm;
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

TEST(VoiceWav, OnlySixteenKilohertzMonoPcmIsAccepted) {
  const std::string pcm(3200, '\x01');
  // A chunk with an odd size is followed by a pad byte that its size does not count. The reader
  // must step 8 + 3 + 1 = 12 bytes to land on fmt; without the pad it would read the next name one
  // byte early.
  const std::string odd_chunk = std::string("LIST") + std::string("\x03\x00\x00\x00", 4) + "abc" + std::string(1, '\0');
  std::string huge = Wav(1, 1, 16000, 16, pcm);
  // The data size is the four bytes just before the samples. Added to the offset 44 in 32 bits,
  // 0xFFFFFFF0 would wrap round to 28 and pass for a size within the file.
  huge.replace(huge.size() - pcm.size() - 4, 4, std::string("\xF0\xFF\xFF\xFF", 4));  // a data size near 4 GiB
  struct Case {
    const char* name;
    std::string wav;
    std::string error;
  };
  // The lengths pick which check answers. The mp3 is 104 bytes, long enough but without RIFF,
  // while 43 bytes is one short of the smallest header. The short fmt file is exactly 44 bytes, so
  // it passes the length check and fails on its 8-byte fmt chunk.
  for (const Case& c : std::vector<Case>{
           {"16 kHz mono 16-bit", Wav(1, 1, 16000, 16, pcm), ""},
           {"the meeting recording's header", meeting::WavHeader(static_cast<uint32_t>(pcm.size())) + pcm, ""},
           {"odd chunk before fmt", Wav(1, 1, 16000, 16, pcm, odd_chunk), ""},
           {"44.1 kHz", Wav(1, 1, 44100, 16, pcm), "录音需为 16kHz 单声道 PCM WAV"},
           {"stereo", Wav(1, 2, 16000, 16, pcm), "录音需为 16kHz 单声道 PCM WAV"},
           {"8-bit", Wav(1, 1, 16000, 8, pcm), "录音需为 16kHz 单声道 PCM WAV"},
           {"float samples", Wav(3, 1, 16000, 16, pcm), "录音需为 16kHz 单声道 PCM WAV"},
           {"no audio", Wav(1, 1, 16000, 16, ""), "录音需为 16kHz 单声道 PCM WAV"},
           {"mp3", "ID3\x04" + std::string(100, '\0'), "仅支持 WAV 录音"},
           {"shorter than a header", Wav(1, 1, 16000, 16, "").substr(0, 43), "仅支持 WAV 录音"},
           {"data cut short", Wav(1, 1, 16000, 16, pcm).substr(0, 1000), "WAV 文件损坏"},
           {"size near 4 GiB", huge, "WAV 文件损坏"},
           {"short fmt", "RIFF" + std::string("\x24\x00\x00\x00", 4) + "WAVEfmt " + std::string("\x08\x00\x00\x00", 4) +
                             std::string(8, '\0') + "data" + std::string(4, '\0') + std::string(8, '\0'),
            "WAV fmt 块错误"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = PcmFromWAV(c.wav);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      // The result is the samples alone, whatever header or extra chunk came before them.
      EXPECT_EQ(*got, pcm);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace orv::agent::voice
