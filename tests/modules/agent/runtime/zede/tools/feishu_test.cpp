// The Feishu OpenAPI tools of the built-in runtime against the fake open platform: the
// session's own Feishu channel, app and user identities, the edit grant after a document is
// created as the app, and catalogue tools run by name through the registry's fallback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "fakes/feishu_open_platform.h"
#include "fakes/openai_server.h"
#include "modules/agent/feishuauth/oauth.h"
#include "modules/agent/feishuauth/token_cache.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/channel_credentials.h"
#include "modules/agent/model/session.h"
#include "modules/agent/runtime/zede/runtime.h"
#include "platform/db/mapper.h"
#include "support/event_recorder.h"
#include "tools_fixture.h"

namespace orv::test {
namespace {

using fakes::ChatScript;
using fakes::FeishuOpenPlatform;
using namespace std::chrono_literals;

// Binds the fixture's session to a Feishu channel whose requests go to a fake open platform. Tests
// change one thing at a time in that session, call a tool, and read the fake's record of requests
// to see what was sent, or that nothing was.
class FeishuToolsTest : public BuiltinToolsTest {
 protected:
  void SetUp() override {
    mc_.settings.Sys.Extra["feishu_open_base_url"] = open_.URL();
    BuiltinToolsTest::SetUp();
    // A fatal failure in the base set-up returns from that function alone, so it has to be checked
    // before its session is used here.
    if (HasFatalFailure()) return;
    channel_id_ = AddChannel(session_.user_id, "feishu", FeishuOpenPlatform::kAppSecret);
    // A complete binding: the owner's channel, the chat that messages go to, and the open id under
    // which a user token may be cached. Tests that need a gap replace the whole config.
    session_.config_json = json::Dump(Json{{"source", "feishu"},
                                           {"channel_id", channel_id_},
                                           {"receive_id", "oc_bars_chat"},
                                           {"receive_id_type", "chat_id"},
                                           {"feishu_open_id", "ou_owner"},
                                           {"permission_mode", "bypassPermissions"}});
  }

  // Owner, type and secret are parameters so that a test can get one of them wrong while the rest
  // of the channel stays valid. The config is sealed before it is stored, in the form the tools
  // read back.
  int64_t AddChannel(int64_t owner, const std::string& type, const std::string& secret) {
    agent::model::Channel c;
    c.user_id = owner;
    c.name = "bot";
    c.channel_type = type;
    c.config_json = *agent::model::SealedChannelConfigText(
        mc_.Service<secret::KeyCache>(), Json{{"app_id", FeishuOpenPlatform::kAppID}, {"app_secret", secret}});
    EXPECT_TRUE(db::Insert(DB(), agent::model::ChannelModel(), c));
    return c.id;
  }

  // Writes a token file as a finished authorisation would leave it. The key decides whose token it
  // is: the session, an open id, or the whole app when empty.
  void CacheUserToken(const std::string& key, const Json& content) {
    test::WriteFile(feishuauth::TokenCachePath(FeishuOpenPlatform::kAppID, key), json::Dump(content));
  }

  // Unix seconds, the unit cached_at is written in.
  static int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

  FeishuOpenPlatform open_;
  int64_t channel_id_ = 0;
};

TEST_F(FeishuToolsTest, OfferedOnlyInFeishuSessions) {
  // Asks the registry again on each call, so a change to the session's config shows in the next
  // list.
  auto names = [this] {
    std::vector<std::string> out;
    for (const auto& t : mc_.Service<agent::zede::ToolRegistry>().Offered(session_)) out.push_back(t.name);
    return out;
  };
  auto offered = names();
  const std::vector<std::string> browsing = {"lark_list_modules", "lark_list_module_apis", "lark_search_apis",
                                             "lark_get_api_documentation", "lark_call_openapi"};
  auto at = std::find(offered.begin(), offered.end(), "lark_list_modules");
  ASSERT_NE(at, offered.end());
  // Compares five neighbours in the list, so the browsing tools must stand together and in this
  // order.
  EXPECT_EQ(std::vector<std::string>(at, at + 5), browsing);
  // The source is compared exactly: a capital letter or a leading blank is already another
  // channel. The channel id stays valid, so the source alone decides.
  for (const char* source : {"Feishu", " feishu", "qq"}) {
    session_.config_json = json::Dump(Json{{"source", source}, {"channel_id", channel_id_}});
    auto other = names();
    EXPECT_EQ(std::find(other.begin(), other.end(), "lark_call_openapi"), other.end()) << source;
    auto refused = Call("lark_call_openapi", {{"api_name", "lark_docx_document_create"}});
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.content, "当前不是飞书渠道会话，不能调用飞书 OpenAPI");
  }
  // Refused calls stop before the token request too, so the platform saw nothing at all.
  EXPECT_TRUE(open_.Calls().empty());
}

TEST_F(FeishuToolsTest, BrowsingTools) {
  auto modules = Call("lark_list_modules", {{"search", "审批"}});
  ASSERT_TRUE(modules.success);
  EXPECT_EQ(json::Parse(modules.content)->at("total"), 1);
  // The page size is given as text, and the answer shows that a page of 20 was used.
  auto page = Call("lark_list_module_apis", {{"module", "sheets"}, {"page_size", "60"}});
  EXPECT_EQ(json::Parse(page.content)->at("page_size"), 20);
  auto search = Call("lark_search_apis", {{"keyword", "sheets 写入"}, {"limit", 3}});
  EXPECT_EQ(json::Parse(search.content)->at("count"), 3);
  auto doc = Call("lark_get_api_documentation", {{"name", "lark_sheets_values_update"}});
  ASSERT_TRUE(doc.success);
  EXPECT_EQ(json::Parse(doc.content)->at("method"), "PUT");
  auto missing = Call("lark_get_api_documentation", {{"name", "lark_nothing"}});
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.content, "未找到飞书 OpenAPI 工具: lark_nothing");
}

TEST_F(FeishuToolsTest, DocumentCreatedAsTheAppIsShared) {
  // A catalogue name settles method and path. The GET and the path given beside it must have no
  // effect, and the request checks below show a create with just the data as its body.
  auto r = Call("lark_call_openapi", {{"api_name", "lark_docx_document_create"},
                                      {"method", "GET"},
                                      {"path", "/open-apis/ignored"},
                                      {"data", {{"title", "周报"}}}});
  ASSERT_TRUE(r.success) << r.content;
  auto answer = json::Parse(r.content);
  ASSERT_TRUE(answer);
  // The grant is reported inside the create answer, so the model learns that the chat can open the
  // document without another call.
  EXPECT_EQ((*answer)["orvane_permission"], Json({{"document_id", "doxcnFake1"}, {"member_id", "oc_bars_chat"},
                                                  {"member_type", "openchat"}, {"permission", "edit"}, {"shared", true}}));
  auto created = open_.CallsTo("/open-apis/docx/v1/documents");
  ASSERT_EQ(created.size(), 1u);
  // The app's own token was used, the first one the platform issued, since no identity was asked
  // for.
  EXPECT_EQ(created[0].headers.at("authorization"), "Bearer " + open_.IssuedTokens().at(0));
  EXPECT_EQ(created[0].json, Json({{"title", "周报"}}));
  auto grants = open_.CallsTo("/open-apis/drive/v1/permissions/");
  ASSERT_EQ(grants.size(), 1u);
  // The document id from the create answer becomes part of the grant's path, and its members are
  // not notified.
  EXPECT_EQ(grants[0].raw_path + "?" + grants[0].raw_query,
            "/open-apis/drive/v1/permissions/doxcnFake1/members?need_notification=false&type=docx");
  EXPECT_EQ(grants[0].json, Json({{"member_id", "oc_bars_chat"}, {"member_type", "openchat"}, {"perm", "edit"}}));
  // The answer goes to the model, so neither the app secret nor the token may be in it.
  EXPECT_EQ(r.content.find(FeishuOpenPlatform::kAppSecret), std::string::npos);
  EXPECT_EQ(r.content.find(open_.IssuedTokens().at(0)), std::string::npos);
}

TEST_F(FeishuToolsTest, AFailedGrantIsAWarning) {
  // The platform answers HTTP 200 and puts its refusal in the code, so a check of the status alone
  // would take this grant for a success.
  open_.Script("POST", "/open-apis/drive/v1/permissions/doxcnFake1/members",
               {200, R"({"code":1063001,"msg":"no permission"})", {}});
  testing::internal::CaptureStdout();
  auto r = Call("lark_docx_document_create", {{"data", {{"title", "x"}}}});  // by its own name
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.success) << r.content;
  const Json permission = json::Parse(r.content)->at("orvane_permission");
  // The document exists by now, so the call stays a success and the failed grant is told as a
  // warning with the platform's code and message.
  EXPECT_EQ(permission["shared"], false);
  EXPECT_TRUE(permission["warning"].get<std::string>().ends_with("code=1063001 msg=no permission"));
  EXPECT_NE(log.find("[Feishu] 自动授权新建文档失败 session_id=tools-session document_id=doxcnFake1 err="), std::string::npos)
      << log;
  EXPECT_EQ(log.find(FeishuOpenPlatform::kAppSecret), std::string::npos);
  EXPECT_EQ(log.find("t-fake-tenant"), std::string::npos);
}

TEST_F(FeishuToolsTest, UserTokensComeFromTheSessionsCache) {
  // The document id holds slashes, dots and a question mark, so it would change the route if it
  // were put into the path unescaped.
  const Json args = {{"api_name", "lark_docx_document_get"}, {"identity", "user"},
                     {"path", {{"document_id", "a/../../b?c"}}}};
  auto refused = Call("lark_call_openapi", args);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.content,
            "当前飞书用户未授权。请先调用 lark_send_auth_card 完成授权，或使用 identity=app 调用支持应用身份的接口");
  // A missing user token is found out locally, and the call doesn't fall back to the app's
  // identity.
  EXPECT_TRUE(open_.Calls().empty());

  // An app-wide file without a key is never used.
  CacheUserToken("", {{"access_token", "u-app-wide"}});
  EXPECT_FALSE(Call("lark_call_openapi", args).success);

  // Expired under the session's key (from T + 6900), valid under the user's open id.
  CacheUserToken("session_tools-session", {{"access_token", "u-session"}, {"cached_at", Now() - 6900}, {"expires_in", 7200}});
  // Has no expires_in and is still accepted while fresh.
  CacheUserToken("ou_owner", {{"access_token", "u-open-id"}, {"cached_at", Now()}});
  auto r = Call("lark_call_openapi", args);
  ASSERT_TRUE(r.success) << r.content;
  auto calls = open_.Calls();
  // One request in all: a cached user token needs no token request first.
  ASSERT_EQ(calls.size(), 1u);
  // The slashes and the question mark are escaped, so the whole value stays one path segment and
  // can't climb to another route.
  EXPECT_EQ(calls[0].raw_path, "/open-apis/docx/v1/documents/a%2F..%2F..%2Fb%3Fc");
  EXPECT_EQ(calls[0].headers.at("authorization"), "Bearer u-open-id");
  EXPECT_FALSE(json::Parse(r.content)->contains("orvane_permission"));

  // Now 1200 seconds are left, so the session's token is used again, ahead of the open id's, which
  // is still valid.
  CacheUserToken("session_tools-session", {{"access_token", "u-session"}, {"cached_at", Now() - 6000}, {"expires_in", 7200}});
  ASSERT_TRUE(Call("lark_call_openapi", args).success);
  EXPECT_EQ(open_.Calls().back().headers.at("authorization"), "Bearer u-session");
}

TEST_F(FeishuToolsTest, RefusedCalls) {
  struct Case {
    const char* what;
    Json args;
    const char* want;
  };
  // Each row breaks one rule: a helper isn't a catalogue endpoint, a free call needs a path, that
  // path must be relative and under the open APIs, and the identity must be a known one that the
  // endpoint supports.
  const Case cases[] = {
      {"a helper is no endpoint", {{"api_name", "lark_docx_append_text"}}, "未找到可调用的飞书 OpenAPI 工具: lark_docx_append_text"},
      {"no name and no path", Json::object(), "飞书 OpenAPI path 为空"},
      {"a full address", {{"method", "GET"}, {"path", "https://example.test/open-apis/x"}}, "飞书 OpenAPI path 不允许传完整 URL"},
      {"outside the open apis", {{"method", "GET"}, {"path", "/api/agent/sessions"}}, "飞书 OpenAPI path 不合法"},
      {"a tenant-only tool as the user", {{"api_name", "lark_im_message_create"}, {"identity", "user"}},
       "该飞书接口不支持用户身份，请改用 identity=app"},
      {"an unknown identity", {{"api_name", "lark_im_message_create"}, {"identity", "robot"}},
       "不支持的飞书调用身份 \"robot\"，可选 auto/app/user"},
  };
  for (const auto& c : cases) {
    auto r = Call("lark_call_openapi", c.args);
    EXPECT_FALSE(r.success) << c.what;
    EXPECT_EQ(r.content, c.want) << c.what;
  }
  // An open-platform error code is an answer the model reads.
  open_.Script("GET", "/open-apis/im/v1/chats", {200, R"({"code":99991672,"msg":"scope missing"})", {}});
  auto coded = Call("lark_im_chat_list", Json::object());
  EXPECT_TRUE(coded.success);
  EXPECT_EQ(json::Parse(coded.content)->at("code"), 99991672);
  // A name that is neither a tool nor a catalogue endpoint.
  EXPECT_EQ(Call("lark_nothing", Json::object()).content, "未知工具: lark_nothing");
}

TEST_F(FeishuToolsTest, TheChannelMustBeTheOwnersFeishuChannel) {
  const int64_t foreign = AddChannel(session_.user_id + 1, "feishu", FeishuOpenPlatform::kAppSecret);
  const int64_t other_type = AddChannel(session_.user_id, "qq", "s");
  // Another owner's channel, a channel of another type, the right id written as text, zero, and an
  // id with no row. All get the same answer, so it doesn't show which ids exist.
  for (const Json& id : {Json(foreign), Json(other_type), Json(std::to_string(channel_id_)), Json(0), Json(999999)}) {
    session_.config_json = json::Dump(Json{{"source", "feishu"}, {"channel_id", id}});
    auto r = Call("lark_call_openapi", {{"api_name", "lark_docx_document_create"}});
    EXPECT_FALSE(r.success) << id;
    EXPECT_EQ(r.content, "当前会话没有可用的飞书渠道") << id;
  }
  EXPECT_TRUE(open_.Calls().empty());
}

TEST_F(FeishuToolsTest, ATokenRefusalNamesNoSecret) {
  // The secret is one of a kind in this test, and the scripted refusal repeats it, as a careless
  // server might.
  session_.config_json = json::Dump(Json{{"source", "feishu"}, {"channel_id", AddChannel(session_.user_id, "feishu", "wrong-secret-9f")}});
  open_.Script("POST", "/open-apis/auth/v3/tenant_access_token/internal/",
               {200, R"({"code":10014,"msg":"bad secret wrong-secret-9f"})", {}});
  auto r = Call("lark_call_openapi", {{"api_name", "lark_docx_document_create"}});
  EXPECT_FALSE(r.success);
  // The platform's message is passed on with the secret replaced by stars, so the cause stays
  // readable.
  EXPECT_EQ(r.content, "获取飞书 tenant_access_token 失败: map[code:10014 msg:bad secret ********]");
}

TEST_F(FeishuToolsTest, MessagesGoToTheBoundChatWithAFreshToken) {
  // The blanks are kept in the message; trimming serves just to decide whether there is anything
  // to send.
  auto text = Call("send_feishu_text", {{"text", " 你好 "}});
  ASSERT_TRUE(text.success) << text.content;
  EXPECT_EQ(text.content, "已发送飞书消息");
  auto markdown = Call("send_feishu_markdown", {{"markdown", "**粗体**"}});
  EXPECT_EQ(markdown.content, "已发送飞书消息");
  // A blank title gives the default one. The content has CRLF twice and a lone CR, each counting
  // as one line end, so it splits into four paragraphs with the second one empty.
  auto post = Call("send_feishu_post", {{"title", "   "}, {"content", "第一行\r\n\r\n第三行\r末行"}});
  EXPECT_EQ(post.content, "已发送飞书富文本消息");

  auto sends = open_.CallsOf("POST", "/open-apis/im/v1/messages");
  ASSERT_EQ(sends.size(), 3u);
  for (const auto& send : sends) {
    EXPECT_EQ(send.raw_query, "receive_id_type=chat_id");
    EXPECT_EQ(send.json["receive_id"], "oc_bars_chat");
  }
  EXPECT_EQ(sends[0].json["msg_type"], "text");
  EXPECT_EQ(sends[0].content, Json({{"text", " 你好 "}}));
  EXPECT_EQ(sends[1].json["msg_type"], "interactive");
  // Keys are sorted before comparing, so the card's structure is fixed but not the order its
  // members were built in.
  EXPECT_EQ(json::Dump(json::SortedKeys(sends[1].content)),
            R"({"body":{"elements":[{"content":"**粗体**","tag":"markdown","text_align":"left","text_size":"normal"}]},"schema":"2.0"})");
  EXPECT_EQ(sends[2].json["msg_type"], "post");
  // The expected form of an empty line: it stays a paragraph with empty text, so the spacing of
  // the message survives.
  const Json paragraph = [](const char* t) { return Json::array({{{"tag", "text"}, {"text", t}}}); }("");
  EXPECT_EQ(sends[2].content["zh_cn"]["title"], "AI 回复");
  EXPECT_EQ(sends[2].content["zh_cn"]["content"].size(), 4u);
  EXPECT_EQ(sends[2].content["zh_cn"]["content"][1], paragraph);
  EXPECT_EQ(sends[2].content["zh_cn"]["content"][3][0]["text"], "末行");
  // Each send fetched a token of its own.
  EXPECT_EQ(open_.IssuedTokens().size(), 3u);
  // The third message carries the third token, so a token from an earlier send wasn't used again.
  EXPECT_EQ(sends[2].headers.at("authorization"), "Bearer " + open_.IssuedTokens()[2]);

  const size_t before = open_.Calls().size();
  // Blank text, no arguments at all, and a title without content are all empty messages. The
  // request count stays the same, so not even a token was fetched.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, Json>>{
           {"send_feishu_text", {{"text", "  "}}}, {"send_feishu_markdown", {}}, {"send_feishu_post", {{"title", "t"}}}}) {
    auto r = Call(tool, args);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.content, "发送内容为空") << tool;
  }
  EXPECT_EQ(open_.Calls().size(), before);
}

TEST_F(FeishuToolsTest, SendsNeedOnlyTheOwnersChannel) {
  // A message tool called by name sends in a session that is no Feishu session by its source.
  session_.config_json = json::Dump(Json{{"source", "Feishu"}, {"channel_id", channel_id_}, {"receive_id", ""},
                                         {"feishu_open_id", "ou_owner"}});
  // Scripts the refusal a platform gives for an empty receiver, so the error wording can be
  // checked.
  open_.Script("POST", "/open-apis/im/v1/messages", FeishuOpenPlatform::Refused(230001, "invalid receive_id"));
  auto refused = Call("send_feishu_text", {{"text", "x"}});
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.content, "飞书发送消息失败: map[code:230001 msg:invalid receive_id]");
  ASSERT_EQ(open_.CallsOf("POST", "/open-apis/im/v1/messages").size(), 1u);
  // The empty receive_id is sent as it is: the open id in the config isn't put in its place. With
  // no type given, open_id is assumed.
  EXPECT_EQ(open_.CallsOf("POST", "/open-apis/im/v1/messages")[0].json["receive_id"], "");
  EXPECT_EQ(open_.CallsOf("POST", "/open-apis/im/v1/messages")[0].raw_query, "receive_id_type=open_id");

  // The right source doesn't help when the channel id is text; the id must be a number here as
  // well.
  session_.config_json = json::Dump(Json{{"source", "feishu"}, {"channel_id", std::to_string(channel_id_)}});
  EXPECT_EQ(Call("send_feishu_text", {{"text", "x"}}).content, "当前会话没有可用的飞书渠道");
}

TEST_F(FeishuToolsTest, FilesAreUploadedThenSent) {
  Put("out/chart.png", "PNGDATA");
  Put("out/report.pdf", "%PDF");
  auto image = Call("send_feishu_image", {{"path", "out/chart.png"}});
  ASSERT_TRUE(image.success) << image.content;
  EXPECT_EQ(image.content, "已上传并发送飞书图片");
  auto file = Call("send_feishu_file", {{"path", "out/report.pdf"}});
  ASSERT_TRUE(file.success) << file.content;
  EXPECT_EQ(file.content, "已上传并发送飞书文件");
  // The file_type "image" moves the upload from the files route to the images route, and the
  // message is an image message.
  auto as_image = Call("send_feishu_file", {{"path", "out/chart.png"}, {"file_type", "image"}});
  EXPECT_EQ(as_image.content, "已上传并发送飞书图片");

  auto uploads = open_.Uploads();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[0].raw_path, "/open-apis/im/v1/images");
  // Asserted first because the next lines dereference the part.
  ASSERT_NE(uploads[0].Part("image"), nullptr);
  EXPECT_EQ(uploads[0].Part("image")->filename, "chart.png");
  EXPECT_EQ(uploads[0].Part("image")->value, "PNGDATA");
  EXPECT_EQ(uploads[0].Part("image_type")->value, "message");
  EXPECT_EQ(uploads[1].raw_path, "/open-apis/im/v1/files");
  // No file_type was given, and the part is still sent with an empty value.
  EXPECT_EQ(uploads[1].Part("file_type")->value, "");
  EXPECT_EQ(uploads[1].Part("file_name")->value, "report.pdf");
  EXPECT_EQ(uploads[1].Part("file")->value, "%PDF");
  EXPECT_EQ(uploads[2].raw_path, "/open-apis/im/v1/images");
  // The fake numbers uploads across both kinds, so img_1, file_2 and img_3 show that each message
  // carries the key of its own upload.
  EXPECT_EQ(open_.SentContents("image"), (std::vector<Json>{{{"image_key", "img_1"}}, {{"image_key", "img_3"}}}));
  EXPECT_EQ(open_.SentContents("file"), (std::vector<Json>{{{"file_key", "file_2"}}}));

  // An answer without a key still sends, with the empty key; a refusal stops before the send.
  open_.Queue("POST", "/open-apis/im/v1/files", {FeishuOpenPlatform::Answer{200, R"({"code":0,"data":{}})", {}},
                                                 FeishuOpenPlatform::Refused(234001, "bad file")});
  EXPECT_TRUE(Call("send_feishu_file", {{"path", "out/report.pdf"}, {"file_type", "pdf"}}).success);
  EXPECT_EQ(open_.SentContents("file").back(), Json({{"file_key", ""}}));
  auto refused = Call("send_feishu_file", {{"path", "out/report.pdf"}});
  EXPECT_EQ(refused.content, "飞书上传素材失败: map[code:234001 msg:bad file]");
  // The first file and the one with the empty key; the refused upload added no message.
  EXPECT_EQ(open_.SentContents("file").size(), 2u);
}

TEST_F(FeishuToolsTest, FileChecksComeBeforeAnyRequest) {
  // Ten times 1048576 plus one is 10485761 bytes, the smallest size over the limit.
  WriteAt(workspace_ + "/big.png", std::string((10 << 20) + 1, 'x'));
  const std::string outside = ::testing::TempDir() + "/f36-outside.txt";
  WriteAt(outside, "secret");
  // The link lies inside the workspace but its target doesn't, so checking the name alone would
  // let the outside file be sent.
  ASSERT_EQ(::symlink(outside.c_str(), (workspace_ + "/leak.txt").c_str()), 0);
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"path", "../x.txt"}}, "工作区路径越界"},
      {{{"path", "leak.txt"}}, "工作区路径越界"},
      {{{"path", "big.png"}}, "文件过大: 10485761 字节，飞书上传上限为 10 MiB"},
  };
  for (const auto& [args, text] : cases) {
    auto r = Call("send_feishu_image", args);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.content, text) << args;
  }
  // Neither an upload nor a message went out, so the checks ran before both steps.
  EXPECT_TRUE(open_.Uploads().empty());
  EXPECT_TRUE(open_.CallsOf("POST", "/open-apis/im/v1/messages").empty());
}

TEST_F(FeishuToolsTest, AuthorisationCard) {
  // The blanks and the trailing slash of the address must go, or the callback address would hold a
  // double slash.
  auto r = Call("lark_send_auth_card", {{"public_base_url", " https://pub.example/ "}, {"scopes", "docx:document"}});
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(r.content, "已发送飞书授权卡片。授权 token 会按当前 agent 会话缓存，用户完成授权后请重试需要 user_access_token 的飞书 OpenAPI。");
  auto cards = open_.SentContents("interactive");
  ASSERT_EQ(cards.size(), 1u);
  const Json& card = cards[0];
  EXPECT_EQ(json::Dump(card["header"]), R"({"template":"blue","title":{"content":"需要飞书授权","tag":"plain_text"}})");
  EXPECT_EQ(card["config"], Json({{"wide_screen_mode", true}}));
  ASSERT_EQ(card["elements"].size(), 4u);
  EXPECT_TRUE(card["elements"][0]["text"]["content"].get<std::string>().starts_with("当前操作需要使用你的飞书用户身份"));
  EXPECT_EQ(card["elements"][1], Json({{"tag", "hr"}}));
  // The callback is shown as plain text because the user has to enter the same address in the
  // app's settings.
  EXPECT_EQ(card["elements"][2]["text"]["content"],
            "**飞书应用重定向 URL 配置**\n请在飞书开放平台应用的 OAuth 重定向 URL 中配置：\n`"
            "https://pub.example/api/agent/feishu/oauth/callback`");
  const Json& button = card["elements"][3]["actions"][0];
  EXPECT_EQ(button["text"]["content"], "去授权");
  const std::string url = button["url"];
  // Everything before the state is fixed. The callback and the scope are escaped, so their colons
  // and slashes can't be read as part of the outer address.
  const std::string prefix = open_.URL() + "/open-apis/authen/v1/authorize?app_id=cli_fake_app&redirect_uri=" +
                             "https%3A%2F%2Fpub.example%2Fapi%2Fagent%2Ffeishu%2Foauth%2Fcallback&response_type=code" +
                             "&scope=docx%3Adocument&state=";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const std::string state = url.substr(prefix.size());
  EXPECT_EQ(state.size(), 43u);
  // The state in the link is the key to the pending entry, which ties the later callback to this
  // session's token file, this user and these scopes.
  auto pending = mc_.Service<feishuauth::OAuthStates>().Consume(state);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->token_cache_key, "session_tools-session");
  EXPECT_EQ(pending->user_id, session_.user_id);
  EXPECT_EQ(pending->scopes, "docx:document");

  // The channel is still valid, but there is no chat to send the card to, so the call is refused
  // and the card count stays at one.
  session_.config_json = json::Dump(Json{{"source", "feishu"}, {"channel_id", channel_id_}, {"receive_id", ""}});
  EXPECT_EQ(Call("lark_send_auth_card", {}).content, "飞书渠道配置不完整，无法发送授权卡片");
  EXPECT_EQ(open_.SentContents("interactive").size(), 1u);
}

TEST_F(FeishuToolsTest, DocumentHelpersRunAsTheAppUnlessAskedOtherwise) {
  // No identity is given, and the write goes out with the app's token.
  auto appended = Call("lark_docx_append_markdown", {{"document_id", "doxcnW"}, {"markdown", "# 标题\n正文"}});
  ASSERT_TRUE(appended.success) << appended.content;
  auto answer = json::Parse(appended.content);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["converter"], "orvane-markdown");
  ASSERT_EQ(open_.DescendantWrites().size(), 1u);
  EXPECT_EQ(open_.CallsOf("POST", "/open-apis/docx/v1/documents/doxcnW")[0].headers.at("authorization"),
            "Bearer " + open_.IssuedTokens().at(0));

  // Asking for the user without a cached token is refused; the helper doesn't quietly write as the
  // app instead.
  auto as_user = Call("lark_docx_append_text", {{"document_id", "doxcnW"}, {"text", "x"}, {"identity", "user"}});
  EXPECT_FALSE(as_user.success);
  EXPECT_EQ(as_user.content, "当前飞书用户未授权。请先调用 lark_send_auth_card 完成授权，或使用 identity=app 调用支持应用身份的接口");
  auto refused = Call("lark_docx_clear_and_write", {{"document_id", "doxcnW"}, {"content", ""}});
  EXPECT_EQ(refused.content, "document_id/content 不能为空");
  // Still the one write from the first call, so neither refused call changed the document.
  EXPECT_EQ(open_.DescendantWrites().size(), 1u);
}

// The whole road: a Feishu session whose model calls lark_call_openapi.
class FeishuToolRunTest : public FeishuToolsTest {
 protected:
  // The order matters: the Feishu config is built first and the session stored after it, because
  // the run gets nothing but the session id and loads the rest.
  void SetUp() override {
    FeishuToolsTest::SetUp();
    if (HasFatalFailure()) return;
    AddProvider(fake_.BaseURL(), "deepseek", "deepseek-chat");
    StoreSession();
    if (HasFatalFailure()) return;
    agent::zede::RuntimeOptions options;
    // A model stream that stalls ends the turn after five seconds instead of holding up the tests.
    options.turn.idle_timeout = 5s;
    runtime_ = std::make_unique<agent::zede::BuiltinRuntime>(mc_, options);
  }
  // One model turn that asks for a single tool and stops there. The runtime runs the tool and asks
  // the model again, which takes the next script.
  static ChatScript ToolCall(const std::string& id, const std::string& tool, const Json& args) {
    return std::move(ChatScript::Stream().ToolCall(0, id, tool, json::Dump(args)).Finish("tool_calls").Done());
  }

  fakes::OpenAIServer fake_;
  std::unique_ptr<agent::zede::BuiltinRuntime> runtime_;
};

TEST_F(FeishuToolRunTest, CreateAsTheAppThenReadAsTheUser) {
  // Fresh for the session's key, so the read in the second turn needs neither a login nor a token
  // request.
  CacheUserToken("session_tools-session", {{"access_token", "u-cached-user"}, {"cached_at", Now()}, {"expires_in", 7200}});
  // Three scripts for three model requests: create a document, read one as the user, and close
  // with text. The second gives its values under path_params instead of path, and both names must
  // work.
  fake_.Play(ToolCall("call_1", "lark_call_openapi", {{"api_name", "lark_docx_document_create"}, {"data", {{"title", "T"}}}}));
  fake_.Play(ToolCall("call_2", "lark_call_openapi",
                      {{"api_name", "lark_docx_document_get"}, {"identity", "user"},
                       {"path_params", {{"document_id", "a/../../b?c"}}}}));
  fake_.Play(std::move(ChatScript::Stream().Text("Done.").Done()));
  EventRecorder rec;
  // Catches the log of the whole run, so it can be searched for secrets below.
  testing::internal::CaptureStdout();
  auto ran = runtime_->Run(Context::Background(), {session_.session_id, Json{{"content", "go"}}}, rec.Sink());
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ran) << ran.error().message;

  auto calls = open_.Calls();
  // Token, create, grant and read, in that order. The read adds a single request because its token
  // came from the cache.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].raw_path, "/open-apis/auth/v3/tenant_access_token/internal/");
  EXPECT_EQ(calls[1].raw_path, "/open-apis/docx/v1/documents");
  EXPECT_EQ(calls[1].headers.at("authorization"), "Bearer " + open_.IssuedTokens().at(0));
  EXPECT_EQ(calls[2].method, "POST");
  EXPECT_EQ(calls[2].raw_path + "?" + calls[2].raw_query,
            "/open-apis/drive/v1/permissions/doxcnFake1/members?need_notification=false&type=docx");
  EXPECT_EQ(calls[2].json, Json({{"member_id", "oc_bars_chat"}, {"member_type", "openchat"}, {"perm", "edit"}}));
  EXPECT_EQ(calls[3].raw_path, "/open-apis/docx/v1/documents/a%2F..%2F..%2Fb%3Fc");
  // Both identities were used in one run, and the app's token didn't carry over to the user's
  // call.
  EXPECT_EQ(calls[3].headers.at("authorization"), "Bearer u-cached-user");

  auto rows = db::Query(DB(), agent::model::MessageModel()).Where("session_id = ?", {db::V(session_.session_id)}).All();
  ASSERT_TRUE(rows);
  std::string stored;
  // Joins the content of all the session's messages, so one search covers everything the run
  // stored.
  for (const auto& m : *rows) stored += m.content_json;
  auto assistant = json::Parse(rows->back().content_json);
  ASSERT_TRUE(assistant && assistant->size() >= 2u);
  // The tool's answer is kept as text inside the message JSON, so it has to be parsed a second
  // time.
  const Json result = *json::Parse((*assistant)[1]["tool_result"].get<std::string>());
  EXPECT_EQ(result["orvane_permission"]["shared"], true);
  // The app secret, the app token and the user token are searched for in three places: the stored
  // messages, the log and the events sent to the client.
  for (const std::string& secret : {std::string(FeishuOpenPlatform::kAppSecret), open_.IssuedTokens().at(0),
                                    std::string("u-cached-user")}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(json::Dump(Json(rec.Events())).find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace orv::test
