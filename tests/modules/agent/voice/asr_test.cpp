// Recognition against the fake speech service: uploads, tickets and the live stream.
#include "modules/agent/meeting/meeting_files.h"
#include "voice_test_support.h"

namespace orv::agent::voice {
namespace {

using Frame = fakes::SpeechService::Frame;

// Saves a complete speech configuration before each test, so a refusal comes from what the test
// itself changes.
class VoiceASRTest : public VoiceServerTest {
 protected:
  void SetUp() override {
    VoiceServerTest::SetUp();
    Configure();
  }

  // The header is computed from the PCM size, so header and data agree unless a test alters the
  // result or the server cuts it.
  static std::string Wav(const std::string& pcm) { return meeting::WavHeader(static_cast<uint32_t>(pcm.size())) + pcm; }

  // The field name can be changed to post a recording where the handler does not look for it.
  test::HttpResponse Upload(const std::string& wav, const std::string& field = "audio") {
    auto [type, body] = test::Multipart({{field, "a.wav", "audio/wav", wav}});
    return Call("POST", "/api/agent/voice/asr", user_, body, type);
  }

  // Extra headers travel with the ticket request alone. The stream URL carries nothing but the
  // ticket, so whatever the headers granted has to be remembered with it.
  std::string Ticket(std::vector<std::pair<std::string, std::string>> headers = {}) {
    test::HttpRequest req;
    req.method = "POST";
    req.url = server_.URL("/api/agent/voice/asr/stream/tickets");
    req.headers = std::move(headers);
    req.headers.emplace_back("Authorization", "Bearer " + user_);
    auto r = test::Fetch(req);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::GetString(Parse(r), "ticket");
  }
  std::string StreamURL(const std::string& ticket) const {
    return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/api/agent/voice/asr/stream?ticket=" + ticket;
  }

  // The audio frames the service received: (sequence, PCM size).
  std::vector<std::pair<int32_t, size_t>> AudioFrames() const {
    std::vector<std::pair<int32_t, size_t>> out;
    // The opening frame has type 1 and takes sequence 1, so audio starts at 2. The last audio
    // frame has its sequence negated.
    for (const auto& f : speech.Frames())
      if (f.type == 2) out.emplace_back(f.sequence, f.payload.size());
    return out;
  }

  // As a fixture member it outlives the sockets, which are locals of the test bodies and use it.
  net::IoThreads io_{1};
};

TEST_F(VoiceASRTest, AnUploadGoesOutIn6400ByteFrames) {
  // One byte more than a full frame, giving 6400 bytes as sequence 2 and the remaining byte as the
  // last frame, -3.
  auto r = Upload(Wav(std::string(6401, '\x02')));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r), *json::Parse(R"({"text":"你好世界"})"));
  const auto frames = speech.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, 1);
  EXPECT_EQ(frames[0].sequence, 1);
  EXPECT_EQ(AudioFrames(), (std::vector<std::pair<int32_t, size_t>>{{2, 6400}, {-3, 1}}));
  // Flags 3 mark the last frame together with its negative sequence.
  EXPECT_EQ(frames[2].flags, 3);

  ASSERT_EQ(speech.Handshakes().size(), 1u);
  const auto handshake = speech.Handshakes()[0];
  std::map<std::string, std::string> h(handshake.begin(), handshake.end());
  EXPECT_EQ(h["X-Api-Resource-Id"], "volc.bigasr.sauc.duration");
  EXPECT_EQ(h["X-Api-App-Key"], "app-1");
  EXPECT_EQ(h["X-Api-Access-Key"], "tok-1");
  // Two missing headers would both read as empty and fail here too.
  EXPECT_NE(h["X-Api-Request-Id"], h["X-Api-Connect-Id"]);
}

TEST_F(VoiceASRTest, UploadAnswers) {
  const std::string pcm(6400, '\x01');
  std::string stereo = Wav(pcm);
  // Byte 22 of a WAV header is the low byte of the channel count, so the file now claims two
  // channels.
  stereo[22] = 2;
  speech.ScriptRecognition({.final_text = ""});
  auto silent = Upload(Wav(pcm));
  ASSERT_EQ(silent.status, 200) << silent.body;
  EXPECT_EQ(Parse(silent), *json::Parse(R"({"text":""})")) << "nothing recognised";
  // The audio fills one frame exactly. That frame is itself the last, with no empty frame after
  // it.
  EXPECT_EQ(AudioFrames(), (std::vector<std::pair<int32_t, size_t>>{{-2, 6400}}));

  // Set before the table below, because its uploads run while the vector is built. The earlier
  // rows do not show this error, so their requests are refused before the service's answer
  // matters.
  speech.ScriptRecognition({.init_error_code = 45000001, .init_error_message = "bad app"});
  struct Case {
    const char* name;
    test::HttpResponse answer;
    std::string detail;
  };
  // The PCM alone reaches the limit and the header pushes the file past it. The answer is that of
  // a damaged WAV, since the header promises more data than was kept.
  std::string cut = Wav(std::string(kMaxRecordingBytes, '\x01'));
  for (const Case& c : std::vector<Case>{
           {"stereo", Upload(stereo), "语音识别失败: 录音需为 16kHz 单声道 PCM WAV"},
           {"mp3", Upload("ID3" + std::string(200, '\x01')), "语音识别失败: 仅支持 WAV 录音"},
           {"cut at 20 MiB", Upload(cut), "语音识别失败: WAV 文件损坏"},
           {"no audio field", Upload(Wav(pcm), "file"), "缺少录音文件"},
           {"not a form", Call("POST", "/api/agent/voice/asr", user_, std::string("{}")), "音频文件过大或格式错误"},
           {"service refuses", Upload(Wav(pcm)), "语音识别失败: ASR 初始化失败 (45000001): bad app"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, 400);
    EXPECT_EQ(Detail(c.answer), c.detail);
  }

  // The mask keeps the stored token, so the refusals below come from the recognition switch.
  Ok("PUT", "/api/agent/voice/config", Json{{"enabled", true}, {"asr_enabled", false}, {"access_token", "********"}});
  auto off = Upload(Wav(pcm));
  EXPECT_EQ(Detail(off), "语音识别尚未完成配置");
  auto ticket = Call("POST", "/api/agent/voice/asr/stream/tickets", user_);
  EXPECT_EQ(ticket.status, 400);
  EXPECT_EQ(Detail(ticket), "语音识别尚未完成配置");
}

TEST_F(VoiceASRTest, LiveStreamRelaysInterimAndFinalResults) {
  speech.ScriptRecognition({.interim_per_audio = true, .final_text = "最终结果"});
  const std::string ticket = Ticket();
  BrowserSocket browser(io_, StreamURL(ticket));
  ASSERT_TRUE(browser.Ok());
  EXPECT_EQ(browser.Next(), *json::Parse(R"({"type":"ready","sample_rate":16000})"));
  browser.SendBinary(std::string(320, '\x01'));
  EXPECT_EQ(browser.Next(), *json::Parse(R"({"type":"result","text":"interim 1","final":false})"));
  browser.SendBinary("");  // ignored, no sequence used
  browser.SendText(R"({"type":"hello"})");
  browser.SendBinary(std::string(640, '\x02'));
  EXPECT_EQ(browser.Next(), *json::Parse(R"({"type":"result","text":"interim 2","final":false})"));
  browser.SendText(R"({"type":"stop"})");
  EXPECT_EQ(browser.Next(), *json::Parse(R"({"type":"result","text":"最终结果","final":true})"));
  // Nothing may follow the final result; the server closes the connection.
  EXPECT_EQ(browser.UntilClosed(), std::vector<Json>{});
  // The opening frame took 1. The two recordings are 2 and 3, and stop sends an empty last frame
  // as -4. Had the empty message been forwarded, these numbers would shift.
  EXPECT_EQ(AudioFrames(), (std::vector<std::pair<int32_t, size_t>>{{2, 320}, {3, 640}, {-4, 0}}));

  // The ticket opened its one stream.
  auto again = test::Get(server_.URL("/api/agent/voice/asr/stream?ticket=" + ticket));
  // The ticket is checked before any upgrade to a WebSocket, so a plain GET is enough to see the
  // refusal.
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(Detail(again), "语音识别连接凭证无效或已过期");
  auto none = test::Get(server_.URL("/api/agent/voice/asr/stream"));
  EXPECT_EQ(none.status, 403);
}

TEST_F(VoiceASRTest, StopBeforeAudioSendsAnEmptyLastFrame) {
  // An empty final text is still an answer and must reach the browser, unlike nullopt, with which
  // the service sends no final result.
  speech.ScriptRecognition({.final_text = ""});
  BrowserSocket browser(io_, StreamURL(Ticket()));
  ASSERT_EQ(json::GetString(browser.Next(), "type"), "ready");
  browser.SendText(R"({"type":"stop"})");
  EXPECT_EQ(browser.Next(), *json::Parse(R"({"type":"result","text":"","final":true})"));
  // No audio came before, so the last frame takes the first audio sequence, 2, negated.
  EXPECT_EQ(AudioFrames(), (std::vector<std::pair<int32_t, size_t>>{{-2, 0}}));
}

TEST_F(VoiceASRTest, ABrowserThatLeavesStillEndsTheServiceSession) {
  speech.ScriptRecognition({.final_text = std::nullopt});
  BrowserSocket browser(io_, StreamURL(Ticket()));
  ASSERT_EQ(json::GetString(browser.Next(), "type"), "ready");
  browser.SendBinary(std::string(100, '\x01'));
  // Without this wait the departure could overtake the audio, and the last frame might not be
  // numbered -3.
  ASSERT_TRUE(speech.WaitForFrame([](const Frame& f) { return f.type == 2 && f.sequence == 2; }));
  browser.Leave();
  // The server itself has to send the last frame, as no stop came from the browser.
  EXPECT_TRUE(speech.WaitForFrame([](const Frame& f) { return f.type == 2 && f.sequence == -3 && f.flags == 3; }));
}

TEST_F(VoiceASRTest, NoFinalAnswerAfterStopTimesOut) {
  // The service stays silent after the last frame, so the server's own time limit has to end the
  // wait.
  speech.ScriptRecognition({.final_text = std::nullopt});
  BrowserSocket browser(io_, StreamURL(Ticket()));
  ASSERT_EQ(json::GetString(browser.Next(), "type"), "ready");
  browser.SendText(R"({"type":"stop"})");
  EXPECT_EQ(browser.Next(), *json::Parse(R"({"type":"error","message":"等待最终识别结果超时"})"));
  browser.UntilClosed();
}

TEST_F(VoiceASRTest, TicketsExpireAndCarryTheMeetingHeader) {
  const std::string old = Ticket();
  // Moves the clock the server reads instead of sleeping; 61 seconds are enough for a ticket to
  // expire.
  now_ = now_.load() + std::chrono::seconds(61);
  auto expired = test::Get(server_.URL("/api/agent/voice/asr/stream?ticket=" + old));
  EXPECT_EQ(expired.status, 403);
  // Presenting an expired ticket also removes it from the store.
  EXPECT_EQ(server_.server().Services().Get<ASRTickets>().Size(), 0u);

  // Made while the meeting header was "1", a ticket opens a stream with voice switched off.
  Ok("PUT", "/api/agent/voice/config", Json{{"enabled", false}, {"access_token", "********"}});
  // The header is sent for the ticket and not for the stream, so the permission must be held by
  // the ticket.
  const std::string meeting = Ticket({{"X-Vantrel-Meeting-Voice", "1"}});
  BrowserSocket browser(io_, StreamURL(meeting));
  EXPECT_EQ(json::GetString(browser.Next(), "type"), "ready");

  // An expired ticket leaves the store when the next one is made.
  Ticket({{"X-Vantrel-Meeting-Voice", "1"}});
  now_ = now_.load() + std::chrono::seconds(61);
  Ticket({{"X-Vantrel-Meeting-Voice", "1"}});
  // The meeting ticket was spent by its stream and the unused one expired, so just the new ticket
  // is left. Without the clean-up on creation the size would be 2.
  EXPECT_EQ(server_.server().Services().Get<ASRTickets>().Size(), 1u);
}

TEST_F(VoiceASRTest, AServiceThatRefusesTheSessionIsReported) {
  speech.ScriptRecognition({.init_error_code = 45000002, .init_error_message = ""});
  BrowserSocket browser(io_, StreamURL(Ticket()));
  // The error takes the place of the ready message, so ready is not sent before the service has
  // accepted the session. An empty service message is replaced by a fixed text.
  EXPECT_EQ(browser.Next(),
            *json::Parse(R"({"type":"error","message":"语音识别初始化失败 (45000002): 服务端未返回错误说明"})"));
  browser.UntilClosed();
}

}  // namespace
}  // namespace orv::agent::voice
