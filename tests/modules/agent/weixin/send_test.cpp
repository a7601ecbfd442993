// Texts and files to a Weixin user against the fake service and CDN: the upload address, the
// cipher and its key, the CDN's retries, captions and the senders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "modules/agent/channeloutbound/outbound.h"
#include "modules/agent/model/session.h"
#include "modules/agent/weixin/sink.h"
#include "platform/crypto/crypto.h"
#include "weixin_fixture.h"

namespace orv::test {
namespace {

// The file at an absolute path, as a sender takes it: its folder and its name.
confined::PlacedFile Placed(const std::string& path) {
  // The path must hold a slash. Without one, slash is npos, slash + 1 wraps to 0, and both the
  // folder and the name would be the whole path.
  const size_t slash = path.rfind('/');
  return ::orv::test::PlacedIn(path.substr(0, slash), path.substr(slash + 1));
}

using namespace std::chrono_literals;
using Canned = fakes::WeixinPlatform::Canned;

// Turns the key's hex text back into raw bytes, two digits for each: "6b01" gives the bytes 0x6b
// and 0x01. An odd last digit is dropped by the loop's bound.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class WeixinSendTest : public WeixinTest {
 protected:
  void SetUp() override {
    WeixinTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this check the
    // next line would dereference a manager_ that is still null.
    if (HasFatalFailure()) return;
    // Puts the "weixin" senders into the module context's Senders service, where
    // SendersFindTheChannelAndTheUser looks them up.
    agent::weixin::RegisterSenders(mc_, *manager_);
    // SendMedia is handed a config whose token is already open. Stored channels keep theirs
    // sealed, and that path is tested through the senders instead.
    config_ = {{"bot_token", fakes::WeixinPlatform::kToken}, {"base_url", platform_.URL()}};
  }
  std::string File(const std::string& name, const std::string& bytes) {
    const std::string path = data_.path() + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is used.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // An empty kind leaves the media type to the file's extension.
  Result<Json> Send(const std::string& path, const std::string& kind = "", const std::string& caption = "",
                    const std::string& token = "ctx-1") {
    return manager_->SendMedia(Context::Background(), config_, "friend@im.wechat", token, Placed(path), kind, caption);
  }
  // Holds the messages since the start of the test, not since the last send, so tests compare
  // counts or look at the last one.
  std::vector<fakes::WeixinPlatform::Call> Sent() { return platform_.CallsTo("/ilink/bot/sendmessage"); }

  Json config_;
};

TEST_F(WeixinSendTest, AFileIsEncipheredUploadedAndSentWithItsKey) {
  // One size on each side of a block edge: 31 bytes are padded to 32, while 32 bytes gain a whole
  // block and become 48.
  for (size_t size : {31u, 32u}) {
    SCOPED_TRACE(size);
    std::string plain;
    // Runs through the alphabet rather than repeating one letter, so blocks that were swapped or
    // doubled would show after decryption.
    for (size_t i = 0; i < size; ++i) plain += static_cast<char>('a' + i % 26);
    const std::string path = File("notes" + std::to_string(size) + ".txt", plain);
    const size_t before = Sent().size();
    auto sent = Send(path, "file");
    ASSERT_TRUE(sent) << sent.error().message;

    const Json ask = platform_.CallsTo("/ilink/bot/getuploadurl").back().json;
    const size_t cipher_size = size == 31 ? 32 : 48;
    EXPECT_EQ(ask["rawsize"], size);
    EXPECT_EQ(ask["filesize"], cipher_size);
    EXPECT_EQ(ask["rawfilemd5"], crypto::Md5Hex(plain));
    EXPECT_EQ(ask["media_type"], 3);
    EXPECT_EQ(ask["to_user_id"], "friend@im.wechat");
    EXPECT_EQ(ask["no_need_thumb"], true);
    EXPECT_TRUE(ask.contains("base_info"));
    const std::string key_hex = ask["aeskey"];
    const std::string file_key = ask["filekey"];
    // Both values are 16 bytes written as 32 lower-case hex digits. The first is the cipher key;
    // the second names the upload and comes back in the CDN address below.
    for (const std::string& hex : {key_hex, file_key}) {
      EXPECT_EQ(hex.size(), 32u);
      EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    }

    // The CDN got the ciphertext alone at the default base, and it opens under the key.
    const auto upload = platform_.CallsTo("/c2c/upload").back();
    // "up+param%2F1" is "up param/1" after form escaping; an unescaped space or slash would fail
    // here. The number differs between the two rounds, so the second upload has to use its own
    // answer and not the first one's.
    EXPECT_EQ(upload.query, "encrypted_query_param=up+param%2F" + std::to_string(size == 31 ? 1 : 2) +
                                "&filekey=" + file_key);
    EXPECT_EQ(upload.Header("Content-Type"), "application/octet-stream");
    // Unlike the iLink calls, the upload carries neither the bot's token nor the app header.
    EXPECT_FALSE(upload.HasHeader("Authorization"));
    EXPECT_FALSE(upload.HasHeader("iLink-App-Id"));
    ASSERT_EQ(upload.body.size(), cipher_size);
    // The cipher takes the 16 raw bytes, not the 32 hex characters, hence FromHex.
    auto opened = crypto::AesEcb(crypto::Cipher::kDecrypt, FromHex(key_hex), upload.body);
    ASSERT_TRUE(opened);
    ASSERT_EQ(crypto::UnpadPkcs7(*opened, 16), crypto::Padding::kValid);
    EXPECT_EQ(*opened, plain);

    ASSERT_EQ(Sent().size(), before + 1) << "no caption, one message";
    // Sent returns its list by value, so the message is copied here; a reference into it would
    // dangle after this line.
    const Json msg = Sent().back().json["msg"];
    // The id handed to the caller is the client_id that went out in the message itself.
    EXPECT_EQ((*sent)["message_id"], msg["client_id"]);
    const Json item = msg["item_list"][0];
    EXPECT_EQ(item["type"], 4);
    EXPECT_EQ(item["file_item"]["file_name"], "notes" + std::to_string(size) + ".txt");
    // A file's len is the plain size, written as text. Images and videos instead carry the
    // ciphertext size as a number.
    EXPECT_EQ(item["file_item"]["len"], std::to_string(size));
    const Json media = item["file_item"]["media"];
    EXPECT_EQ(media["encrypt_type"], 1);
    // What is Base64 encoded is the hex text of the key, 32 characters, and not its 16 raw bytes.
    // The result is 44 characters long where the raw key would give 24, so a receiver has to undo
    // both encodings.
    EXPECT_EQ(media["aes_key"], crypto::Base64Std(key_hex));
    // The message must carry the parameter for downloading, not the "up param" value with which
    // the file was uploaded.
    EXPECT_TRUE(media["encrypt_query_param"].get<std::string>().starts_with("download-"));
  }
}

// By the padding rule 40 bytes become 48 and 16 become 32. The first file is an image through its
// capital extension alone; the second is a video because the kind, trimmed and in any case,
// outweighs ".bin".
TEST_F(WeixinSendTest, ImagesAndVideosCarryTheCiphertextSize) {
  ASSERT_TRUE(Send(File("shot.PNG", std::string(40, 'x'))));
  Json item = Sent().back().json["msg"]["item_list"][0];
  EXPECT_EQ(item["type"], 2);
  EXPECT_EQ(item["image_item"]["mid_size"], 48);
  EXPECT_EQ(platform_.CallsTo("/ilink/bot/getuploadurl").back().json["media_type"], 1);
  ASSERT_TRUE(Send(File("clip.bin", std::string(16, 'x')), " Video "));
  item = Sent().back().json["msg"]["item_list"][0];
  EXPECT_EQ(item["type"], 5);
  EXPECT_EQ(item["video_item"]["video_size"], 32);
}

TEST_F(WeixinSendTest, TheUploadAddress) {
  const std::string path = File("a.txt", "abc");
  // The full address wins over the parameter.
  platform_.SetUploadAnswer({{"ret", 0}, {"upload_param", "p"}, {"upload_full_url", " " + platform_.URL() + "/full/upload?x=1 "}});
  ASSERT_TRUE(Send(path));
  // The spaces around the full address are gone, and its query is left as given, with no filekey
  // added to it.
  EXPECT_EQ(platform_.CallsTo("/full/upload").back().query, "x=1");
  EXPECT_TRUE(platform_.CallsTo("/c2c/upload").empty());

  // The channel's own CDN base.
  platform_.SetUploadAnswer({{"ret", 0}, {"upload_param", "p"}});
  // The channel's base replaces the one from the settings, which ends in /c2c, so the upload
  // arrives at /upload. The closing slash must not lead to "//upload".
  config_["cdn_base_url"] = platform_.URL() + "/";
  ASSERT_TRUE(Send(path));
  EXPECT_EQ(platform_.CallsTo("/upload").size(), 1u);

  struct Case {
    Json answer;
    std::string error;
  };
  // A missing address and a blank one give the same error. A non-zero ret is reported under the
  // text for this step, not the general iLink one, and plain http to another host is refused even
  // when the service itself named the address.
  const Case cases[] = {
      {{{"ret", 0}}, "微信服务未返回文件上传地址"},
      {{{"ret", 0}, {"upload_param", " "}, {"upload_full_url", ""}}, "微信服务未返回文件上传地址"},
      {{{"ret", 9}, {"errmsg", "quota"}}, "获取微信文件上传地址失败: ret=9 quota"},
      {{{"ret", 0}, {"upload_full_url", "http://cdn.example.com/upload"}}, "微信服务地址必须使用 https"},
  };
  for (const auto& c : cases) {
    platform_.SetUploadAnswer(c.answer);
    const size_t sent = Sent().size();
    // The caption is there to show the order of steps: were it sent before the upload had
    // succeeded, the user would get a text with no file after it.
    auto refused = Send(path, "", "caption");
    ASSERT_FALSE(refused) << json::Dump(c.answer);
    EXPECT_TRUE(refused.error().message.starts_with(c.error)) << refused.error().message;
    EXPECT_EQ(Sent().size(), sent) << "neither the caption nor the file went";
  }
}

TEST_F(WeixinSendTest, TheCDNIsTriedThreeTimes) {
  const std::string path = File("a.txt", "abc");
  // Queued answers are used up in order, and then the fake answers by itself again. Two failures
  // therefore leave the third and last try to succeed.
  platform_.Queue("/c2c/upload", {500, ""});
  platform_.Queue("/c2c/upload", {500, ""});
  ASSERT_TRUE(Send(path));
  EXPECT_EQ(platform_.CallsTo("/c2c/upload").size(), 3u);
  // These are the waits that were asked for; the fixture's hook really waits a few milliseconds.
  // Two waits for three tries: none follows the last.
  EXPECT_EQ(Waits(), (std::vector<std::chrono::milliseconds>{1s, 2s}));

  // A 200 without the x-encrypted-param header counts as a failed try and is repeated like a 500.
  // Three of them use up the tries and leave nothing queued for the next send.
  for (int i = 0; i < 3; ++i) platform_.Queue("/c2c/upload", {200, ""});
  auto missing = Send(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "微信 CDN 上传响应缺少 x-encrypted-param");
  platform_.Queue("/c2c/upload", {200, ""});
  platform_.Queue("/c2c/upload", {200, ""});
  // The last try decides the error: two missing headers followed by a 503 are reported as the 503.
  platform_.Queue("/c2c/upload", {503, ""});
  auto down = Send(path);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message, "微信 CDN 上传失败: HTTP 503");
  // Three sends of three tries each, so neither of the failed ones went on to a fourth.
  EXPECT_EQ(platform_.CallsTo("/c2c/upload").size(), 9u);

  // A cancelled wait ends the upload with the context's error.
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  platform_.Queue("/c2c/upload", {500, ""});
  // Called directly, so that the cancelled context meets the upload itself and not the earlier
  // request for an address.
  auto gone = manager_->UploadCDN(cancelled, platform_.URL() + "/c2c/upload", "x");
  EXPECT_FALSE(gone);
}

TEST_F(WeixinSendTest, ACaptionGoesFirstAndTrimmed) {
  const std::string path = File("a.txt", "abc");
  ASSERT_TRUE(Send(path, "", "  look  "));
  auto sent = Sent();
  // The caption is a message of its own ahead of the file, not a field of the file's item.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json["msg"]["item_list"][0]["text_item"]["text"], "look");
  EXPECT_EQ(sent[1].json["msg"]["item_list"][0]["type"], 4);
  EXPECT_EQ(sent[0].json["msg"]["context_token"], "ctx-1");
  // A blank token goes with the blank caption here; neither may be passed on as spaces.
  ASSERT_TRUE(Send(path, "", "   ", " "));
  sent = Sent();
  ASSERT_EQ(sent.size(), 3u) << "a blank caption sends only the file";
  // Holds for an explicit null and for a missing key alike, since operator[] on a JSON object that
  // is not const adds a missing key as null.
  EXPECT_TRUE(sent[2].json["msg"]["context_token"].is_null());
}

TEST_F(WeixinSendTest, TheSizeLimitIsTestedBeforeReading) {
  const std::string path = data_.path() + "/big.bin";
  { std::ofstream(path, std::ios::binary); }
  // Growing the empty file sets its size without the test having to write 100 MiB.
  std::filesystem::resize_file(path, agent::weixin::kMaxMediaBytes + 1);
  auto refused = Send(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "微信单文件发送上限为 100MB");
  // Not even the upload address was asked for, so the limit comes before the first request.
  EXPECT_TRUE(platform_.Calls().empty());

  // Exactly 100 MiB passes the limit (stopped here at the upload address, before the upload).
  std::filesystem::resize_file(path, agent::weixin::kMaxMediaBytes);
  platform_.SetUploadAnswer({{"ret", 1}, {"errmsg", "stop"}});
  auto accepted = Send(path);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().message, "获取微信文件上传地址失败: ret=1 stop");
  EXPECT_EQ(platform_.CallsTo("/ilink/bot/getuploadurl").back().json["rawsize"], agent::weixin::kMaxMediaBytes);

  // A user id of spaces counts as none.
  auto no_user = manager_->SendMedia(Context::Background(), config_, " ", "", Placed(path), "", "");
  ASSERT_FALSE(no_user);
  EXPECT_EQ(no_user.error().message, "当前微信会话缺少接收用户");
}

TEST_F(WeixinSendTest, SendersFindTheChannelAndTheUser) {
  auto channel = Linked();
  const std::string path = File("a.txt", "abc");
  agent::model::Session session;
  session.user_id = 1;
  session.config_json = json::Dump(Json{{"source", "weixin"}, {"channel_id", channel.id}, {"peer_id", "peer@im.wechat"}});
  auto file_sender = mc_.Service<agent::channeloutbound::Senders>().FileSender("weixin");
  ASSERT_TRUE(file_sender);
  agent::channeloutbound::Request request{.session = session, .path = "a.txt", .kind = "", .caption = "", .full_path = path, .file = Placed(path)};
  auto sent = file_sender(Context::Background(), request);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(Sent().back().json["msg"]["to_user_id"], "peer@im.wechat");
  EXPECT_EQ(Sent().back().Header("Authorization"), std::string("Bearer ") + fakes::WeixinPlatform::kToken)
      << "the sealed token is opened for its service";

  // A session of another user, or bound to a QQ channel, has no Weixin channel.
  agent::model::Session foreign = session;
  foreign.user_id = 2;
  // Done before the loop, so the channel is a QQ one for all three sessions. The unchanged
  // session, which was served above, is now refused for the stored type alone, although its own
  // config still says "weixin".
  ASSERT_TRUE(DB().Exec("UPDATE agent_channels SET channel_type = 'qq' WHERE id = ?", {db::V(channel.id)}));
  agent::model::Session qq = session;
  qq.config_json = json::Dump(Json{{"source", "qq"}, {"channel_id", channel.id}, {"peer_id", "p"}});
  for (const auto& s : {foreign, qq, session}) {
    request.session = s;
    auto refused = file_sender(Context::Background(), request);
    ASSERT_FALSE(refused);
    // One text for the three cases, so the caller is not told which condition failed.
    EXPECT_EQ(refused.error().message, "当前会话没有可用的微信渠道");
  }

  // The direct text sender goes through the manager with the channel's opened token.
  auto text_sender = mc_.Service<agent::channeloutbound::Senders>().TextSender("weixin");
  // A second channel is needed, because the first one has just been turned into a QQ channel.
  agent::model::Channel linked = Linked();
  auto texted = text_sender(Context::Background(), {.channel = linked, .target_id = "u@im.wechat", .target_type = "",
                                                    .context_token = "ctx-9", .message_id = "", .content = "hello"});
  ASSERT_TRUE(texted) << texted.error().message;
  const Json msg = Sent().back().json["msg"];
  EXPECT_EQ((*texted)["message_id"], msg["client_id"]);
  EXPECT_EQ(msg["item_list"][0]["text_item"]["text"], "hello");
  EXPECT_EQ(msg["context_token"], "ctx-9");

  // A send answered with a non-zero "ret" is an error.
  platform_.Queue("/ilink/bot/sendmessage", {200, R"({"ret":-2,"errmsg":"x"})"});
  // The HTTP status is 200 here; the refusal lies in the body alone, and SendText must still
  // report it.
  auto failed = manager_->SendText(Context::Background(), linked, "u@im.wechat", "", "hello");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "微信 iLink API 返回错误: ret=-2 x");
}

}  // namespace
}  // namespace orv::test
