// The one iLink call routine against the fake, and the small rules of the Weixin bot: the UIN
// header, base addresses, received message texts, media kinds and the cipher's sizes.
#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "weixin_fixture.h"

namespace orv::test {
namespace {

namespace wx = agent::weixin;
using Canned = fakes::WeixinPlatform::Canned;

// Each row's call goes through the manager to the fake. A row with an answer queues it for that
// path, and a row with nullopt takes the reply the fake gives by itself. The expected headers are
// worked out below from the call, so a new row needs no columns for them.
TEST_F(WeixinTest, RequestHeadersBaseInfoAndAnswerRules) {
  struct Case {
    std::string name;
    wx::ILinkCall call;
    std::optional<Canned> answer;
    std::string error;  // empty: success
  };
  // 500 bytes is longer than an error body may be quoted: the "http error cut" row expects its
  // first 220 bytes and then "...". The 11 bytes of "bad gateway" come through whole.
  const std::string big(500, 'x');
  Case cases[] = {
      {"post with token and base info",
       {.path = "/ilink/bot/sendmessage", .bot_token = fakes::WeixinPlatform::kToken, .body = Json{{"a", 1}},
        .base_info = true},
       std::nullopt, ""},
      {"post without token", {.path = "ilink/bot/get_bot_qrcode?bot_type=3", .body = Json::object()}, std::nullopt, ""},
      {"get", {.method = "GET", .path = "ilink/bot/get_qrcode_status?qrcode=q"}, std::nullopt, ""},
      {"base info only on an object", {.path = "ilink/bot/other", .body = Json::array({1}), .base_info = true},
       Canned{200, "{}"}, ""},
      {"map answer ret", {.path = "ilink/bot/other", .body = Json::object()}, Canned{200, R"({"ret":-2,"errmsg":"x"})"},
       "微信 iLink API 返回错误: ret=-2 x"},
      {"typed answer leaves ret", {.path = "ilink/bot/other", .body = Json::object(), .map_answer = false},
       Canned{200, R"({"ret":-2,"errmsg":"x"})"}, ""},
      {"ret as text", {.path = "ilink/bot/other", .body = Json::object()}, Canned{200, R"({"ret":"3"})"},
       "微信 iLink API 返回错误: ret=3 "},
      {"http error cut", {.path = "ilink/bot/other", .body = Json::object()}, Canned{500, big},
       "微信 iLink API 请求失败: HTTP 500 " + std::string(220, 'x') + "..."},
      {"http error whole", {.path = "ilink/bot/other", .body = Json::object()}, Canned{502, "bad gateway"},
       "微信 iLink API 请求失败: HTTP 502 bad gateway"},
      {"undecodable", {.path = "ilink/bot/other", .body = Json::object()}, Canned{200, "not json"},
       "微信 iLink API 响应解析失败: "},
      {"empty body", {.path = "ilink/bot/other", .body = Json::object()}, Canned{200, ""}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.call.path;
    // Brings the row's path to the form in which it is queued and compared: one leading slash and
    // no query. "ilink/bot/get_bot_qrcode?bot_type=3" becomes "/ilink/bot/get_bot_qrcode", and a
    // path already given with a slash must not arrive with two.
    path = "/" + path.substr(path.find_first_not_of('/'));
    path = path.substr(0, path.find('?'));
    if (c.answer) platform_.Queue(path, *c.answer);
    // The fake keeps the calls of earlier rows, so the count is taken before the request. One more
    // afterwards means one request per row, and so no second try after HTTP 500 or 502.
    const size_t before = platform_.Calls().size();
    auto answer = manager_->Request(Context::Background(), c.call);
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << answer.error().message;
    } else {
      ASSERT_FALSE(answer);
      // The start alone is compared, because the undecodable row fixes just the words before the
      // parser's detail. In the other rows, too, text after the expected part would pass.
      EXPECT_TRUE(answer.error().message.starts_with(c.error)) << answer.error().message;
    }
    auto calls = platform_.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    const auto& sent = calls.back();
    EXPECT_EQ(sent.path, path);
    EXPECT_EQ(sent.method, c.call.method);
    EXPECT_EQ(sent.Header("iLink-App-Id"), "bot");
    EXPECT_EQ(sent.Header("iLink-App-ClientVersion"), "132102");
    // The content type, the token type and the UIN header go with a post and are left off a GET.
    // Authorization follows the token instead: a post without a token has none.
    const bool post = c.call.method != "GET";
    EXPECT_EQ(sent.Header("Content-Type"), post ? "application/json" : "");
    EXPECT_EQ(sent.Header("AuthorizationType"), post ? "ilink_bot_token" : "");
    EXPECT_EQ(sent.HasHeader("X-WECHAT-UIN"), post);
    EXPECT_EQ(sent.Header("Authorization"),
              c.call.bot_token.empty() ? "" : std::string("Bearer ") + c.call.bot_token);
    // base_info needs three things: the flag, a body, and an object as that body. The row with the
    // array [1] sets the flag and must still go out without it. The presence of the body is tested
    // before it is dereferenced.
    const bool with_info = c.call.base_info && c.call.body && c.call.body->is_object();
    EXPECT_EQ(sent.json.is_object() && sent.json.contains("base_info"), with_info) << sent.body;
    if (with_info) {
      // The whole object is compared, so a further key fails as much as a changed value.
      EXPECT_EQ(sent.json["base_info"], json::SortedKeys(Json{{"channel_version", "2.4.6"}, {"bot_agent", "OrvaneAI/1.0"}}));
    }
    // No body means zero bytes on the wire, not the text "null" or "{}".
    if (!c.call.body) {
      EXPECT_EQ(sent.body, "");
    }
  }
}

// The call brings its own base address, which takes the place of the configured one. The refusal
// must not quote the token, as error texts can end up in logs or in front of a user.
TEST_F(WeixinTest, RequestRefusesPlainHttpToAnotherHost) {
  auto answer = manager_->Request(Context::Background(), {.base_url = "http://ilink.example.com",
                                                          .path = "ilink/bot/sendmessage",
                                                          .bot_token = "secret-token",
                                                          .body = Json::object()});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message.find("secret-token"), std::string::npos);
  // The refused call did not fall back to the configured base address, which is the fake's.
  EXPECT_TRUE(platform_.Calls().empty());
}

// The value is random, so twenty draws are tested. Decoded, it must be decimal text no larger than
// 4294967295, the largest 32-bit unsigned number.
TEST(WeixinRules, RandomUINIsBase64OfADecimalNumber) {
  for (int i = 0; i < 20; ++i) {
    auto decoded = crypto::DecodeBase64Std(agent::weixin::RandomWechatUIN());
    ASSERT_TRUE(decoded);
    // Has to come before the digit test and stoull: an empty string holds no wrong character and
    // would pass the first, while stoull throws on it.
    ASSERT_FALSE(decoded->empty());
    EXPECT_EQ(decoded->find_first_not_of("0123456789"), std::string::npos) << *decoded;
    EXPECT_LE(std::stoull(*decoded), 4294967295ull);
  }
}

TEST(WeixinRules, NormalizeBaseURLAndFormEscape) {
  // An address without a scheme gets https, and all its closing slashes go, not just one.
  EXPECT_EQ(wx::NormalizeBaseURL("redirect.example.com//"), "https://redirect.example.com");
  // A scheme that is given stays, http included, as does the port; the spaces around the address
  // are dropped.
  EXPECT_EQ(wx::NormalizeBaseURL(" http://127.0.0.1:9/ "), "http://127.0.0.1:9");
  EXPECT_EQ(wx::NormalizeBaseURL("https://a.example"), "https://a.example");
  // A space becomes "+", so a real plus has to become %2B to be told apart from it. The é is
  // escaped byte by byte from its UTF-8 form, C3 A9.
  EXPECT_EQ(wx::FormEscape("a b/c+d=é"), "a+b%2Fc%2Bd%3D%C3%A9");
}

// MessageText takes the item list itself and joins the text of its items with a newline. A value
// that is not an array, or an item of a type it does not know, gives the empty string, even where
// a text_item is present.
TEST(WeixinRules, MessageTextByItem) {
  struct Case {
    std::string items;
    std::string text;
  };
  // A missing body is treated by type: voice and image still give their fixed sentence, a file
  // without file_item gives nothing, and an empty file_item gives the placeholder name. The
  // address may sit in media, one level deeper in media.media, or on the item; for the image,
  // media.full_url wins over the item's own "u".
  const Case cases[] = {
      {R"([{"type":1,"text_item":{"text":"  hi  "}}])", "hi"},
      {R"([{"type":1,"text_item":{"text":"   "}}])", ""},
      {R"([{"type":1}])", ""},
      {R"([{"type":3,"voice_item":{"text":"  说话  "}}])", "发送了微信语音：说话"},
      {R"([{"type":3,"voice_item":{}}])", "发送了一条微信语音"},
      {R"([{"type":3}])", "发送了一条微信语音"},
      {R"([{"type":4,"file_item":{}}])", "发送了微信文件：未命名文件"},
      {R"([{"type":4}])", ""},
      {R"([{"type":4,"file_item":{"file_name":"a.pdf","media":{"url":"https://f/1"}}}])",
       "发送了微信文件：a.pdf：https://f/1"},
      {R"([{"type":4,"file_item":{"file_name":"a.pdf","media":{"media":{"full_url":"https://f/2"}}}}])",
       "发送了微信文件：a.pdf：https://f/2"},
      {R"([{"type":1,"text_item":{"text":"看"}},{"type":2,"image_item":{"media":{"full_url":"https://i/1"},"url":"u"}}])",
       "看\n发送了一张微信图片：https://i/1"},
      {R"([{"type":2}])", "发送了一张微信图片"},
      {R"([{"type":5,"video_item":{"url":"https://v/1"}}])", "发送了一个微信视频：https://v/1"},
      {R"([{"type":9,"text_item":{"text":"x"}}])", ""},
      {R"({"type":1})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wx::MessageText(json::Parse(c.items).value()), c.text) << c.items;
}

// The first number fits a signed 64-bit integer, the second just an unsigned one, and neither
// would survive a double, which is exact only up to 2^53. An id sent as text is taken when it is a
// number; "abc" or no id gives the empty string.
TEST(WeixinRules, MessageIdKeepsEveryDigit) {
  struct Case {
    std::string message;
    std::string id;
  };
  const Case cases[] = {
      {R"({"message_id":7234567890123456789})", "7234567890123456789"},
      {R"({"message_id":9999999999999999999})", "9999999999999999999"},
      {R"({"message_id":"7234567890123456789"})", "7234567890123456789"},
      {R"({"message_id":"abc"})", ""},
      {R"({"message_id":12})", "12"},
      {R"({})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wx::MessageIdText(json::Parse(c.message).value()), c.id) << c.message;
}

TEST(WeixinRules, MediaTypeByKindThenExtension) {
  struct Case {
    std::string kind, path;
    // Two separate numberings: upload is the media_type sent when asking for an upload address,
    // item is the type inside the message. The number 2 is a video in the first and an image in
    // the second, so they must not be swapped.
    int upload, item;
  };
  // A known kind wins over the extension, after trimming and without regard to case: "file" keeps
  // a.png a file. Without a kind the extension decides, and what it does not settle is a file. The
  // extension is taken from the last part of the path, with a backslash also ending a folder, so
  // neither "/w/dir.png/readme" nor "C:\w.jpg\x" is an image.
  const Case cases[] = {
      {" IMAGE ", "/w/a.bin", 1, 2}, {"", "/w/a.PNG", 1, 2},     {"file", "/w/a.png", 3, 4},
      {"", "/w/dir.png/readme", 3, 4}, {"video", "/w/a.txt", 2, 5}, {"", "/w/clip.mp4", 2, 5},
      {"other", "/w/a.txt", 3, 4},   {"", "/w/noext", 3, 4},      {"", "C:\\w.jpg\\x", 3, 4},
  };
  for (const auto& c : cases) {
    auto t = wx::WeixinMediaType(c.kind, c.path);
    EXPECT_EQ(t.upload, c.upload) << c.kind << " " << c.path;
    EXPECT_EQ(t.item, c.item) << c.kind << " " << c.path;
  }
}

TEST(WeixinRules, CipherIsPaddedECBUnderTheKey) {
  const std::string key(16, 'k');
  // The sizes lie on both sides of the 16-byte block edges. PKCS#7 adds between 1 and 16 bytes, so
  // 15 grows to 16, while 16 grows by a whole block to 32 and an empty text becomes 16.
  for (size_t size : {0u, 1u, 15u, 16u, 31u, 32u}) {
    const std::string plain(size, 'p');
    auto cipher = wx::EncryptAESECB(plain, key);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher->size(), 16 * (size / 16 + 1)) << size;
    auto back = crypto::AesEcb(crypto::Cipher::kDecrypt, key, *cipher);
    ASSERT_TRUE(back);
    // Strips the padding from the buffer in place, so it has to run before the comparison with the
    // plain text.
    ASSERT_EQ(crypto::UnpadPkcs7(*back, 16), crypto::Padding::kValid);
    EXPECT_EQ(*back, plain);
  }
  // Every block on its own: equal plaintext blocks give equal ciphertext blocks.
  auto two = wx::EncryptAESECB(std::string(32, 'a'), key).value();
  EXPECT_EQ(two.substr(0, 16), two.substr(16, 16));
  // 32 bytes would be a valid AES-256 key, yet the call refuses it instead of changing to another
  // cipher.
  EXPECT_FALSE(wx::EncryptAESECB("x", std::string(32, 'k')));
}

}  // namespace
}  // namespace orv::test
