// The speech settings through the real server: defaults, normalisation on save, the masked
// token, the administrator rule, the public view and hybrid mode.
#include <map>
#include <set>

#include "fakes/remote_platform.h"
#include "modules/agent/hybrid/hybrid.h"
#include "modules/agent/voice/config.h"
#include "modules/agent/voice/voice.h"
#include "voice_test_support.h"

namespace orv::agent::voice {
namespace {

// The first entry of the built-in list, which a save picks as default voice when the body names
// none.
constexpr const char* kFirstVoice = "saturn_zh_female_cancan_tob";

using VoiceSettingsTest = VoiceServerTest;

TEST_F(VoiceSettingsTest, DefaultsWithoutAStoredRow) {
  Json c = Ok("GET", "/api/agent/voice/config");
  EXPECT_EQ(c["enabled"], false);
  // On without a stored row, whereas a save that omits this switch turns it off.
  EXPECT_EQ(c["auto_play"], true);
  EXPECT_EQ(c["conversation_silence_ms"], 1800);
  EXPECT_EQ(c["tts_resource_id"], "seed-tts-2.0");
  // Reading does not fill in a default voice; saving does.
  EXPECT_EQ(c["default_voice_id"], "");
  EXPECT_EQ(c["access_token"], "");
  ASSERT_EQ(c["voices"].size(), 96u);
  // The demo address is copied from the answer itself, so this pins the set of keys and the other
  // values but asks of demo_url only that it is a string.
  EXPECT_EQ(c["voices"][0], *json::Parse(R"({"id":"saturn_zh_female_cancan_tob","name":"知性灿灿",)"
                                        R"("description":"中文 · 角色扮演","cluster":"volcano_tts",)"
                                        R"("demo_url":")" + c["voices"][0]["demo_url"].get<std::string>() +
                                        R"(","enabled":true})"));
  EXPECT_FALSE(ConversationRequiresWakeWord(server_.server().Context()));
}

TEST_F(VoiceSettingsTest, BuiltInListKeepsItsShape) {
  const auto voices = BundledDefaultVoices();
  ASSERT_EQ(voices.size(), 96u);
  std::map<std::string, int> descriptions;
  int saturn = 0, uranus = 0, wav = 0;
  std::set<std::string> ids;
  for (const auto& v : voices) {
    ++descriptions[v.description];
    // Each true adds one to the counter.
    saturn += v.id.starts_with("saturn_") && v.id.ends_with("_tob");
    uranus += v.id.ends_with("_uranus_bigtts");
    // The demo address is optional, so its presence is tested before its ending.
    wav += v.demo_url && v.demo_url->ends_with(".wav");
    EXPECT_EQ(v.cluster, "volcano_tts");
    EXPECT_TRUE(v.enabled);
    ids.insert(v.id);
  }
  // As many distinct ids as voices, so no id occurs twice. Saving matches voices by id and relies
  // on that.
  EXPECT_EQ(ids.size(), 96u);
  EXPECT_EQ(saturn, 6);
  // An id cannot end in both suffixes, so 6 and 90 together account for all 96 voices.
  EXPECT_EQ(uranus, 90);
  EXPECT_EQ(wav, 6);
  // The seven groups also add up to 96. Whoever edits the built-in list has to adjust these counts
  // with it.
  EXPECT_EQ(descriptions, (std::map<std::string, int>{{"中文 · 通用场景", 49},
                                                       {"中文 · 角色扮演", 27},
                                                       {"中文 · 视频配音", 8},
                                                       {"中文 · 有声阅读", 8},
                                                       {"中文 · 客服场景", 2},
                                                       {"中文 · 教育场景", 1},
                                                       {"中文 · 多情感", 1}}));
}

TEST_F(VoiceSettingsTest, SaveNormalisesTheWholeBody) {
  struct Case {
    Json silence;  // null: key left out
    int64_t stored;
  };
  // The silence is clamped to 500 to 5000, so 100 becomes 500 and 9000 becomes 5000. Zero is
  // treated like a missing key and gives the default 1800, not the lower bound.
  for (const Case& c : std::vector<Case>{{100, 500}, {9000, 5000}, {0, 1800}, {nullptr, 1800}, {2500, 2500}}) {
    SCOPED_TRACE(json::Dump(c.silence));
    Json body{{"enabled", true}, {"tts_resource_id", "  "}};
    // Null in the table stands for a body without the key; a JSON null is not sent.
    if (!c.silence.is_null()) body["conversation_silence_ms"] = c.silence;
    Json saved = Ok("PUT", "/api/agent/voice/config", body);
    EXPECT_EQ(saved["conversation_silence_ms"], c.stored);
    EXPECT_EQ(saved["tts_resource_id"], "seed-tts-2.0");
    EXPECT_EQ(saved["default_voice_id"], kFirstVoice);
    EXPECT_EQ(saved["voices"].size(), 96u) << "a body without voices stores the built-in list";
    EXPECT_EQ(saved["auto_play"], false) << "an omitted switch is off";
  }

  // Taken from the built-in list, so that the body below holds one known id, one new id and one
  // blank id.
  const std::string second = BundledDefaultVoices()[1].id;
  Json saved = Ok("PUT", "/api/agent/voice/config",
                  Json{{"conversation_require_wake_word", true},
                       {"default_voice_id", "nobody"},
                       {"voices", Json::array({Json{{"id", " zh_male_yunzhou_mars_bigtts "}, {"name", "云舟"}},
                                               Json{{"id", "  "}, {"name", "blank"}},
                                               Json{{"id", second}, {"name", "改名"}, {"enabled", false}}})}});
  // The earlier saves had switched this on. The body above omits it, so a save replaces the
  // switches and does not merge them with the stored ones.
  EXPECT_EQ(saved["enabled"], false);
  EXPECT_EQ(saved["default_voice_id"], "nobody") << "an id naming no voice stays";
  const Json& voices = saved["voices"];
  // The 96 built-in voices plus the new one. The entry with the blank id is dropped, and the known
  // id does not add a second entry.
  ASSERT_EQ(voices.size(), 97u);
  // A known id keeps its place in the list, here index 1.
  EXPECT_EQ(voices[1]["id"], second);
  EXPECT_EQ(voices[1]["name"], "改名");
  // The body sent false for this voice; the saved entry is enabled all the same.
  EXPECT_EQ(voices[1]["enabled"], true);
  EXPECT_FALSE(voices[1].contains("demo_url")) << "the stored entry replaces the whole built-in one";
  // New voices follow the built-in ones, and the blanks around the id are trimmed.
  EXPECT_EQ(voices[96]["id"], "zh_male_yunzhou_mars_bigtts");
  EXPECT_TRUE(ConversationRequiresWakeWord(server_.server().Context()));
}

TEST_F(VoiceSettingsTest, TokenIsSealedAtRestAndMaskedInAnswers) {
  Json saved = Configure();
  EXPECT_EQ(saved["access_token"], "********");
  EXPECT_EQ(saved["app_id"], "app-1");
  EXPECT_EQ(saved["default_voice_id"], kFirstVoice);
  // Searches the raw stored row, since the API would show the mask whatever had been stored.
  EXPECT_EQ(StoredRow().find("tok-1"), std::string::npos);
  EXPECT_NE(StoredRow().find("app-1"), std::string::npos) << "the app id stays plain";

  // The administrator view sent back unchanged keeps both; so do blanks.
  Json view = Ok("GET", "/api/agent/voice/config");
  EXPECT_EQ(view["access_token"], "********");
  // The body now carries the mask as its token. Storing it literally would lose the real token,
  // which the decrypted credentials below would reveal.
  Ok("PUT", "/api/agent/voice/config", view);
  view["access_token"] = "";
  view["app_id"] = "  ";
  Ok("PUT", "/api/agent/voice/config", view);

  // The credentials route hands out the real ones, sealed.
  Json envelope = Ok("GET", "/api/agent/voice/client-credentials");
  EXPECT_EQ(envelope["version"], "v1");
  // The envelope is opened with the passphrase derived from the server's own settings, the way a
  // client sharing them would do it.
  auto passphrase = hybrid::EnvelopePassphrase(server_.server().Settings());
  ASSERT_TRUE(passphrase);
  auto plain = hybrid::DecryptVoiceConfig(*passphrase, {envelope["version"].get<std::string>(), envelope["payload"].get<std::string>()});
  ASSERT_TRUE(plain) << plain.error().message;
  // Still the values from Configure, after one save with the mask and one with blanks.
  EXPECT_EQ(*json::Parse(*plain), *json::Parse(R"({"app_id":"app-1","access_token":"tok-1"})"));

  // A new token replaces the old one.
  view["access_token"] = "tok-2";
  // The app id in this body is still blank, so the token can be changed without entering the app
  // id again.
  Ok("PUT", "/api/agent/voice/config", view);
  Json again = Ok("GET", "/api/agent/voice/client-credentials");
  plain = hybrid::DecryptVoiceConfig(*passphrase, {again["version"].get<std::string>(), again["payload"].get<std::string>()});
  ASSERT_TRUE(plain);
  EXPECT_EQ((*json::Parse(*plain))["access_token"], "tok-2");
}

TEST_F(VoiceSettingsTest, OnlyAdministratorsSeeOrChangeTheSettings) {
  // Tries reading and writing with one token, as the two have separate messages. It serves for an
  // ordinary user and again for an administrator whose role is switched off.
  auto refused = [&](const std::string& token) {
    auto get = Call("GET", "/api/agent/voice/config", token);
    EXPECT_EQ(get.status, 403);
    EXPECT_EQ(Detail(get), "仅管理员可查看语音配置");
    auto put = Call("PUT", "/api/agent/voice/config", token, Json{{"enabled", true}});
    EXPECT_EQ(put.status, 403);
    EXPECT_EQ(Detail(put), "仅管理员可修改语音配置");
  };
  refused(user_);
  // No token at all is 401, while a known user without the right gets 403.
  EXPECT_EQ(Call("GET", "/api/agent/voice/config", "").status, 401);
  // Sent as raw text with a string where a boolean belongs. The administrator passes the role
  // check, so the answer is about the body and names the field.
  auto bad = Call("PUT", "/api/agent/voice/config", admin_, std::string("{\"enabled\": \"yes\"}"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Detail(bad), "语音配置格式错误：字段 \"enabled\" 应为 boolean");

  // The administrator's "admin" role switched off: the code alone does not count.
  auto role = db::Query(DB(), identity::RoleModel()).Where("code = ?", {db::V("admin")}).First();
  ASSERT_TRUE(role);
  // The token is not renewed after this change, so its refusal shows that the role is looked up
  // again for the request and not fixed at login.
  role->is_active = false;
  ASSERT_TRUE(db::Update(DB(), identity::RoleModel(), *role));
  refused(admin_);
}

TEST_F(VoiceSettingsTest, PublicViewGatesTheSwitchesOnEnabled) {
  struct Case {
    bool enabled, asr, conversation, meeting;
    bool want_asr, want_conversation, want_meeting;
  };
  // With voice disabled nothing is on. Without recognition, conversation and the meeting button go
  // off too, even though both were saved as on. The last two rows switch off one of them and leave
  // the other alone.
  for (const Case& c : std::vector<Case>{{false, true, true, true, false, false, false},
                                         {true, false, true, true, false, false, false},
                                         {true, true, false, true, true, false, true},
                                         {true, true, true, false, true, true, false}}) {
    Ok("PUT", "/api/agent/voice/config",
       Json{{"enabled", c.enabled},
            {"asr_enabled", c.asr},
            {"conversation_enabled", c.conversation},
            {"meeting_button_enabled", c.meeting},
            {"auto_play", true},
            {"access_token", "tok-1"}});
    auto r = Call("GET", "/api/agent/voice/capability", user_);
    ASSERT_EQ(r.status, 200) << r.body;
    Json v = Parse(r);
    // The exact number of keys makes the test fail when a field is added, so a new setting cannot
    // reach ordinary users unnoticed.
    EXPECT_EQ(v.size(), 11u);
    // True in each row, even where voice is disabled, so it does not follow the enabled switch.
    EXPECT_EQ(v["feature_enabled"], true);
    // Saved as true each time, so the answer depends on the enabled switch alone.
    EXPECT_EQ(v["auto_play"], c.enabled);
    EXPECT_EQ(v["asr_enabled"], c.want_asr);
    EXPECT_EQ(v["conversation_enabled"], c.want_conversation);
    EXPECT_EQ(v["meeting_button_enabled"], c.want_meeting);
    EXPECT_FALSE(v.contains("access_token"));
    EXPECT_EQ(v["voices"].size(), 96u);
  }
}

// Hybrid mode: the remote platform hands out the speech credentials.
struct RemoteFake {
  fakes::RemotePlatform remote;
};

// RemoteFake comes first among the bases because bases are constructed in that order, and the
// server's settings need the fake's URL. As a plain member the fake would not exist yet when
// VoiceServerTest is constructed. It is also destroyed after the server.
class VoiceHybridTest : protected RemoteFake, public VoiceServerTest {
 protected:
  // Both the server's settings and RemoteCredentials use this passphrase; with two different ones
  // the server could not open the envelope.
  static constexpr const char* kPassphrase = "voice-envelope-passphrase-for-tests";
  VoiceHybridTest()
      : VoiceServerTest("remote_platform_url = " + remote.URL() + "\nvoice_envelope_passphrase = " + kPassphrase + "\n") {}

  // Registers the token with the fake platform, then wraps it in the form this server takes as a
  // bearer: the prefix and the token in unpadded base64url.
  std::string RemoteBearer(const std::string& remote_token) {
    remote.Accept(remote_token);
    return "hybrid:" + crypto::Base64URLRaw(remote_token);
  }
  // Takes the credentials as raw text, so a test can also seal something that is not a valid
  // credentials object.
  void RemoteCredentials(const std::string& plain) {
    auto sealed = hybrid::EncryptVoiceConfig(kPassphrase, plain);
    ASSERT_TRUE(sealed);
    remote.Answer("/api/agent/voice/client-credentials", 200,
                  json::Dump(Json{{"version", sealed->version}, {"payload", sealed->payload}}));
  }
};

TEST_F(VoiceHybridTest, CredentialsComeFromTheRemotePlatformOnly) {
  Json saved = Configure();
  // Configure sent an app id and a token. In hybrid mode neither comes back, and the app id is not
  // in the stored row either.
  EXPECT_EQ(saved["app_id"], "");
  EXPECT_EQ(saved["access_token"], "");
  EXPECT_EQ(StoredRow().find("app-1"), std::string::npos);

  // A remote-platform token passes the administrator rule.
  const std::string bearer = RemoteBearer("remote-1");
  EXPECT_EQ(Call("GET", "/api/agent/voice/config", bearer).status, 200);

  InsertSession("s1", user_id_);
  InsertMessage("s1", "m1", TextContent("你好"));
  speech.ScriptSynthesis({.objects = {fakes::SpeechService::AudioObject("PCM!")}});

  // Speaks without the remote authorization header. The request fails before synthesis, which is
  // why a single call is counted further down.
  auto refused = Speak("s1", "m1");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Detail(refused), "缺少远程登录凭证");

  // The blanks around the app id are trimmed before it is sent to the speech service.
  RemoteCredentials(R"({"app_id":" remote-app ","access_token":"remote-tok"})");
  auto spoken = Speak("s1", "m1", {{"X-Vantrel-Remote-Authorization", " Bearer remote-1 "}});
  ASSERT_EQ(spoken.status, 200) << spoken.body;
  ASSERT_EQ(speech.SynthesisCalls().size(), 1u);
  const auto call = speech.SynthesisCalls()[0];
  std::map<std::string, std::string> sent(call.headers.begin(), call.headers.end());
  EXPECT_EQ(sent["X-Api-App-Id"], "remote-app");
  EXPECT_EQ(sent["X-Api-Access-Key"], "remote-tok");
  // The header was given with a leading blank, and the platform receives it without.
  EXPECT_EQ(remote.Seen().back(), "Bearer remote-1");

  // Credentials that are no JSON object.
  RemoteCredentials("[1]");
  // This token was not used before in the test, so nothing obtained for remote-1 could satisfy the
  // request.
  auto bad = Speak("s1", "m1", {{"X-Vantrel-Remote-Authorization", "Bearer remote-2"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(Detail(bad).starts_with("解析远程语音凭据失败: ")) << Detail(bad);
}

}  // namespace
}  // namespace orv::agent::voice
