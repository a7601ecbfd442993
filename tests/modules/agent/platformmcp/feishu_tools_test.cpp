// The endpoint's Feishu tools over real HTTP against the fake open platform: which sessions
// get them, the chat binding they need, their argument reading, paths confined to the
// workspace, the Markdown authorisation card and the strict reading of cached user tokens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "fakes/feishu_open_platform.h"
#include "modules/agent/feishuauth/token_cache.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/channel_credentials.h"
#include "modules/agent/model/session.h"
#include "modules/agent/platformmcp/platformmcp.h"
#include "config/paths.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/db/mapper.h"
#include "support/backoffice_fixture.h"
#include "support/test_support.h"

namespace orv::agent::platformmcp {
namespace {

using fakes::FeishuOpenPlatform;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The fake platform is made before the server, whose settings name it.
struct PlatformFirst {
  FeishuOpenPlatform open_;
};

// Base classes are built left to right, so open_ already has its URL when the constructor below
// puts it into the server's settings; with the bases swapped it would be read before it exists.
// Teardown runs the other way, so the server goes before the platform it calls. SetUp leaves one
// session, s-feishu, which CallTool, Ok and Err use when no session is named.
class PlatformFeishuTest : public PlatformFirst, public test::BackofficeTest {
 protected:
  PlatformFeishuTest() : BackofficeTest("feishu_open_base_url = " + open_.URL() + "\n") {}

  void SetUp() override {
    BackofficeTest::SetUp();
    if (HasFatalFailure()) return;
    channel_id_ = AddChannel(FeishuOpenPlatform::kAppSecret);
    // Exercises loose config reading: a capital in the source, the channel id as a string, a
    // padded open id. With receive_id empty, messages go to the trimmed open id, ou_owner.
    session_ = AddSession("s-feishu", Json{{"source", "Feishu"},
                                           {"channel_id", std::to_string(channel_id_)},
                                           {"receive_id", ""},
                                           {"feishu_open_id", " ou_owner "}});
  }

  const contract::ModuleContext& Ctx() { return server_.server().Context(); }

  // An owner of 0 means the fixture's own user. The config is sealed with the running server's key
  // cache, so that the server can open it again.
  int64_t AddChannel(const std::string& secret, int64_t owner = 0) {
    model::Channel c;
    c.user_id = owner ? owner : user_id_;
    c.name = "bot";
    c.channel_type = "feishu";
    c.config_json = *model::SealedChannelConfigText(
        Ctx().Service<secret::KeyCache>(),
        Json{{"app_id", FeishuOpenPlatform::kAppID}, {"app_secret", secret}, {"redirect_base_url", "https://pub.example"}});
    EXPECT_TRUE(db::Insert(DB(), model::ChannelModel(), c));
    return c.id;
  }

  // Keeps the session's token under its id. Post looks it up with at(), which throws for an
  // unknown id, so a session has to be added here before a call can name it.
  model::Session AddSession(const std::string& id, const Json& config) {
    model::Session s;
    s.session_id = id;
    s.user_id = user_id_;
    s.name = id;
    s.config_json = json::Dump(config);
    s.runtime_state = "{}";
    EXPECT_TRUE(model::InsertSession(DB(), s));
    tokens_[id] = *EnsureSessionToken(Ctx(), s);
    return s;
  }

  // Sets jsonrpc itself, so a caller may leave it out. The bearer token is the only part of the
  // request that tells the endpoint which session is calling.
  test::HttpResponse Post(const Json& body, const std::string& session_id) {
    test::HttpRequest req;
    req.method = "POST";
    req.url = server_.URL(std::string(kPath));
    req.headers = {{"Authorization", "Bearer " + tokens_.at(session_id)}, {"Content-Type", "application/json"}};
    Json request = body;
    request["jsonrpc"] = "2.0";
    req.body = json::Dump(request);
    return test::Fetch(req);
  }
  // A tool that fails still answers HTTP 200 with a JSON-RPC result; isError inside that result
  // tells success from failure, and Ok and Err check it.
  Json CallTool(const std::string& name, const Json& arguments, const std::string& session_id = "s-feishu") {
    auto r = Post({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"},
                   {"params", {{"name", name}, {"arguments", arguments}}}},
                  session_id);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r)["result"];
  }
  // The text of a call that must succeed.
  std::string Ok(const std::string& name, const Json& arguments, const std::string& session_id = "s-feishu") {
    const Json result = CallTool(name, arguments, session_id);
    EXPECT_FALSE(result["isError"].get<bool>()) << name << ": " << Text(result);
    return Text(result);
  }
  // The text of a call that must fail.
  std::string Err(const std::string& name, const Json& arguments, const std::string& session_id = "s-feishu") {
    const Json result = CallTool(name, arguments, session_id);
    EXPECT_TRUE(result["isError"].get<bool>()) << name << ": " << Text(result);
    return Text(result);
  }
  static std::string Text(const Json& result) { return result["content"][0]["text"].get<std::string>(); }

  std::string Workspace() { return workspace::WorkspaceRootForSession(Ctx(), session_); }
  static void WriteFile(const std::string& path, const std::string& content) { ::orv::test::WriteFile(path, content); }
  // Replaces the cache entry for one key. The tests use three kinds of key: an open id, session_
  // followed by the session id, and the empty string.
  void CacheUserToken(const std::string& key, const Json& content) {
    WriteFile(feishuauth::TokenCachePath(FeishuOpenPlatform::kAppID, key), json::Dump(content));
  }
  static int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

  int64_t channel_id_ = 0;
  model::Session session_;
  std::map<std::string, std::string> tokens_;
};

// The order counts twice: the listing test expects these names as the tail of tools/list in this
// order, and EveryOtherToolNeedsACompleteBinding skips indices 5 to 8, lark_list_modules to
// lark_get_api_documentation. A tool put in before or among those four means changing that range.
const std::vector<std::string> kFeishuTools = {
    "send_feishu_text",         "send_feishu_markdown",       "send_feishu_post",
    "send_feishu_image",        "send_feishu_file",           "lark_list_modules",
    "lark_list_module_apis",    "lark_search_apis",           "lark_get_api_documentation",
    "lark_call_openapi",        "lark_docx_append_text",      "lark_docx_append_markdown",
    "lark_docx_replace_text",   "lark_docx_clear_and_write",  "lark_docx_delete_section_by_heading",
    "lark_send_auth_card"};

TEST_F(PlatformFeishuTest, OnlyFeishuSessionsGetTheTools) {
  auto names = [&](const std::string& session_id) {
    auto r = Post({{"id", 1}, {"method", "tools/list"}}, session_id);
    EXPECT_EQ(r.status, 200) << r.body;
    const Json reply = Parse(r);
    std::vector<std::string> out;
    for (const Json& t : reply["result"]["tools"]) out.push_back(t["name"].get<std::string>());
    return out;
  };
  const auto listed = names("s-feishu");
  // Has to be fatal, because the next line steps back 16 places from the end and would leave the
  // vector if fewer tools were listed.
  ASSERT_GE(listed.size(), kFeishuTools.size());
  EXPECT_EQ(std::vector<std::string>(listed.end() - static_cast<ptrdiff_t>(kFeishuTools.size()), listed.end()),
            kFeishuTools);
  auto r = Post({{"id", 1}, {"method", "tools/list"}}, "s-feishu");
  const Json last = Parse(r)["result"]["tools"].back();
  EXPECT_EQ(last["inputSchema"]["additionalProperties"], false);

  AddSession("s-qq", Json{{"source", "qq"}, {"channel_id", channel_id_}, {"receive_id", "x"}});
  const auto other = names("s-qq");
  EXPECT_EQ(std::find(other.begin(), other.end(), "lark_list_modules"), other.end());
  EXPECT_EQ(Err("lark_list_modules", {}, "s-qq"), "当前不是飞书渠道会话，不能调用飞书工具");
  EXPECT_EQ(Err("send_feishu_text", {{"text", "x"}}, "s-qq"), "当前不是飞书渠道会话，不能调用飞书工具");
  // An API name that is not in kFeishuTools is still recognised as a Feishu tool and gets the
  // channel answer; only the made-up name below is reported as unknown.
  EXPECT_EQ(Err("lark_docx_document_create", {}, "s-qq"), "当前不是飞书渠道会话，不能调用飞书工具");
  EXPECT_EQ(Err("no_such_tool", {}, "s-qq"), "未知工具: no_such_tool");
  EXPECT_TRUE(open_.Calls().empty());
}

TEST_F(PlatformFeishuTest, BrowsingNeedsNoChannel) {
  AddSession("s-bare", Json{{"source", "feishu"}});
  // Numbers sent as strings are accepted: limit "3" gives three hits, and page "2" further down
  // comes back as the number 2.
  auto search = json::Parse(Ok("lark_search_apis", {{"query", "sheets 写入"}, {"limit", "3"}}, "s-bare"));
  ASSERT_TRUE(search);
  EXPECT_EQ((*search)["keyword"], "sheets 写入");
  EXPECT_EQ((*search)["count"], 3);
  auto doc = json::Parse(Ok("lark_get_api_documentation", {{"api_name", " lark_sheets_values_update "}}, "s-bare"));
  EXPECT_EQ((*doc)["method"], "PUT");
  const std::string listed = Ok("lark_list_module_apis", {{"module", "sheets"}, {"page", "2"}}, "s-bare");
  EXPECT_NE(listed.find("\n  \"page\": 2"), std::string::npos) << "indented JSON without an envelope";
  EXPECT_EQ(Err("lark_get_api_documentation", {{"name", "lark_nothing"}}, "s-bare"), "未找到飞书 API 文档");
  EXPECT_EQ(Err("send_feishu_text", {{"text", "x"}}, "s-bare"), "当前会话没有可用的飞书渠道");
  EXPECT_TRUE(open_.Calls().empty());
}

TEST_F(PlatformFeishuTest, EveryOtherToolNeedsACompleteBinding) {
  // The channel itself is fine; what is lacking is a receiver, since receive_id is blank and there
  // is no feishu_open_id to fall back on.
  AddSession("s-unbound", Json{{"source", "feishu"}, {"channel_id", channel_id_}, {"receive_id", " "}});
  for (size_t i = 0; i < kFeishuTools.size(); ++i) {
    const std::string& name = kFeishuTools[i];
    if (i >= 5 && i <= 8) continue;  // browsing
    // The binding is checked before the arguments: send_feishu_post gets no content here, which
    // with a complete binding is answered by "content 不能为空", yet the binding error comes first.
    EXPECT_EQ(Err(name, {{"text", "x"}, {"path", "a"}, {"document_id", "d"}}, "s-unbound"), "飞书渠道配置不完整") << name;
  }
  EXPECT_EQ(Err("lark_docx_document_create", {}, "s-unbound"), "飞书渠道配置不完整");

  // Another user's channel is no channel of this session.
  const int64_t foreign = AddChannel(FeishuOpenPlatform::kAppSecret, InsertUser("other", "secret123"));
  // With a receiver given, the channel's owner is the only thing wrong. The answer is the same as
  // for a session without a channel, so it does not reveal that the id exists.
  AddSession("s-foreign", Json{{"source", "feishu"}, {"channel_id", foreign}, {"receive_id", "oc_x"}});
  EXPECT_EQ(Err("send_feishu_text", {{"text", "x"}}, "s-foreign"), "当前会话没有可用的飞书渠道");
  EXPECT_TRUE(open_.Calls().empty());
}

TEST_F(PlatformFeishuTest, MessagesUseTheCachedTenantToken) {
  EXPECT_EQ(Ok("send_feishu_text", {{"text", "  你好  "}}), "已发送飞书文本消息");
  EXPECT_EQ(Ok("send_feishu_markdown", {{"markdown", " "}, {"content", "**要点**"}}), "已发送飞书 Markdown 消息");
  EXPECT_EQ(Ok("send_feishu_post", {{"title", " 周报 "}, {"content", "\n\n第一段\r\n\n  \n第二段\r\r\n\n"}}),
            "已发送飞书富文本消息");
  EXPECT_EQ(Err("send_feishu_text", {{"text", " "}}), "text 不能为空");
  EXPECT_EQ(Err("send_feishu_markdown", {{"content", ""}}), "markdown 不能为空");
  EXPECT_EQ(Err("send_feishu_post", {{"title", "t"}}), "content 不能为空");

  auto sends = open_.CallsOf("POST", "/open-apis/im/v1/messages");
  ASSERT_EQ(sends.size(), 3u);
  for (const auto& send : sends) {
    EXPECT_EQ(send.json["receive_id"], "ou_owner");
    EXPECT_EQ(send.raw_query, "receive_id_type=open_id");
  }
  EXPECT_EQ(sends[0].content, Json({{"text", "你好"}}));
  EXPECT_EQ(sends[1].content["body"]["elements"][0]["content"], "**要点**");
  EXPECT_EQ(sends[2].content["zh_cn"]["title"], "周报");
  std::vector<std::string> paragraphs;
  for (const auto& p : sends[2].content["zh_cn"]["content"]) paragraphs.push_back(p[0]["text"]);
  // Outer blank lines are dropped, trailing carriage returns are cut, and a blank line inside
  // becomes a paragraph of one space. Between 第一段 and 第二段 stand an empty line and one of two
  // spaces, hence the two " " entries.
  EXPECT_EQ(paragraphs, (std::vector<std::string>{"第一段", " ", " ", "第二段"}));
  // Three sends cost one tenant token, so it is reused between tool calls.
  EXPECT_EQ(open_.IssuedTokens().size(), 1u);

  open_.Script("POST", "/open-apis/im/v1/messages", FeishuOpenPlatform::Refused(230002, "bot not in chat"));
  EXPECT_EQ(Err("send_feishu_text", {{"text", "x"}}), "飞书发送消息失败: map[code:230002 msg:bot not in chat]");
}

TEST_F(PlatformFeishuTest, FilesComeOnlyFromTheWorkspace) {
  WriteFile(Workspace() + "/out/report.pdf", "%PDF");
  WriteFile(Workspace() + "/out/pic.png", "PNG");
  // A leading @ is dropped and a relative path starts at the workspace root; an absolute path, as
  // in the next call, works when it lies inside that root.
  EXPECT_EQ(Ok("send_feishu_file", {{"path", "@out/report.pdf"}}), "已上传并发送飞书文件");
  EXPECT_EQ(Ok("send_feishu_image", {{"path", Workspace() + "/out/pic.png"}}), "已上传并发送飞书图片");
  auto uploads = open_.Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].Part("file_type")->value, "stream");
  EXPECT_EQ(uploads[0].Part("file_name")->value, "report.pdf");
  EXPECT_EQ(uploads[0].Part("file")->value, "%PDF");
  EXPECT_EQ(uploads[1].Part("image_type")->value, "message");
  EXPECT_EQ(open_.SentContents("file"), (std::vector<Json>{{{"file_key", "file_1"}}}));
  EXPECT_EQ(open_.SentContents("image"), (std::vector<Json>{{{"image_key", "img_2"}}}));
  EXPECT_EQ(open_.IssuedTokens().size(), 1u);

  // An authorised folder outside the workspace, and a link inside that leads out of it.
  const std::string outside = ::testing::TempDir() + "/f36-authorised";
  WriteFile(outside + "/data.txt", "x");
  ASSERT_TRUE(workspace::WriteFolders(Workspace(), Json::array({Json{{"name", "o"}, {"path", outside}}})));
  // The link's own name lies inside the workspace, so it is refused only if links are resolved
  // before the path is compared with the root.
  ASSERT_EQ(::symlink((outside + "/data.txt").c_str(), (Workspace() + "/link.txt").c_str()), 0);
  // An authorised folder does not widen what may be sent. The folder out exists since the files
  // above were written, so it passes the workspace check and fails as a directory. The last path
  // is trimmed and loses its @, which leaves an empty string.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {outside + "/data.txt", "文件路径必须位于当前会话工作区内"},
      {"link.txt", "文件路径必须位于当前会话工作区内"},
      {"../s-other/x", "文件路径必须位于当前会话工作区内"},
      {"out", "path 指向的是目录，不是文件"},
      {" @ ", "path 不能为空"},
  };
  for (const auto& [path, text] : refusals) EXPECT_EQ(Err("send_feishu_file", {{"path", path}}), text) << path;
  EXPECT_EQ(open_.Uploads().size(), 2u);

  // An HTTP error quotes the status and the body, cut here from 3000 characters to the first 1000
  // plus a marker. A refusal by code, as in the image case below, quotes code and msg instead.
  open_.Script("POST", "/open-apis/im/v1/files", FeishuOpenPlatform::Answer{500, std::string(3000, 'e'), {}});
  EXPECT_EQ(Err("send_feishu_file", {{"path", "out/report.pdf"}}),
            "飞书上传请求失败: status=500 body=" + std::string(1000, 'e') + "...[truncated]");
  open_.Script("POST", "/open-apis/im/v1/images", FeishuOpenPlatform::Refused(234002, "bad image"));
  EXPECT_EQ(Err("send_feishu_image", {{"path", "out/pic.png"}}), "飞书上传图片失败: map[code:234002 msg:bad image]");
}

TEST_F(PlatformFeishuTest, AuthorisationCardIsMarkdown) {
  EXPECT_EQ(Ok("lark_send_auth_card", {{"title", " 请授权 "}}),
            "已发送飞书授权卡片。授权 token 会按当前 agent 会话缓存，用户完成授权后请重试需要 user_access_token 的飞书 OpenAPI。");
  auto cards = open_.SentContents("interactive");
  ASSERT_EQ(cards.size(), 1u);
  const std::string markdown = cards[0]["body"]["elements"][0]["content"];
  // The host comes from the channel's redirect_base_url, set in AddChannel.
  const std::string redirect = "https://pub.example/api/agent/feishu/oauth/callback";
  EXPECT_TRUE(markdown.starts_with("**请授权**\n\n当前操作需要使用你的飞书用户身份")) << markdown;
  EXPECT_TRUE(markdown.ends_with("\n\n重定向地址：`" + redirect + "`")) << markdown;
  const std::string link = "[点击完成飞书授权](" + open_.URL() + "/open-apis/authen/v1/authorize?app_id=cli_fake_app";
  EXPECT_NE(markdown.find(link), std::string::npos) << markdown;
}

TEST_F(PlatformFeishuTest, UserTokensAreReadStrictly) {
  const Json as_user = {{"api_name", "lark_docx_document_get"}, {"identity", "user"}, {"document_id", "doc1"}};
  const std::string not_authorised =
      "当前飞书用户未授权。请先调用 lark_send_auth_card 完成授权，或使用 identity=app 调用支持应用身份的接口";
  // Both entries exist, but the session's own one decides: it is 7000 seconds old with a life of
  // 7200, and the 200 seconds left are too few. A token close to its end counts as expired, and
  // the good open-id entry is not tried instead. The entry without a usable age below is refused
  // in the same way.
  CacheUserToken("ou_owner", {{"access_token", "u-open-id"}, {"cached_at", Now()}, {"expires_in", 7200}});
  CacheUserToken("session_s-feishu", {{"access_token", "u-expired"}, {"cached_at", Now() - 7000}, {"expires_in", 7200}});
  EXPECT_EQ(Err("lark_call_openapi", as_user), not_authorised);

  CacheUserToken("session_s-feishu", {{"access_token", "u-ageless"}, {"cached_at", 0}});
  EXPECT_EQ(Err("lark_call_openapi", as_user), not_authorised);

  // An empty access_token makes the entry count as absent, so now the open-id entry is used, as
  // the authorization header of the last call shows.
  CacheUserToken("session_s-feishu", {{"access_token", ""}});
  const std::string answer = Ok("lark_call_openapi", as_user);
  EXPECT_EQ(open_.Calls().back().headers.at("authorization"), "Bearer u-open-id");
  EXPECT_EQ(answer.find("u-open-id"), std::string::npos);

  // Without an open id nothing but the session's own entry is read.
  AddSession("s-no-open-id", Json{{"source", "feishu"}, {"channel_id", channel_id_}, {"receive_id", "oc_chat"}});
  // The empty key is where a lookup with an empty open id would end up. This entry must stay
  // unread, or one cached token would act for sessions that never authorised.
  CacheUserToken("", {{"access_token", "u-app-wide"}, {"cached_at", Now()}, {"expires_in", 7200}});
  EXPECT_EQ(Err("lark_docx_append_text", {{"document_id", "d"}, {"text", "x"}, {"identity", "user"}}, "s-no-open-id"),
            not_authorised);
}

TEST_F(PlatformFeishuTest, OpenAPICallsAndDocuments) {
  open_.Script("GET", "/open-apis/docx/v1/documents/doc1", FeishuOpenPlatform::Refused(99991663, "token invalid"));
  // A refusal by the platform is passed on as the ordinary result of an API call, with isError
  // false, whereas the send tools turn it into an error. An API can also be called as a tool by
  // its own name, here with its parameter nested in path_params.
  const Json refused = CallTool("lark_docx_document_get", {{"path_params", {{"document_id", "doc1"}}}});
  EXPECT_FALSE(refused["isError"].get<bool>());
  EXPECT_EQ(Text(refused), "{\n  \"code\": 99991663,\n  \"msg\": \"token invalid\"\n}");

  AddSession("s-group", Json{{"source", "FEISHU"}, {"channel_id", channel_id_}, {"receive_id", " oc_group "},
                             {"receive_id_type", " chat_id "}});
  auto created = json::Parse(Ok("lark_call_openapi", {{"api_name", " lark_docx_document_create "}, {"data", {{"title", "T"}}}},
                                "s-group"));
  ASSERT_TRUE(created);
  // The answer to a create also reports a permission for the session's receiver: the type chat_id
  // becomes openchat, and the id is trimmed to oc_group.
  EXPECT_EQ((*created)["orvane_permission"]["member_type"], "openchat");
  EXPECT_EQ((*created)["orvane_permission"]["member_id"], "oc_group");

  auto written = json::Parse(Ok("lark_docx_append_markdown", {{"document_id", "doxcnFake1"}, {"markdown", "- a\n- b"}},
                                "s-group"));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["ok"], true);
  EXPECT_EQ((*written)["converter"], "orvane-markdown");
  EXPECT_EQ(open_.DocumentChildren("doxcnFake1").size(), 2u);
  // lark_docx_append_text is a tool of its own and not an API, so lark_call_openapi does not find
  // it.
  EXPECT_EQ(Err("lark_call_openapi", {{"api_name", "lark_docx_append_text"}}, "s-group"),
            "未找到可调用的飞书 OpenAPI 工具: lark_docx_append_text");
  // Neither a tenant token nor the app secret may show up in a tool's answer, be it a refusal or a
  // success.
  for (const std::string& token : open_.IssuedTokens()) {
    for (const auto& text : {Text(refused), json::Dump(*created), json::Dump(*written)}) {
      EXPECT_EQ(text.find(token), std::string::npos);
      EXPECT_EQ(text.find(FeishuOpenPlatform::kAppSecret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace orv::agent::platformmcp
