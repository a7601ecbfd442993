/*
 * Checks the link to a remote platform: the gateway address, the sealed voice configuration, the
 * passphrase that opens it, and the AI key and voice credentials fetched over HTTP. The remote
 * tests run against a fake platform that returns a set answer per path and records the requests.
 * Voice credentials pass through request, JSON parsing, decryption and a cache keyed by
 * authorization, while the AI key is fetched anew on each call. Error texts are compared
 * literally, as they tell which stage failed. Cache age is driven by a clock that the fixture
 * moves by hand.
 */
#include "modules/agent/hybrid/hybrid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "common/contract/context.h"
#include "fakes/remote_platform.h"
#include "platform/crypto/crypto.h"
#include "support/test_support.h"

namespace orv::agent::hybrid {
namespace {

constexpr char kKeyPath[] = "/api/agent/newapi/syncdata";
constexpr char kVoicePath[] = "/api/agent/voice/client-credentials";
constexpr char kPassphrase[] = "shared-envelope-passphrase-v1";

config::Settings WithSys(std::map<std::string, std::string> extra) {
  config::Settings s;
  s.Sys.Extra = std::move(extra);
  return s;
}

// The placeholder makes an unexpected success fail the text comparison, rather than reading the
// error of a result that has none.
std::string ErrorOf(const auto& result) { return result ? std::string("(no error)") : result.error().message; }

TEST(HybridSettingsTest, AIBaseURLIsReadyForChatCompletions) {
  struct Case {
    const char* setting;
    const char* want;
  };
  // Blanks and trailing slashes go first. Then /v1 is added unless the address already ends in /v1
  // or /chat/completions, in any letter case, which is kept as written. The whole last segment has
  // to match: /v10 is not /v1 and becomes /v10/v1. An address with nothing left after trimming
  // stays empty instead of turning into a bare /v1.
  const Case cases[] = {
      {"https://gw.example/v1/", "https://gw.example/v1"},
      {"https://gw.example/V1", "https://gw.example/V1"},
      {"https://gw.example/api/Chat/Completions", "https://gw.example/api/Chat/Completions"},
      {"https://gw.example/chat/completions//", "https://gw.example/chat/completions"},
      {"https://gw.example", "https://gw.example/v1"},
      {"  https://gw.example/openai///  ", "https://gw.example/openai/v1"},
      {"https://gw.example/v10", "https://gw.example/v10/v1"},
      {"", ""},
      {"  / ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(AIBaseURL(WithSys({{"ai_gateway_url", c.setting}})), c.want);
  }
}

TEST(HybridSettingsTest, EnabledExactlyWhenARemoteAddressIsSet) {
  EXPECT_TRUE(Enabled(WithSys({{"remote_platform_url", "https://platform.example"}})));
  EXPECT_FALSE(Enabled(WithSys({{"remote_platform_url", ""}})));
  // A lone slash between blanks trims to nothing, so it counts as no address.
  EXPECT_FALSE(Enabled(WithSys({{"remote_platform_url", "  /  "}})));
}

// --- the envelope ------------------------------------------------------------

TEST(EnvelopeTest, SealedValuesOpenAndEachSealDiffers) {
  const std::string plain = R"({"app_id":"app-1","access_token":"tok"})";
  auto a = EncryptVoiceConfig(kPassphrase, plain);
  auto b = EncryptVoiceConfig(kPassphrase, plain);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->version, "v1");
  // The same text under the same passphrase must seal differently, because a fresh nonce goes into
  // each payload.
  EXPECT_NE(a->payload, b->payload);
  // nonce | ciphertext | tag, written without padding in the URL alphabet.
  auto raw = crypto::DecodeBase64URLRaw(a->payload);
  ASSERT_TRUE(raw);
  // The plaintext here has 39 bytes, so the payload decodes to 12 + 39 + 16 = 67.
  EXPECT_EQ(raw->size(), 12 + plain.size() + 16);
  EXPECT_EQ(a->payload.find_first_of("=+/"), std::string::npos);
  for (const auto* envelope : {&*a, &*b}) {
    auto opened = DecryptVoiceConfig(kPassphrase, *envelope);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plain);
  }
  // Blanks around the payload are no damage.
  EXPECT_EQ(DecryptVoiceConfig(kPassphrase, {"v1", "  " + a->payload + "\n"}).value_or(""), plain);
  // An empty plaintext seals and opens too.
  auto empty = EncryptVoiceConfig(kPassphrase, "");
  ASSERT_TRUE(empty);
  // The fallback "x" keeps a failed decryption from passing as an empty plaintext.
  EXPECT_EQ(DecryptVoiceConfig(kPassphrase, *empty).value_or("x"), "");
}

// Fixes the format independently of EncryptVoiceConfig: a change made to sealing and opening alike
// would still pass the round trip above, but would fail here and leave values sealed elsewhere
// unreadable.
TEST(EnvelopeTest, OpensAValueSealedByHandWithTheSameRecipe) {
  // The key is SHA-256 of the passphrase; the payload nonce | sealed bytes, base64url raw.
  auto sealed = crypto::SealAesGcm(crypto::Sha256(kPassphrase), "hello");
  ASSERT_TRUE(sealed);
  auto opened = DecryptVoiceConfig(kPassphrase, {"v1", crypto::Base64URLRaw(*sealed)});
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, "hello");
}

TEST(EnvelopeTest, RefusesWhatItCannotOpen) {
  auto good = EncryptVoiceConfig(kPassphrase, "x");  // 29 bytes: a padded form would end in "="
  ASSERT_TRUE(good);
  std::string tampered = good->payload;
  // Character 20 carries bits 120 to 125, which lie in byte 15: past the 12 nonce bytes and the
  // single ciphertext byte, so inside the tag. Choosing between A and B makes sure the character
  // really changes.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    VoiceConfigEnvelope envelope;
    const char* passphrase;
    std::string want;  // the whole message, or its prefix when it ends in ": "
  };
  // The message tells the stage that refused: version, decoding, length, then decryption. 40 bytes
  // of 0xff give a run of slashes in the standard alphabet, which the URL alphabet lacks. 11 bytes
  // cannot hold the nonce and fail the length check; 12 + 15 bytes pass it, but are one byte short
  // of a tag and fail in decryption.
  const Case cases[] = {
      {"capital version", {"V1", good->payload}, kPassphrase, "不支持的语音配置版本"},
      {"no version", {"", good->payload}, kPassphrase, "不支持的语音配置版本"},
      {"padded payload", {"v1", good->payload + "="}, kPassphrase, "语音配置解码失败: "},
      {"standard alphabet", {"v1", crypto::Base64Std(std::string(40, '\xff'))}, kPassphrase, "语音配置解码失败: "},
      {"11 bytes", {"v1", crypto::Base64URLRaw(std::string(11, 'n'))}, kPassphrase, "语音配置密文无效"},
      {"empty payload", {"v1", ""}, kPassphrase, "语音配置密文无效"},
      {"nonce without tag", {"v1", crypto::Base64URLRaw(std::string(12 + 15, 'n'))}, kPassphrase, "语音配置解密失败: "},
      {"tampered", {"v1", tampered}, kPassphrase, "语音配置解密失败: "},
      {"other passphrase", *good, "another-passphrase", "语音配置解密失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = DecryptVoiceConfig(c.passphrase, c.envelope);
    ASSERT_FALSE(opened);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(opened.error().message.starts_with(c.want)) << opened.error().message;
      // A prefix ending in ": " promises a cause, so something has to follow it.
      EXPECT_GT(opened.error().message.size(), c.want.size());
    } else {
      EXPECT_EQ(opened.error().message, c.want);
    }
  }
}

// Points the data folder at a temporary directory, so that no real key file is read or written.
// Members are initialised in the order they are declared, and env_ uses the path of dir_, so dir_
// has to stay first.
class PassphraseTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::ScopedEnv env_{"LOCALAPPDATA", dir_.path().c_str()};
};

TEST_F(PassphraseTest, TheSysSettingWins) {
  EXPECT_EQ(EnvelopePassphrase(WithSys({{"voice_envelope_passphrase", "  from-settings  "}})).value_or(""),
            "from-settings");
  struct stat st {};
  EXPECT_NE(::stat(EnvelopePassphrasePath().c_str(), &st), 0) << "no file is made when a passphrase is set";
}

TEST_F(PassphraseTest, WithoutOneARandomPassphraseIsKeptInTheDataFolder) {
  // Reads the first character of the built-in string: only when that string is empty does the code
  // get as far as the key file.
  if (*build::kVoiceEnvelopePassphrase) GTEST_SKIP() << "this build has a built-in passphrase";
  const std::string path = EnvelopePassphrasePath();
  EXPECT_TRUE(path.starts_with(dir_.path())) << path;
  EXPECT_TRUE(path.ends_with("/static/conf/voice_envelope.key")) << path;
  auto first = EnvelopePassphrase(config::Settings{});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_GE(first->size(), 43u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds a secret, so only its owner may read or write it. The mask removes the file
  // type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::ReadFile(path), *first);
  // Kept: the next start reads the same one, and values sealed with it open.
  auto again = EnvelopePassphrase(WithSys({{"voice_envelope_passphrase", "   "}}));
  // The setting passed here is all blanks, which counts as not set, so the kept file is used.
  EXPECT_EQ(again.value_or(""), *first);

  test::TempDir other;
  test::ScopedEnv elsewhere("LOCALAPPDATA", other.path().c_str());
  // Falling back to *first turns a failure into equality, so an error cannot pass for a different
  // passphrase.
  EXPECT_NE(EnvelopePassphrase(config::Settings{}).value_or(*first), *first) << "another data folder, another passphrase";
}

// --- the AI key ---------------------------------------------------------------

class RemoteLinkTest : public ::testing::Test {
 protected:
  config::Settings Settings() const {
    // The extra slash must not end up doubled in the request path, or the fake's answers, set by
    // exact path, would not be the ones asked for.
    return WithSys({{"remote_platform_url", remote_.URL() + "/"}, {"voice_envelope_passphrase", kPassphrase}});
  }
  ContextPtr ctx_ = Context::Background();
  fakes::RemotePlatform remote_;
};

TEST_F(RemoteLinkTest, ResolveAIKeyAsksThePlatformEveryTime) {
  remote_.Answer(kKeyPath, 200, R"({"data":{"newapi_token_key":"  sk-remote-1 \n","newapi_user_id":7},"success":true})");
  EXPECT_EQ(ResolveAIKey(Settings(), ctx_, "Bearer remote-token").value_or(""), "sk-remote-1");
  EXPECT_EQ(ResolveAIKey(Settings(), ctx_, "Bearer remote-token").value_or(""), "sk-remote-1");
  // Two calls with the same authorization made two requests: unlike voice credentials, the key is
  // not cached.
  EXPECT_EQ(remote_.Count(kKeyPath), 2);
  EXPECT_EQ(remote_.Seen().back(), "Bearer remote-token");
}

TEST_F(RemoteLinkTest, ResolveAIKeyFailures) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::string want;  // the whole message, or its prefix when it ends in ": "
  };
  // A blank key and a missing data object are reported alike. The status is looked at before the
  // body, so 500 and 302 give their number even though one body is JSON and the other empty; a
  // redirect is a failure here.
  const Case cases[] = {
      {"blank key", 200, R"({"data":{"newapi_token_key":"   "}})", "远程平台未返回当前用户的 AI Token"},
      {"no data", 200, R"({"success":true})", "远程平台未返回当前用户的 AI Token"},
      {"server error", 500, R"({"detail":"boom"})", "获取远程 AI Token 失败: HTTP 500"},
      {"redirect", 302, "", "获取远程 AI Token 失败: HTTP 302"},
      {"not JSON", 200, "<html>ok</html>", "解析远程 AI Token 失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_.Answer(kKeyPath, c.status, c.body);
    auto key = ResolveAIKey(Settings(), ctx_, "Bearer t");
    ASSERT_FALSE(key);
    if (c.want.ends_with(": ")) EXPECT_TRUE(key.error().message.starts_with(c.want)) << key.error().message;
    else EXPECT_EQ(key.error().message, c.want);
  }
}

TEST_F(RemoteLinkTest, ResolveAIKeyWithoutAReachablePlatform) {
  EXPECT_EQ(ErrorOf(ResolveAIKey(WithSys({{"remote_platform_url", " "}}), ctx_, "Bearer t")), "远程平台地址未配置");
  const auto closed = WithSys({{"remote_platform_url", "http://127.0.0.1:" + std::to_string(test::FreePort())}});
  EXPECT_TRUE(ErrorOf(ResolveAIKey(closed, ctx_, "Bearer t")).starts_with("获取远程 AI Token 失败: "));
  auto cancelled = Context::WithCancel(ctx_);
  cancelled->Cancel();
  // The platform would answer properly, so the failure below can only come from the cancelled
  // context.
  remote_.Answer(kKeyPath, 200, R"({"data":{"newapi_token_key":"sk"}})");
  EXPECT_TRUE(ErrorOf(ResolveAIKey(Settings(), cancelled, "Bearer t")).starts_with("获取远程 AI Token 失败: "));
}

// --- voice credentials ----------------------------------------------------------

class VoiceCredentialsTest : public RemoteLinkTest {
 protected:
  // The platform hands out plain, sealed with the shared passphrase.
  void Serve(const std::string& plain, const std::string& passphrase = kPassphrase) {
    // Sealing with a passphrase other than the one in Settings() gives an answer that arrives and
    // parses but cannot be opened.
    auto envelope = EncryptVoiceConfig(passphrase, plain);
    ASSERT_TRUE(envelope);
    // The payload can be pasted into the JSON as it is, since its alphabet has no character that
    // needs escaping.
    remote_.Answer(kVoicePath, 200, R"({"version":"v1","payload":")" + envelope->payload + R"("})");
  }
  Result<std::string> Resolve(const std::string& authorization, bool refresh = false) {
    return ResolveVoiceCredentials(Settings(), cache_, ctx_, authorization, refresh);
  }

  // The cache's clock reads now_ through this on each call, so adding to now_ ages the entries
  // without waiting. It is declared before cache_ so that it has a value before the clock can be
  // asked.
  ElapsedClock::TimePoint now_ = ElapsedClock().Now();
  VoiceCredentialCache cache_{ElapsedClock([this] { return now_; })};
};

TEST_F(VoiceCredentialsTest, TwoCallsWithinTenMinutesMakeOneRequest) {
  Serve(R"({"app_id":"a1","access_token":"t1"})");
  EXPECT_EQ(Resolve("Bearer u1").value_or(""), R"({"app_id":"a1","access_token":"t1"})");
  now_ += std::chrono::minutes(9) + std::chrono::seconds(59);
  EXPECT_EQ(Resolve("Bearer u1").value_or(""), R"({"app_id":"a1","access_token":"t1"})");
  EXPECT_EQ(remote_.Count(kVoicePath), 1);
  // Ten minutes after the fetch the entry is stale and the platform is asked again.
  Serve(R"({"app_id":"a2","access_token":"t2"})");
  // This makes the age exactly ten minutes: an entry is fresh at 9:59 and stale at 10:00.
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(Resolve("Bearer u1").value_or(""), R"({"app_id":"a2","access_token":"t2"})");
  EXPECT_EQ(remote_.Count(kVoicePath), 2);
}

TEST_F(VoiceCredentialsTest, RefreshAsksAgainAndRenewsTheEntry) {
  Serve("first");
  ASSERT_EQ(Resolve("Bearer u1").value_or(""), "first");
  Serve("second");
  EXPECT_EQ(Resolve("Bearer u1", true).value_or(""), "second");
  // A refresh skips the lookup but still stores its result; otherwise this call would return
  // "first" from the old entry.
  EXPECT_EQ(Resolve("Bearer u1").value_or(""), "second");
  EXPECT_EQ(remote_.Count(kVoicePath), 2);
}

TEST_F(VoiceCredentialsTest, EntriesAreKeyedByTheTrimmedAuthorization) {
  Serve("creds");
  ASSERT_TRUE(Resolve("Bearer u1"));
  EXPECT_TRUE(Resolve("  Bearer u1\t\n"));
  EXPECT_EQ(remote_.Count(kVoicePath), 1);
  // The platform also receives the trimmed value, so one cache entry stands for one header as
  // sent.
  EXPECT_EQ(remote_.Seen().back(), "Bearer u1");
  EXPECT_TRUE(Resolve("Bearer u2"));
  EXPECT_EQ(remote_.Count(kVoicePath), 2);
  EXPECT_EQ(remote_.Seen().back(), "Bearer u2");
  // The key is a digest, so the cache does not hold the login token itself as a key. SHA-256 gives
  // 32 bytes, hence the 43 characters below.
  EXPECT_EQ(VoiceCredentialCache::KeyOf(" Bearer u1 "), crypto::Base64URLRaw(crypto::Sha256("Bearer u1")));
  EXPECT_EQ(VoiceCredentialCache::KeyOf("Bearer u1").size(), 43u);
}

TEST_F(VoiceCredentialsTest, FailuresAreNeverCached) {
  remote_.Answer(kVoicePath, 503, R"({"message":"维护中"})");
  EXPECT_EQ(ErrorOf(Resolve("Bearer u1")), "请求远程语音配置失败: 维护中");
  Serve("creds", "another-passphrase");
  EXPECT_TRUE(ErrorOf(Resolve("Bearer u1")).starts_with("语音配置解密失败: "));
  Serve("creds");
  EXPECT_EQ(Resolve("Bearer u1").value_or(""), "creds");
  // One request per call: neither the refused request nor the answer that could not be opened left
  // an entry behind.
  EXPECT_EQ(remote_.Count(kVoicePath), 3);
}

TEST_F(VoiceCredentialsTest, ABlankAuthorizationOrNoAddressAsksNobody) {
  EXPECT_EQ(ErrorOf(Resolve(" \t ")), "缺少远程登录凭证");
  EXPECT_EQ(ErrorOf(ResolveVoiceCredentials(WithSys({{"remote_platform_url", ""}}), cache_, ctx_, "Bearer u1", false)),
            "远程平台地址未配置");
  // Both checks come before the request, so the platform sees nothing.
  EXPECT_EQ(remote_.Count(kVoicePath), 0);
}

TEST_F(VoiceCredentialsTest, AFailedAnswerIsToldByItsMessageOrStatusLine) {
  struct Case {
    int status;
    const char* body;
    const char* want;
  };
  // The first usable text among message, detail and error is taken, in that order. Empty, blank
  // and null values are passed over, and so is the literal "<nil>", while the number 42 is turned
  // into text. If nothing is left, or the body is not a JSON object, the status line is shown.
  const Case cases[] = {
      {403, R"({"message":"","detail":"无权获取语音配置"})", "请求远程语音配置失败: 无权获取语音配置"},
      {400, R"({"message":" ","detail":null,"error":"bad request"})", "请求远程语音配置失败: bad request"},
      {401, R"({"message":"请先登录","detail":"ignored"})", "请求远程语音配置失败: 请先登录"},
      {500, R"({"message":"<nil>","code":500})", "请求远程语音配置失败: 500 Internal Server Error"},
      {500, R"({"detail":42})", "请求远程语音配置失败: 42"},
      {502, "<html>Bad Gateway</html>", "请求远程语音配置失败: 502 Bad Gateway"},
      {404, R"(["not","an","object"])", "请求远程语音配置失败: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    remote_.Answer(kVoicePath, c.status, c.body);
    EXPECT_EQ(ErrorOf(Resolve("Bearer u1")), c.want);
  }
}

TEST_F(VoiceCredentialsTest, AnAnswerThatIsNoEnvelope) {
  struct Case {
    const char* body;
    const char* want;  // prefix
  };
  // A numeric version is a parsing failure, while a missing one parses and is then refused as
  // unsupported. With v2 the version is reported before the payload is looked at. "AAAA" decodes
  // to 3 bytes, too few for the 12-byte nonce.
  const Case cases[] = {
      {"not json", "解析远程语音配置失败: "},
      {R"({"version":1,"payload":"x"})", "解析远程语音配置失败: "},
      {R"({"version":"v2","payload":"x"})", "不支持的语音配置版本"},
      {R"({"payload":"x"})", "不支持的语音配置版本"},
      {R"({"version":"v1","payload":"AAAA"})", "语音配置密文无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    remote_.Answer(kVoicePath, 200, c.body);
    EXPECT_TRUE(ErrorOf(Resolve("Bearer u1")).starts_with(c.want)) << ErrorOf(Resolve("Bearer u1"));
  }
}

TEST_F(VoiceCredentialsTest, AtMostEightMiBOfTheAnswerIsRead) {
  auto envelope = EncryptVoiceConfig(kPassphrase, "creds");
  ASSERT_TRUE(envelope);
  const std::string json = R"({"version":"v1","payload":")" + envelope->payload + R"("})";
  // 8 << 20 is 8,388,608 bytes. The blanks fill the answer up to exactly that size, with the JSON
  // at its very end.
  constexpr size_t kLimit = 8 << 20;
  // Leading blanks are valid JSON: an answer that fits is read whole...
  remote_.Answer(kVoicePath, 200, std::string(kLimit - json.size(), ' ') + json);
  EXPECT_EQ(Resolve("Bearer u1", true).value_or(""), "creds");
  // ...one byte more is cut before its end.
  remote_.Answer(kVoicePath, 200, std::string(kLimit - json.size() + 1, ' ') + json);
  // The byte lost is the closing brace, so parsing fails. Refresh is needed here: without it the
  // entry stored by the call above would answer and hide the cut.
  EXPECT_TRUE(ErrorOf(Resolve("Bearer u1", true)).starts_with("解析远程语音配置失败: "));
}

TEST_F(VoiceCredentialsTest, ConcurrentCallsAllGetTheCredentials) {
  Serve("creds");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // i is captured by value because the loop goes on changing it while the threads run. i % 2
  // splits the eight calls over two authorizations.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (ResolveVoiceCredentials(Settings(), cache_, ctx_, "Bearer u" + std::to_string(i % 2), false).value_or("") ==
          "creds")
        ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  // Each of the two authorizations needs at least one request. Calls that miss the cache at the
  // same moment may each ask, so up to eight are allowed.
  EXPECT_GE(remote_.Count(kVoicePath), 2);
  EXPECT_LE(remote_.Count(kVoicePath), 8);
}

// A module context creates the cache on first use and returns the same one afterwards, so a value
// stored through one reference is found through the next. A second context must not see it, or
// credentials would leak between separate assemblies.
TEST(VoiceCredentialCacheTest, EachModuleContextHasItsOwnCache) {
  orv::contract::ModuleContext a, b;
  auto& cache = a.Service<VoiceCredentialCache>();
  cache.Store("k", "value");
  EXPECT_EQ(a.Service<VoiceCredentialCache>().Fresh("k").value_or(""), "value");
  EXPECT_FALSE(b.Service<VoiceCredentialCache>().Fresh("k"));
}

}  // namespace
}  // namespace orv::agent::hybrid
