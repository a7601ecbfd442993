// The messaging service against the fake open platform.
#include "modules/agent/feishu/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/feishu_open_platform.h"
#include "modules/agent/feishu/texts.h"
#include "support/test_support.h"

namespace orv::agent::feishu {
namespace {

using fakes::FeishuOpenPlatform;
using namespace std::chrono_literals;
using test::TempDir;

// Each test runs the service against its own in-process platform, so request counts start at zero.
// The token cache reads its time from now_, which lets a test age a token by adding to now_
// instead of sleeping. Member order matters: platform_ must be up before the constructor asks for
// its URL, and now_, tokens_ and lookups_ must exist before service_ is built from them.
class FeishuServiceTest : public ::testing::Test {
 protected:
  FeishuServiceTest()
      : tokens_(ElapsedClock([this] { return now_; })), service_(platform_.URL(), tokens_, lookups_) {}

  // Leaves the receive id type empty, so every send made through here also exercises the fallback
  // to open_id.
  Result<> Smart(const std::string& text) {
    return service_.SendSmartText(Context::Background(), kApp, kSecret, "ou_1", "", text);
  }

  static constexpr const char* kApp = FeishuOpenPlatform::kAppID;
  static constexpr const char* kSecret = FeishuOpenPlatform::kAppSecret;
  FeishuOpenPlatform platform_;
  ElapsedClock::TimePoint now_ = ElapsedClock().Now();
  feishuapi::TenantTokenCache tokens_;
  LookupCache lookups_;
  Service service_;
};

// A token is served from the cache while more than five minutes of its life remain. With 600
// seconds, the call after 4 minutes still has 360 seconds left and reuses it; the call after 6
// minutes has 240 left and fetches a second one.
TEST_F(FeishuServiceTest, TenantTokenIsKeptUntilFiveMinutesBeforeItsEnd) {
  platform_.SetTokenExpire(600);
  ASSERT_TRUE(service_.TenantAccessToken(Context::Background(), kApp, kSecret));
  now_ += 4min;  // 6 minutes left: the cached one
  ASSERT_TRUE(service_.TenantAccessToken(Context::Background(), kApp, kSecret));
  EXPECT_EQ(platform_.IssuedTokens().size(), 1u);
  now_ += 2min;  // 4 minutes left: fetched again
  ASSERT_TRUE(service_.TenantAccessToken(Context::Background(), kApp, kSecret));
  EXPECT_EQ(platform_.IssuedTokens().size(), 2u);

  // The second token, fetched at minute 6 with 600 seconds, is long over an hour later, so the
  // next call fetches the third, now without an "expire".
  platform_.SetTokenExpire(nullptr);  // no "expire": two hours
  now_ += 1h;
  ASSERT_TRUE(service_.TenantAccessToken(Context::Background(), kApp, kSecret));
  // 110 of the assumed 120 minutes are gone and 10 remain, which is still above the five-minute
  // margin, so the count stays at 3.
  now_ += 1h + 50min;
  ASSERT_TRUE(service_.TenantAccessToken(Context::Background(), kApp, kSecret));
  EXPECT_EQ(platform_.IssuedTokens().size(), 3u);
  // The third token is still good for this app id, yet the wrong secret is refused: a cached token
  // must not be handed to a caller that gives another secret.
  auto refused = service_.TenantAccessToken(Context::Background(), kApp, "wrong");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("获取飞书 tenant_access_token 失败: ")) << refused.error().message;
}

TEST_F(FeishuServiceTest, SmartTextSendsMarkdownAsCardsOfAtMost3500Characters) {
  const std::string path = "/open-apis/im/v1/messages";
  // Three cards of 3500, 3500 and 1; the second is refused, so the third is never sent.
  platform_.Queue("POST", path, {std::nullopt, FeishuOpenPlatform::Refused(230001, "bad card")});
  // The heading line is 5 characters with its line break, so the whole is 7001 = 3500 + 3500 + 1.
  // The two Chinese characters take six bytes, so a limit counted in bytes would cut elsewhere.
  // The empty first entry in the queue lets the first card through to the normal answer.
  auto sent = Smart("# 标题\n" + std::string(6996, 'x'));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message.starts_with("飞书发送消息失败: ")) << sent.error().message;
  auto calls = platform_.CallsOf("POST", path);
  // Cards go out one after another and the first refusal ends the send. What was already delivered
  // stays delivered, so an error does not mean that the reader saw nothing.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].raw_query, "receive_id_type=open_id") << "an empty type is open_id";
  EXPECT_EQ(calls[0].json["msg_type"], "interactive");
  const std::string first = calls[0].content["body"]["elements"][0]["content"];
  EXPECT_EQ(RuneCount(first), 3500u);

  ASSERT_TRUE(Smart("# 标题\n" + std::string(6996, 'y')));
  calls = platform_.CallsOf("POST", path);
  // The two calls from before plus three new cards; the last one carries the single character left
  // over.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[4].content["body"]["elements"][0]["content"], "y");

  // Plain text of any length goes as one text message; blank text sends nothing.
  ASSERT_TRUE(Smart(std::string(5000, 'p')));
  // Whitespace alone counts as success without a request, so the total rises only by the one plain
  // text, from 5 to 6.
  ASSERT_TRUE(Smart("   "));
  calls = platform_.CallsOf("POST", path);
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[5].json["msg_type"], "text");
  EXPECT_EQ(calls[5].content["text"], std::string(5000, 'p'));
  // Still the first token issued: the sends share it, and the refused card did not cause a new one
  // to be fetched.
  EXPECT_EQ(calls[5].headers["authorization"], "Bearer t-fake-tenant-1");
}

TEST_F(FeishuServiceTest, MemberNamesStopAfterTwentyPagesAndFailuresAreNotCached) {
  platform_.SetMemberCount(2500);
  Json names = service_.ChatMemberNames(Context::Background(), kApp, kSecret, "oc_big");
  // 20 pages yielding 2000 names means 100 to a page. The remaining 500 members are left out
  // without an error, so a missing name does not prove that someone is not in the chat.
  EXPECT_EQ(names.size(), 2000u);
  EXPECT_EQ(platform_.CallsTo("/open-apis/im/v1/chats/oc_big/members").size(), 20u);

  // The scripted refusal answers both calls below. The caller sees an empty list, not an error;
  // were that list cached, the chat would stay nameless after the platform recovered.
  platform_.Script("GET", "/open-apis/im/v1/chats/oc_down/members", FeishuOpenPlatform::Refused(99991663));
  EXPECT_TRUE(service_.ChatMemberNames(Context::Background(), kApp, kSecret, "oc_down").empty());
  EXPECT_TRUE(service_.ChatMemberNames(Context::Background(), kApp, kSecret, "oc_down").empty());
  EXPECT_EQ(platform_.CallsTo("/open-apis/im/v1/chats/oc_down/members").size(), 2u) << "nothing failed is cached";

  // A member who joined later is found through a refresh.
  platform_.SetMemberCount(1);
  EXPECT_EQ(service_.ResolveChatMemberName(Context::Background(), kApp, kSecret, "oc_small", "ou_member_1"), "成员1");
  platform_.SetMemberCount(2);
  // ou_member_2 was not in the chat at the first lookup, so a list kept from then cannot answer.
  // The miss has to lead to a new request before the name is given up.
  EXPECT_EQ(service_.ResolveChatMemberName(Context::Background(), kApp, kSecret, "oc_small", "ou_member_2"), "成员2");
  EXPECT_EQ(service_.ChatMemberNames(Context::Background(), kApp, kSecret, "oc_small").size(), 2u);
}

TEST_F(FeishuServiceTest, LookupsAndCardCalls) {
  EXPECT_TRUE(service_.ChatInfo(Context::Background(), kApp, kSecret, "").empty());
  // Queued for one request only: the first lookup is refused and the second gets the normal
  // answer.
  platform_.Queue("GET", "/open-apis/im/v1/chats/oc_1", {FeishuOpenPlatform::Refused(1)});
  EXPECT_TRUE(service_.ChatInfo(Context::Background(), kApp, kSecret, "oc_1").empty());
  EXPECT_EQ(service_.ChatInfo(Context::Background(), kApp, kSecret, "oc_1")["name"], "测试群");
  EXPECT_EQ(service_.ChatInfo(Context::Background(), kApp, kSecret, "oc_1")["name"], "测试群");
  // Three lookups but two requests: the refused one, the successful one, and then the cached
  // result.
  EXPECT_EQ(platform_.CallsTo("/open-apis/im/v1/chats/oc_1").size(), 2u);
  EXPECT_EQ(service_.BotInfo(Context::Background(), kApp, kSecret)["open_id"], FeishuOpenPlatform::kBotOpenID);

  // A size out of range falls back to 30 instead of being clamped: 0 and 51 both ask for 30, while
  // 50 is passed on as it is.
  for (int size : {0, -5, 51, 50}) (void)service_.ListChatMessages(Context::Background(), kApp, kSecret, "oc_1", size);
  auto lists = platform_.CallsOf("GET", "/open-apis/im/v1/messages");
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_NE(lists[0].raw_query.find("page_size=30"), std::string::npos);
  EXPECT_NE(lists[2].raw_query.find("page_size=30"), std::string::npos);
  EXPECT_NE(lists[3].raw_query.find("page_size=50"), std::string::npos);

  // With an empty message or card id both calls succeed and send nothing, so a caller that never
  // got an id may still make them. The total over all paths is compared, to catch a request to any
  // address.
  const size_t before = platform_.Calls().size();
  EXPECT_TRUE(service_.DeleteMessage(Context::Background(), kApp, kSecret, ""));
  EXPECT_TRUE(service_.UpdateStreamingCardContent(Context::Background(), kApp, kSecret, "", "c", 1));
  EXPECT_EQ(platform_.Calls().size(), before);

  platform_.Script("PUT", "/open-apis/cardkit/v1/cards/card_9/elements/status_md/content",
                   FeishuOpenPlatform::Refused(200510, "stream closed"));
  auto refused = service_.UpdateStreamingCardContent(Context::Background(), kApp, kSecret, "card_9", "c", 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "更新飞书流式卡片失败: code=200510 msg=stream closed");
  // The platform's code can be read back from the error, so callers need not search the message
  // text for it.
  EXPECT_EQ(CardAPICode(refused.error()), 200510);
  auto update = platform_.CallsTo("/open-apis/cardkit/v1/cards/card_9").back();
  // The uuid is made of the card id, the kind of update and the sequence number, so repeating an
  // update with the same sequence repeats its uuid as well.
  EXPECT_EQ(update.json["uuid"], "card_9-content-4");
  EXPECT_EQ(update.json["sequence"], 4);
}

TEST_F(FeishuServiceTest, DownloadsStreamIntoANewFileAndAFailedOneWritesNothing) {
  TempDir dir;
  auto root = confined::Folder::OpenServerFolder(dir.path());
  ASSERT_TRUE(root);
  // The service is given this opened folder and a bare file name, not a path. The swap at the end
  // of the test depends on that.
  auto folder = root->MakeFolders("a/b");
  ASSERT_TRUE(folder);
  const std::string target = dir.Join("a/b/photo.png");
  platform_.SetResource("img_1", "PNGDATA");
  auto saved = service_.DownloadMessageResource(Context::Background(), kApp, kSecret, "om_1", "img_1", "image", *folder,
                                                "photo.png");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ((*saved)["size"], 7);
  EXPECT_EQ((*saved)["path"], target);
  std::ifstream in(target);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "PNGDATA");
  EXPECT_EQ(platform_.CallsTo("/open-apis/im/v1/messages/om_1/resources/img_1").at(0).raw_query, "type=image");

  // No resource was set under "gone", so the platform answers 404.
  auto failed = service_.DownloadMessageResource(Context::Background(), kApp, kSecret, "om_1", "gone", "image", *folder,
                                                 "none.png");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("飞书消息资源下载失败: status=404")) << failed.error().message;
  size_t entries = 0;
  // Adds one for each entry not named photo.png, so a partial file left under a temporary name
  // would be noticed as well as none.png.
  for (auto& e : std::filesystem::directory_iterator(dir.Join("a/b"))) entries += e.path().filename() != "photo.png";
  EXPECT_EQ(entries, 0u) << "nothing but the first download is in the folder";
  EXPECT_FALSE(service_.DownloadMessageResource(Context::Background(), kApp, kSecret, "", "k", "file", *folder, "none.png"));

  // The folder made a link to elsewhere after it was chosen: the download stays in the folder
  // held, nothing lands where the link leads.
  TempDir outside;
  // The directory opened earlier lives on as a/moved, and the name a/b becomes a link out of the
  // tree. A download that resolved the path again would write into the other directory.
  std::filesystem::rename(dir.Join("a/b"), dir.Join("a/moved"));
  std::filesystem::create_symlink(outside.path(), dir.Join("a/b"));
  auto after_swap = service_.DownloadMessageResource(Context::Background(), kApp, kSecret, "om_1", "img_1", "image",
                                                     *folder, "again.png");
  ASSERT_TRUE(after_swap) << after_swap.error().message;
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.Join("a/moved/again.png")));
}

TEST_F(FeishuServiceTest, UploadsSendTheFileAsAForm) {
  TempDir dir;
  dir.Write("report.pdf", "%PDF-1");
  auto key = service_.UploadFile(Context::Background(), kApp, kSecret, test::PlacedIn(dir.path(), "report.pdf"), "pdf");
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(*key, "file_1");
  auto upload = platform_.CallsTo("/open-apis/im/v1/files").at(0);
  EXPECT_TRUE(upload.headers["content-type"].starts_with("multipart/form-data; boundary="));
  // The blank line ends the part's headers, so this match ties the value pdf to the file_type
  // field and not to the file name.
  EXPECT_NE(upload.body.find("name=\"file_type\"\r\n\r\npdf"), std::string::npos);
  EXPECT_NE(upload.body.find("filename=\"report.pdf\""), std::string::npos);
  EXPECT_NE(upload.body.find("%PDF-1"), std::string::npos);
  platform_.Script("POST", "/open-apis/im/v1/images", FeishuOpenPlatform::Refused(234001));
  auto refused = service_.UploadImage(Context::Background(), kApp, kSecret, test::PlacedIn(dir.path(), "report.pdf"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("飞书上传图片失败: ")) << refused.error().message;
}

}  // namespace
}  // namespace orv::agent::feishu
