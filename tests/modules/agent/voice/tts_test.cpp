// Reading stored messages aloud against the fake speech service: the audio cache, failures,
// the voice of the speaker, and who may ask.
#include <fstream>
#include <thread>

#include "modules/agent/voice/tts.h"
#include "platform/httpclient/httpclient.h"
#include "support/recording_writer.h"
#include "support/test_support.h"
#include "voice_test_support.h"

namespace orv::agent::voice {
namespace {

using fakes::SpeechService;

// Every test starts with a complete configuration and one Markdown message, m1 in session s1,
// which belongs to the ordinary user.
class VoiceTTSTest : public VoiceServerTest {
 protected:
  void SetUp() override {
    VoiceServerTest::SetUp();
    Configure();
    InsertSession("s1", user_id_);
    InsertMessage("s1", "m1", TextContent("## 你好\n- **世界**"));
  }

  // An index past the last call gives an empty map, so a call that was not made shows up as a
  // failed comparison and not as a crash.
  std::map<std::string, std::string> SentHeaders(size_t call) {
    const auto calls = speech.SynthesisCalls();
    if (call >= calls.size()) return {};
    return {calls[call].headers.begin(), calls[call].headers.end()};
  }
  // The voice named in the given synthesis call, or an empty string when there was no such call.
  std::string Speaker(size_t call) {
    const auto calls = speech.SynthesisCalls();
    return call < calls.size() ? json::GetString(calls[call].body["req_params"], "speaker") : "";
  }
};

TEST_F(VoiceTTSTest, MissStreamsAndCachesThenHitServesTheSameBytes) {
  // The empty piece adds nothing and does not end the stream. The last piece, made with 20000000,
  // is still taken as audio, giving first-second.
  speech.ScriptSynthesis({.objects = {SpeechService::AudioObject("first-"), SpeechService::AudioObject("", 0),
                                      SpeechService::AudioObject("second", 20000000)}});
  auto miss = Speak("s1", "m1");
  ASSERT_EQ(miss.status, 200) << miss.body;
  EXPECT_EQ(miss.body, "first-second");
  EXPECT_EQ(miss.Header("X-Voice-Cache"), "MISS");
  EXPECT_EQ(miss.Header("Content-Type"), "audio/L16;rate=24000;channels=1");
  EXPECT_EQ(miss.Header("X-Voice-Sample-Rate"), "24000");
  EXPECT_EQ(miss.Header("Cache-Control"), "no-store");
  EXPECT_EQ(miss.Header("X-Content-Type-Options"), "nosniff");
  // The answer is sent while the audio is still arriving, so its length cannot be announced.
  EXPECT_EQ(miss.Header("Content-Length"), "");

  // What the service was asked.
  ASSERT_EQ(speech.SynthesisCalls().size(), 1u);
  auto sent = SentHeaders(0);
  EXPECT_EQ(sent["X-Api-App-Id"], "app-1");
  EXPECT_EQ(sent["X-Api-Access-Key"], "tok-1");
  EXPECT_EQ(sent["X-Api-Resource-Id"], "seed-tts-2.0");
  // The length of a UUID in text form.
  EXPECT_EQ(sent["X-Api-Request-Id"].size(), 36u);
  const Json body = speech.SynthesisCalls()[0].body;
  // The heading, list and bold marks are removed, and the line break becomes a blank.
  EXPECT_EQ(body["req_params"]["text"], "你好 世界");
  EXPECT_EQ(body["req_params"]["speaker"], "saturn_zh_female_cancan_tob");
  EXPECT_EQ(body["req_params"]["audio_params"], *json::Parse(R"({"format":"pcm","sample_rate":24000})"));
  // The user id is a separate value, not the request id used twice.
  EXPECT_NE(body["user"]["uid"], sent["X-Api-Request-Id"]);

  auto hit = Speak("s1", "m1");
  ASSERT_EQ(hit.status, 200);
  EXPECT_EQ(hit.body, miss.body);
  EXPECT_EQ(hit.Header("X-Voice-Cache"), "HIT");
  // A hit is read from a finished file, so its length is known.
  EXPECT_EQ(hit.Header("Content-Length"), std::to_string(miss.body.size()));
  EXPECT_EQ(hit.Header("X-Content-Type-Options"), "");
  // Still one call: the hit did not reach the speech service.
  EXPECT_EQ(speech.SynthesisCalls().size(), 1u);
  // The full listing also shows that no temporary file is left beside the finished one. The name
  // depends on the message and the voice.
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{
                              std::filesystem::path(TTSCachePath("m1", "saturn_zh_female_cancan_tob")).filename().string()});

  // Another voice is another cache file.
  Ok("PUT", "/api/agent/voice/config",
     Json{{"enabled", true}, {"default_voice_id", "zh_female_vv_uranus_bigtts"}, {"access_token", "********"}});
  auto other = Speak("s1", "m1");
  EXPECT_EQ(other.Header("X-Voice-Cache"), "MISS");
  EXPECT_EQ(Speaker(1), "zh_female_vv_uranus_bigtts");
  // The file of the earlier voice stays, so going back to that voice could hit again.
  EXPECT_EQ(CacheFiles().size(), 2u);
}

TEST_F(VoiceTTSTest, AnEmptyCacheFileIsDeletedAndMisses) {
  const std::string path = TTSCachePath("m1", "saturn_zh_female_cancan_tob");
  // Nothing has been synthesised yet in this test, so the directory may be missing and the file
  // could not be created.
  std::filesystem::create_directories(CacheDir());
  { std::ofstream(path).flush(); }
  speech.ScriptSynthesis({.objects = {SpeechService::AudioObject("pcm")}});
  // Served as a hit, the empty file would give silence for this message each time. It has to count
  // as a miss, and the new audio then takes its path.
  auto r = Speak("s1", "m1");
  EXPECT_EQ(r.Header("X-Voice-Cache"), "MISS");
  EXPECT_EQ(test::ReadFile(path), "pcm");
}

TEST_F(VoiceTTSTest, FailureBeforeAudioAnswers400AndLeavesNoFile) {
  struct Case {
    const char* name;
    SpeechService::SynthesisScript script;
    std::string detail;
  };
  // A blank service message becomes a fixed text, and an error body is trimmed. The number in the
  // last row is 2^64-1, too large for a signed 64-bit integer.
  for (const Case& c : std::vector<Case>{
           {"service code", {.objects = {Json{{"code", 45000000}, {"message", " "}}}},
            "语音合成失败: 火山语音合成失败 (45000000)：服务端未返回错误说明"},
           {"status 401", {.status = 401, .error_body = "  invalid token \n"},
            "语音合成失败: 火山语音合成请求失败 (401)：invalid token"},
           {"no audio", {.objects = {Json{{"code", 0}, {"data", ""}}}},
            "语音合成失败: 火山语音服务未返回音频，请检查当前音色是否已开通并与资源 ID 匹配"},
           {"bad base64", {.objects = {Json{{"code", 0}, {"data", "***"}}}}, "语音合成失败: 解析火山音频数据失败: "},
           {"an HTML page", {.raw_body = "<html>busy</html>"},
            "语音合成失败: 解析火山语音流失败: invalid character '<' looking for beginning of value"},
           {"a code beyond 64 bits", {.raw_body = R"({"code":18446744073709551615,"data":"AAA="})"},
            "语音合成失败: 解析火山语音流失败: json: cannot unmarshal code"},
       }) {
    SCOPED_TRACE(c.name);
    speech.ScriptSynthesis(c.script);
    auto r = Speak("s1", "m1");
    EXPECT_EQ(r.status, 400);
    // Only the start is compared, because the base64 row leaves the decoder's own wording open.
    EXPECT_TRUE(Detail(r).starts_with(c.detail)) << Detail(r);
    // An error can still be sent as JSON with status 400 because no audio, and so no audio header,
    // has gone out.
    EXPECT_TRUE(r.Header("Content-Type").starts_with("application/json"));
    // All rows ask for the same message, so a file left by one failure could be served as a hit to
    // the next row.
    EXPECT_EQ(CacheFiles(), std::vector<std::string>{});
  }
}

TEST_F(VoiceTTSTest, AClientGoneMidStreamLeavesNoCacheFile) {
  // The service stalls after the first piece, so the client is sure to leave while the synthesis
  // is unfinished.
  speech.ScriptSynthesis({.objects = {SpeechService::AudioObject("part"), SpeechService::AudioObject("rest")},
                          .stall_after_first = true});
  httpclient::Request req;
  req.method = "POST";
  req.url = server_.URL("/api/agent/voice/tts/stream");
  req.headers = {{"Authorization", "Bearer " + user_}, {"Content-Type", "application/json"}};
  req.body = R"({"session_id":"s1","message_id":"m1"})";
  std::string got;
  // Returning false ends the transfer from inside the callback, which closes the connection to the
  // server.
  req.on_body = [&](std::string_view piece) {
    got.append(piece);
    return false;  // leave after the first audio
  };
  (void)httpclient::Do(req);
  EXPECT_EQ(got, "part");
  EXPECT_TRUE(speech.WaitForAbandonedSynthesis());
  // The handler deletes its temporary file on its way out.
  for (int i = 0; i < 200 && !CacheFiles().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CacheFiles(), std::vector<std::string>{});
}

// A client that has gone once it holds `leaves_after` bytes: from then on every write and flush
// says so, as the server's writer does when the hang-up is seen.
class LeavingClient : public test::RecordingWriter {
 public:
  explicit LeavingClient(size_t leaves_after) : leaves_after_(leaves_after) {}
  // The base class records the data first, so the piece that reaches the limit is kept in body
  // although this write already reports the client as gone.
  bool Write(std::string_view data) override { return RecordingWriter::Write(data) && body.size() < leaves_after_; }
  bool Flush() override { return RecordingWriter::Flush() && body.size() < leaves_after_; }

 private:
  size_t leaves_after_;
};

TEST(VoiceTTSCache, AHitIsServedOnceEveryByteWasHandedOver) {
  test::TempDir dir;
  // 100 KiB is copied as 64 KiB and then 36 KiB.
  const std::string audio(100 * 1024, '\x05');  // two pieces of the copy
  ASSERT_TRUE(test::WriteFile(dir.Join("hit.pcm"), audio));
  struct Case {
    const char* name;
    size_t leaves_after;
    bool served;
  };
  // The second client reports itself gone on the very write that completes the 102400 bytes, and
  // that still counts as served. The third is gone at 65536 bytes with 36 KiB outstanding, so the
  // copy is incomplete.
  for (const Case& c : std::vector<Case>{
           {"a client that stays", SIZE_MAX, true},
           {"a client that closes right after the last byte", audio.size(), true},
           {"a client gone after the first piece", 64 * 1024, false},
       }) {
    SCOPED_TRACE(c.name);
    LeavingClient client(c.leaves_after);
    auto served = WriteCachedAudio(client, dir.Join("hit.pcm"));
    // A value of false and an error both count as not served.
    EXPECT_EQ(served.has_value() && *served, c.served) << (served ? "" : served.error().message);
    // The length is that of the whole file even for the client that left early, so it is set
    // before the copying.
    EXPECT_EQ(client.headers.Get("Content-Length"), std::to_string(audio.size()));
  }
}

TEST_F(VoiceTTSTest, TheSpeakersVoice) {
  InsertRole("narrator", "zh_male_haoyu_uranus_bigtts");
  // Inactive on purpose: a message this role has already sent is still read in its voice.
  InsertRole("singer", "zh_female_xiaoxue_uranus_bigtts", /*active=*/false);
  InsertSession("s2", user_id_, "narrator");
  struct Case {
    const char* message_id;
    Json content;
    const char* speaker;
  };
  const Json text{{"type", "text"}, {"text", "你好"}};
  // Without sender_meta the session's role speaks, and a blank role_id falls back to it too. A
  // missing or null role_id means a person, read in the default voice, as is an unknown role. Type
  // and role_id are trimmed before they are compared.
  for (const Case& c : std::vector<Case>{
           {"own-role", Json::array({text}), "zh_male_haoyu_uranus_bigtts"},
           {"person", Json::array({Json{{"type", "sender_meta"}, {"name", "小王"}}, text}), "saturn_zh_female_cancan_tob"},
           {"person-null", Json::array({Json{{"type", "sender_meta"}, {"role_id", nullptr}}, text}),
            "saturn_zh_female_cancan_tob"},
           {"group-member", Json::array({Json{{"type", " sender_meta "}, {"role_id", " singer "}}, text}),
            "zh_female_xiaoxue_uranus_bigtts"},
           {"blank-role", Json::array({Json{{"type", "sender_meta"}, {"role_id", " "}}, text}),
            "zh_male_haoyu_uranus_bigtts"},
           {"unknown-voice", Json::array({Json{{"type", "sender_meta"}, {"role_id", "ghost"}}, text}),
            "saturn_zh_female_cancan_tob"},
       }) {
    SCOPED_TRACE(c.message_id);
    // Each row gets its own message id, since a repeated one could be answered from the cache
    // without a synthesis call to inspect.
    InsertMessage("s2", c.message_id, c.content);
    // The number of calls so far is the index of the call this row will cause.
    const size_t before = speech.SynthesisCalls().size();
    speech.ScriptSynthesis({.objects = {SpeechService::AudioObject("x")}});
    auto r = Speak("s2", c.message_id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Speaker(before), c.speaker);
  }
}

TEST_F(VoiceTTSTest, WhoMayAskAndWhatIsSpeakable) {
  const int64_t other = InsertUser("other", "secret123");
  InsertSession("theirs", other);
  InsertMessage("theirs", "t1", TextContent("别人的"));
  InsertSession("s3", user_id_);
  InsertMessage("s1", "tools", Json::array({Json{{"type", "tool_use"}, {"name", "bash"}}}));
  struct Case {
    std::string session_id, message_id;
    int status;
    std::string detail;
  };
  // Another user's session is answered as not existing, not as forbidden. m1 exists, but in s1, so
  // asking for it through s3 fails. The last message holds nothing but a tool call and has no text
  // to read.
  for (const Case& c : std::vector<Case>{{"theirs", "t1", 404, "会话不存在"},
                                         {"s3", "m1", 404, "消息不存在"},
                                         {"s1", "tools", 400, "消息没有可播放的正文"}}) {
    SCOPED_TRACE(c.session_id + "/" + c.message_id);
    auto r = Speak(c.session_id, c.message_id);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Detail(r), c.detail);
  }
  auto bad = Call("POST", "/api/agent/voice/tts/stream", user_, std::string("[]"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Detail(bad), "请求参数错误");
  // All these requests are refused before the speech service is called.
  EXPECT_TRUE(speech.SynthesisCalls().empty());
}

TEST_F(VoiceTTSTest, TheMeetingHeaderSwitchesVoiceOnForOneRequest) {
  Ok("PUT", "/api/agent/voice/config", Json{{"enabled", false}, {"access_token", "********"}});
  speech.ScriptSynthesis({.objects = {SpeechService::AudioObject("pcm")}});
  // The value "true" does not switch voice on, while "1" does.
  auto off = Speak("s1", "m1", {{"X-Vantrel-Meeting-Voice", "true"}});
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(Detail(off), "语音服务尚未完成配置");
  auto on = Speak("s1", "m1", {{"X-Vantrel-Meeting-Voice", "1"}});
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(Ok("GET", "/api/agent/voice/config")["enabled"], false) << "the stored row is unchanged";
}

}  // namespace
}  // namespace orv::agent::voice
