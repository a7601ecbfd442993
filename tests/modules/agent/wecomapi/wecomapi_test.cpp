// The WeCom office tools and their gateway client against a fake gateway on loopback: the
// channel choice, the argument readers and the older command line, the signed credential and
// its renewal, the catalogue and its cache, long tasks, uploads and saved result files.
#include "modules/agent/wecomapi/wecomapi.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/wecom_office_gateway.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/channel_credentials.h"
#include "modules/agent/model/session.h"
#include "modules/agent/runtime/zede/run_context_fixture.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/crypto/crypto.h"

namespace orv::test {
namespace {

namespace wecomapi = agent::wecomapi;
using agent::model::Session;

// Tool calls run for session_, whose config names the channel stored in SetUp, so they use that
// channel's bot against gateway_. The gateway starts with three services; a test replaces single
// paths with On and then reads back the requests the gateway recorded.
class WeComApiTest : public RunContextTest {
 protected:
  // The same id and secret are stored in the channel that SetUp adds.
  WeComApiTest() : gateway_("bot-1", "sec-1") {}

  void SetUp() override {
    RunContextTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before the context is used.
    if (HasFatalFailure()) return;
    mc_.settings.Sys.Extra["wecom_office_base_url"] = gateway_.Origin();
    // "vault" is hidden, which is why the plain listing counts 2 services and not 3.
    gateway_.SetCatalog({{"items",
                          Json::array({{{"name", "doc"}, {"description", "文档"}},
                                       {{"name", "contact"}, {"description", "通讯录"}},
                                       {{"name", "vault"}, {"description", "隐藏的服务"}, {"hidden", true}}})}});
    // Holds one example of each lookup rule: both $ref styles, a reference with no target, an
    // alias path, a hidden method and a hidden resource. What stays visible is "export" and
    // "department.list", the total of 2 that later tests expect.
    gateway_.SetService("contact", *json::Parse(R"j({
      "description": "通讯录",
      "skills": ["查成员"],
      "schemas": {
        "ReportResp": {"type": "object", "properties": {"file": {"x-wecom-file-save": {"fileName": "report.txt"}}}},
        "DeptReq": {"type": "object"}
      },
      "methods": {
        "export": {"http_method": "post", "path": "/contact/export", "description": "导出通讯录报表",
                   "response": {"$ref": "#/components/schemas/ReportResp"}},
        "purge": {"http_method": "post", "path": "/contact/purge", "description": "隐藏接口", "hidden": true}
      },
      "resources": {
        "department": {"methods": {"list": {"http_method": "get", "path": "/contact/department/list",
                                            "description": "列出部门", "path_alias": ["dept", "all"],
                                            "request": {"$ref": "#/definitions/DeptReq"},
                                            "response": {"$ref": "#/definitions/Missing"}}}},
        "archive": {"hidden": true, "methods": {"list": {"http_method": "get", "path": "/contact/archive",
                                                         "description": "归档"}}}
      }
    })j"));
    // UploadReq marks fields whose files are uploaded first and replaced by media ids;
    // withFilePath asks for the path as well. The octet-stream mark in ImportReq makes the whole
    // call a form instead.
    gateway_.SetService("doc", *json::Parse(R"j({
      "schemas": {
        "UploadReq": {"type": "object", "properties": {
          "media": {"x-wecom-file-upload": true},
          "attach": {"x-wecom-file-upload": {"withFilePath": true}},
          "blank": {"x-wecom-file-upload": true}}},
        "ImportReq": {"type": "object", "properties": {
          "file": {"x-wecom-octet-stream": true}, "title": {"type": "string"}}}
      },
      "methods": {
        "upload": {"http_method": "post", "path": "/doc/upload", "description": "上传附件",
                   "request": {"$ref": "#/components/schemas/UploadReq"}},
        "import": {"http_method": "post", "path": "/doc/import", "description": "导入文档",
                   "request": {"$ref": "#/components/schemas/ImportReq"}},
        "export_async": {"http_method": "post", "path": "/doc/export", "description": "导出文档（长任务）"},
        "page": {"http_method": "post", "path": "/doc/page", "description": "plain"}
      }
    })j"));
    gateway_.SetService("vault", *json::Parse(R"j({"methods": {"open": {"http_method": "get", "path": "/vault/open"}}})j"));
    // Owner 7 is also the session's user; the channel lookup goes by owner, so the two must agree.
    channel_ = AddChannel(7, "工作机器人", {{"bot_id", "bot-1"}, {"secret", "sec-1"}});
    session_.session_id = "wecom-conv";
    session_.workspace_dir = "ws-wecom";
    session_.user_id = 7;
    session_.config_json = json::Dump(Json{{"source", "wecom"}, {"channel_id", channel_}});
    // Stored, as every session a tool runs for is: its workspace is its owner's by the record.
    ASSERT_TRUE(agent::model::InsertSession(DB(), session_));
  }

  // The config is sealed with the context's key cache before it is stored, the form the tools read
  // it in. A disabled channel is inserted first and then switched off by an UPDATE, so the row
  // holds 0 whatever the insert wrote.
  int64_t AddChannel(int64_t owner, const std::string& name, const Json& config, bool enabled = true) {
    agent::model::Channel c;
    c.user_id = owner;
    c.name = name;
    c.channel_type = "wecom";
    c.config_json = *agent::model::SealedChannelConfigText(mc_.Service<secret::KeyCache>(), config);
    c.is_enabled = enabled;
    EXPECT_TRUE(db::Insert(DB(), agent::model::ChannelModel(), c));
    if (!enabled) {
      EXPECT_TRUE(DB().Exec("UPDATE agent_channels SET is_enabled = 0 WHERE id = ?", {db::V(c.id)}));
    }
    return c.id;
  }

  // Without a session the call runs for session_. The answer is parsed without a check, so a tool
  // used through here must answer with JSON.
  Result<Json> Tool(const std::string& name, const Json& args, const Session* session = nullptr) {
    auto text = wecomapi::ToolCall(mc_, Context::Background(), name, args, session ? *session : session_);
    if (!text) return Fail(text.error());
    return *json::Parse(*text);
  }
  // Expects a failure and returns its message. An unexpected success is recorded and gives "", so
  // the caller's own text check fails too instead of crashing.
  std::string Refused(const std::string& name, const Json& args, const Session* session = nullptr) {
    auto r = Tool(name, args, session);
    EXPECT_FALSE(r) << name << " " << args;
    return r ? "" : r.error().message;
  }
  // The blanks around the bot id are deliberate: the client has to share its token with the plain
  // "bot-1" of the stored channel.
  wecomapi::Client NewClient(wecomapi::ClientOptions options = {}) {
    return wecomapi::Client(mc_, " bot-1 ", "sec-1", options);
  }

  fakes::WeComOfficeGateway gateway_;
  int64_t channel_ = 0;
  Session session_;
};

TEST_F(WeComApiTest, TheChannelIsTheConversationsOrTheUsersOnlyOne) {
  const std::string prefix = "企业微信办公能力调用失败（渠道 ";
  ASSERT_TRUE(Tool("wecom_list_services", Json::object())) << "the conversation's own channel";
  // This session names no channel, so the choice falls to the user's enabled channels, of which
  // there is one at this point.
  Session plain;
  plain.session_id = "plain";
  plain.user_id = 7;
  plain.config_json = "{}";
  ASSERT_TRUE(Tool("wecom_list_services", Json::object(), &plain)) << "the user's only channel";

  // Of these four, "second" and "no_secret" join channel_ in user 7's choice. The disabled one and
  // user 8's are left out, so the error below lists three entries.
  const int64_t second = AddChannel(7, "第二个", {{"bot_id", "bot-2"}, {"secret", "sec-2"}});
  const int64_t off = AddChannel(7, "停用", {{"bot_id", "bot-3"}, {"secret", "s"}}, false);
  const int64_t theirs = AddChannel(8, "别人的", {{"bot_id", "bot-4"}, {"secret", "s"}});
  const int64_t no_secret = AddChannel(7, "缺密钥", {{"bot_id", "bot-5"}});
  // The conversation names a disabled channel. That is an error, and the user's other enabled
  // channels are not tried in its place.
  Session stale = session_;
  stale.config_json = json::Dump(Json{{"source", "wecom"}, {"channel_id", off}});
  Session nobody;
  nobody.user_id = 99;
  nobody.config_json = "{}";
  // error is matched as a prefix. The id with "x" appended is read by its leading digits, as 5
  // from "5x", and so reaches the missing-secret check. "abc" has no digits and counts as no id at
  // all, which leads back to the ambiguity error.
  struct Case {
    const char* name;
    Json args;
    const Session* session;
    std::string error;
  } cases[] = {
      {"two channels and no id", Json::object(), &plain,
       "存在多个企业微信渠道，请通过 channel_id 指定：" + std::to_string(channel_) + ":工作机器人、" +
           std::to_string(second) + ":第二个、" + std::to_string(no_secret) + ":缺密钥"},
      {"a disabled channel of the conversation", Json::object(), &stale, "指定的企业微信渠道不存在或不可用"},
      {"another user's channel", {{"channel_id", theirs}}, &plain, "指定的企业微信渠道不存在或不可用"},
      {"none at all", Json::object(), &nobody, "当前用户没有已启用的企业微信渠道"},
      {"a channel without secret", {{"channel_id", std::to_string(no_secret) + "x"}}, &plain,
       "企业微信渠道未配置 Bot ID 或 Secret"},
      {"a text without number is no id", {{"channel_id", "abc"}}, &plain, "存在多个企业微信渠道，请通过 channel_id 指定："},
      {"an unknown tool", Json::object(), &plain, "未知的企业微信工具: wecom_magic"},
  };
  // The case's name picks the tool. The second Refused call belongs to the failure message and
  // runs only when the check fails.
  for (const auto& c : cases) {
    const std::string tool = std::string(c.name) == "an unknown tool" ? "wecom_magic" : "wecom_list_services";
    EXPECT_TRUE(Refused(tool, c.args, c.session).starts_with(c.error)) << c.name << ": " << Refused(tool, c.args, c.session);
  }
  // An id given as text works like a number and settles the choice among the three channels.
  auto explicit_id = Tool("wecom_list_services", {{"channel_id", std::to_string(channel_)}}, &plain);
  ASSERT_TRUE(explicit_id) << explicit_id.error().message;
  // A failure of the gateway names the channel, never its secret.
  const std::string failed =
      Refused("wecom_call_api", {{"channel_id", second}, {"service", "doc"}, {"api", "page"}}, &plain);
  // prefix ends inside the open bracket; the channel's name and the closing bracket complete it.
  EXPECT_TRUE(failed.starts_with(prefix + "第二个）: ")) << failed;
  EXPECT_EQ(failed.find("sec-2"), std::string::npos);
}

TEST_F(WeComApiTest, TheCatalogueListsSearchesAndDocuments) {
  auto services = Tool("wecom_list_services", Json::object());
  ASSERT_TRUE(services) << services.error().message;
  // The result is ordered by name: "contact" comes first although the catalogue lists "doc" first.
  EXPECT_EQ(*services, (Json{{"count", 2}, {"services", Json::array({{{"description", "通讯录"}, {"name", "contact"}},
                                                                     {{"description", "文档"}, {"name", "doc"}}})}}));
  // The search term appears in the description of "doc" and not in its name, so descriptions are
  // searched as well.
  EXPECT_EQ((*Tool("wecom_list_services", {{"search", "文档"}}))["count"], 1);
  ASSERT_TRUE(Tool("wecom_list_services", Json::object()));
  // Three listings have run by now, one of them with a search, and together they made one request.
  EXPECT_EQ(gateway_.CallsTo("/cli/service/discovery").size(), 1u) << "the catalogue is cached";
  for (const auto& c : gateway_.CallsTo("/cli/service/discovery")) EXPECT_EQ(c.authorization, "");
  EXPECT_EQ(gateway_.Exchanges(), 0) << "discovery needs no credential";

  // The blanks around the name are trimmed, page 0 becomes 1 and a page size of 500 comes back as
  // 20.
  auto apis = Tool("wecom_list_service_apis", {{"service", " contact "}, {"page", 0}, {"page_size", 500}});
  ASSERT_TRUE(apis) << apis.error().message;
  EXPECT_EQ((*apis)["page"], 1);
  EXPECT_EQ((*apis)["page_size"], 20);
  EXPECT_EQ((*apis)["total"], 2) << "hidden methods and resources are left out";
  // A method inside a resource is named resource.method, and the listing shows its HTTP method in
  // capitals.
  EXPECT_EQ((*apis)["items"][0]["name"], "department.list");
  EXPECT_EQ((*apis)["items"][0]["http_method"], "GET");
  // A page past the end gives an empty array, not an error: two items at 20 a page fill page 1
  // alone.
  EXPECT_EQ((*Tool("wecom_list_service_apis", {{"service", "contact"}, {"page", 3}}))["items"], Json::array());
  // Hidden keeps a service out of the listing, but its methods can still be listed by its exact
  // name.
  auto hidden = Tool("wecom_list_service_apis", {{"service", "vault"}});
  ASSERT_TRUE(hidden) << hidden.error().message;
  EXPECT_EQ((*hidden)["total"], 1) << "a hidden service named explicitly";

  // The full-width comma and the bar split this into three words. "department.list" matches 部门 and
  // its service name for 2, "export" matches the service name and 导出 for 2, and "export_async" in
  // "doc" matches 导出 alone for 1.
  auto found = Tool("wecom_search_apis", {{"keyword", "部门，contact|导出"}});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ((*found)["keyword"], "部门，contact|导出");
  ASSERT_EQ((*found)["count"], 3);
  EXPECT_EQ((*found)["items"][0]["score"], 2);
  EXPECT_EQ((*found)["items"][0]["name"], "department.list");
  EXPECT_EQ((*found)["items"][1]["name"], "export") << "equal scores by service, then name";
  EXPECT_EQ((*found)["items"][2]["name"], "export_async");
  EXPECT_EQ((*found)["items"][2]["score"], 1);
  // Separators alone leave no words and find nothing, while a blank keyword is refused.
  EXPECT_EQ((*Tool("wecom_search_apis", {{"keyword", ",;|"}}))["count"], 0);
  EXPECT_TRUE(Refused("wecom_search_apis", {{"keyword", " "}}).ends_with("keyword 不能为空"));

  // The same method by its dotted name, by a path in other letter case with outer slashes, and by
  // its path_alias.
  for (const char* name : {"department.list", "/DEPARTMENT/List/", "dept.all"}) {
    auto doc = Tool("wecom_get_api_documentation", {{"service", "contact"}, {"api", name}});
    ASSERT_TRUE(doc) << name << ": " << doc.error().message;
    EXPECT_EQ((*doc)["path"], "/contact/department/list");
    // The documentation keeps the method as the schema writes it, unlike the listing, which shows
    // "GET".
    EXPECT_EQ((*doc)["http_method"], "get");
    EXPECT_EQ((*doc)["base_url"], gateway_.Origin() + "/cli");
    // The reference says "#/definitions/" while the schema sits under "schemas", so it is found by
    // its last part.
    EXPECT_EQ((*doc)["request_schema"], (Json{{"type", "object"}}));
    // A dangling reference gives a null schema that is still present. A method with no reference
    // at all, like "page" below, has no request_schema key.
    EXPECT_TRUE((*doc)["response_schema"].is_null()) << "a reference to a missing schema";
    EXPECT_EQ((*doc)["skills"], Json::array({"查成员"}));
  }
  auto plain_doc = Tool("wecom_get_api_documentation", {{"service", "doc"}, {"api", "page"}});
  EXPECT_TRUE((*plain_doc)["request_ref"].is_null());
  EXPECT_FALSE(plain_doc->contains("request_schema"));
  // Unlike a hidden service, a hidden method can't be reached by naming it.
  EXPECT_TRUE(Refused("wecom_get_api_documentation", {{"service", "contact"}, {"api", "purge"}})
                  .ends_with("服务 contact 中未找到接口 purge，请先调用 wecom_list_service_apis"));
  // The method itself carries no hidden mark; its resource does, and that covers everything below
  // it.
  EXPECT_TRUE(Refused("wecom_get_api_documentation", {{"service", "contact"}, {"api", "archive.list"}})
                  .ends_with("未找到接口 archive.list，请先调用 wecom_list_service_apis"));
}

TEST_F(WeComApiTest, AFailedCatalogueIsTriedAgain) {
  // Only the next discovery request fails. The failure must not be cached, so the second listing
  // asks again and makes the count 2.
  gateway_.FailDiscovery(1);
  EXPECT_NE(Refused("wecom_list_services", Json::object()).find("企业微信接口请求失败: status=502 body=gateway down"),
            std::string::npos);
  EXPECT_TRUE(Tool("wecom_list_services", Json::object()));
  EXPECT_EQ(gateway_.CallsTo("/cli/service/discovery").size(), 2u);
}

TEST_F(WeComApiTest, CallsSignInRenewOnceAndSaveResultFiles) {
  const std::string report = crypto::Base64Std("季度报表");
  // The response schema marks "file" for saving under "report.txt". The tool decodes the content,
  // writes it into the workspace and puts the relative path where the content was.
  gateway_.On("/cli/contact/export", [&](const fakes::WeComOfficeGateway::Call&) {
    return std::pair{200, fakes::WeComOfficeGateway::ResultOf(
                              {{"file", {{"content", report}, {"content_encoding", "base64"}}}})};
  });
  // params is JSON text here and not an object; the call still goes through, but its contents are
  // dropped.
  auto saved = Tool("wecom_call_api", {{"service", "contact"}, {"api", "export"}, {"params", "{\"a\":1}"}});
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ((*saved)["file"], "wecom/downloads/report.txt");
  const std::string root = agent::workspace::WorkspaceRootForSession(mc_, session_);
  std::ifstream in(root + "/wecom/downloads/report.txt");
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), "季度报表");
  // The first call had no token yet and signed in once.
  EXPECT_EQ(gateway_.Exchanges(), 1);
  auto calls = gateway_.CallsTo("/cli/contact/export");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].authorization, "Bearer tok-1");
  EXPECT_EQ(calls[0].payload, Json::object()) << "params given as text arrive as an empty object";

  // A second file of that name takes the next free name; an expired token is renewed once.
  gateway_.ExpireTokens();
  auto again = Tool("wecom_call_api", {{"service", "contact"}, {"api", "export"}, {"params", Json::object()}});
  ASSERT_TRUE(again) << again.error().message;
  // The first file is still there, so the new one is numbered instead of overwriting it.
  EXPECT_EQ((*again)["file"], "wecom/downloads/report (1).txt");
  EXPECT_EQ(gateway_.Exchanges(), 2);
  EXPECT_EQ(gateway_.CallsTo("/cli/contact/export").size(), 3u) << "the expired call and its one repeat";

  // A non-2xx reply never renews, whatever its body holds.
  gateway_.On("/cli/contact/export", [](const fakes::WeComOfficeGateway::Call&) {
    // In a 200 reply this code would mean an expired token. The status is judged first, so the
    // number of sign-ins stays at 2.
    return std::pair{500, std::string(R"({"errcode":853005})")};
  });
  const std::string failed = Refused("wecom_call_api", {{"service", "contact"}, {"api", "export"}});
  EXPECT_NE(failed.find("企业微信接口请求失败: status=500"), std::string::npos) << failed;
  EXPECT_EQ(gateway_.Exchanges(), 2);

  // Two clients of one bot share the token.
  auto c1 = NewClient();
  auto c2 = NewClient();
  // No handler is set for "page", so "no such path" shows that the call got beyond signing in and
  // reached the gateway's paths.
  ASSERT_TRUE(c1.Call(Context::Background(), {.service = "doc", .api = "page", .session = session_}).error().message.find("no such path") !=
              std::string::npos);
  ASSERT_TRUE(c2.Call(Context::Background(), {.service = "doc", .api = "page", .session = session_}).error().message.find("no such path") !=
              std::string::npos);
  // Still 2: the new clients share a token not just with each other but also with the earlier tool
  // calls, despite the blanks in their bot id.
  EXPECT_EQ(gateway_.Exchanges(), 2);
}

// "wecom" or "wecom/downloads" made a link to a folder outside the workspace: the call fails and
// nothing is written there.
TEST_F(WeComApiTest, ResultFilesNeverLandOutsideTheWorkspaceThroughALink) {
  // Without content_encoding the content is taken as plain text, so the refusal can't come from
  // decoding.
  gateway_.On("/cli/contact/export", [&](const fakes::WeComOfficeGateway::Call&) {
    return std::pair{200, fakes::WeComOfficeGateway::ResultOf({{"file", {{"content", "季度报表"}}}})};
  });
  const std::string root = agent::workspace::WorkspaceRootForSession(mc_, session_);
  for (const char* link : {"wecom", "wecom/downloads"}) {
    SCOPED_TRACE(link);
    // A new folder for each round, so the emptiness check sees what this round alone wrote.
    TempDir outside;
    // remove_all deletes a link itself and doesn't follow it, which clears the "wecom" link left
    // by the first round.
    std::filesystem::remove_all(root + "/wecom");
    // The link's parent must be a real folder: the workspace root for "wecom", and a new "wecom"
    // folder for "wecom/downloads".
    std::filesystem::create_directories(std::filesystem::path(root + "/" + link).parent_path());
    std::filesystem::create_symlink(outside.path(), root + "/" + link);
    const std::string refused = Refused("wecom_call_api", {{"service", "contact"}, {"api", "export"}});
    EXPECT_NE(refused.find("symbolic link"), std::string::npos) << refused;
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  }
}

TEST_F(WeComApiTest, FileArgumentsAreUploadedOrSentAsFormParts) {
  const std::string root = agent::workspace::WorkspaceRootForSession(mc_, session_);
  std::filesystem::create_directories(root + "/in");
  // The temporary stream closes at the end of the statement, so the bytes are on disk before a
  // tool reads the file.
  std::ofstream(root + "/in/a.txt") << "AAA";
  // Sends the payload back, so the answer shows what the tool put in place of the file paths.
  gateway_.On("/cli/doc/upload", [](const fakes::WeComOfficeGateway::Call& c) {
    return std::pair{200, fakes::WeComOfficeGateway::ResultOf(c.payload)};
  });
  // A path may carry a leading "@". "media" and "attach" are uploaded while the blank one is not,
  // hence two uploads.
  auto uploaded = Tool("wecom_call_api", {{"service", "doc"},
                                          {"api", "upload"},
                                          {"params", {{"media", "in/a.txt"}, {"attach", "@in/a.txt"}, {"blank", " "}}}});
  ASSERT_TRUE(uploaded) << uploaded.error().message;
  auto uploads = gateway_.CallsTo("/cli/file/upload");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].fields["type"], "file");
  EXPECT_EQ(uploads[0].files["media"].first, "a.txt");
  EXPECT_EQ(uploads[0].files["media"].second, "AAA");
  EXPECT_TRUE((*uploaded)["media"].get<std::string>().starts_with("media-"));
  // withFilePath turns the value into an object with the media id and the absolute path; a plain
  // mark leaves just the id as text.
  EXPECT_TRUE((*uploaded)["attach"]["media_id"].get<std::string>().starts_with("media-"));
  EXPECT_EQ((*uploaded)["attach"]["file_path"], root + "/in/a.txt");
  EXPECT_EQ((*uploaded)["blank"], " ") << "a blank value is sent as it is";

  gateway_.On("/cli/doc/import", [](const fakes::WeComOfficeGateway::Call&) {
    return std::pair{200, fakes::WeComOfficeGateway::ResultOf(Json{{"imported", true}})};
  });
  // "size", "ratio" and "meta" are not in the schema but are sent all the same. Parsing from text
  // keeps 250000.0 a floating-point number.
  auto imported = Tool("wecom_call_api", *json::Parse(R"j({"service": "doc", "api": "import", "params": {
      "file": "in/a.txt", "title": " 周报 ", "size": 2500000, "ratio": 250000.0, "meta": {"tags": ["x", "y"]}}})j"));
  ASSERT_TRUE(imported) << imported.error().message;
  auto form = gateway_.CallsTo("/cli/doc/import");
  ASSERT_EQ(form.size(), 1u);
  // Nested values are flattened into names such as "meta.tags[0]", text is trimmed, and 2500000
  // becomes "2.5e+06" while 250000.0 becomes "250000". The file is a form part of its own and so
  // is absent from the fields.
  EXPECT_EQ(form[0].fields, (std::map<std::string, std::string>{
                                {"meta.tags[0]", "x"}, {"meta.tags[1]", "y"}, {"ratio", "250000"}, {"size", "2.5e+06"},
                                {"title", "周报"}}));
  EXPECT_EQ(form[0].files["file"].second, "AAA");

  // The path lies outside the workspace. Counting all requests, not just those to this path, also
  // rules out a sign-in or an upload before the refusal.
  const size_t before = gateway_.Calls().size();
  EXPECT_NE(Refused("wecom_call_api", {{"service", "doc"}, {"api", "import"}, {"params", {{"file", "/etc/hostname"}}}})
                .find("企业微信文件路径不可访问 \"/etc/hostname\""),
            std::string::npos);
  EXPECT_EQ(gateway_.Calls().size(), before) << "refused before anything is sent";
}

TEST_F(WeComApiTest, LongTasksArePolledInBothModes) {
  // With poll_mode 1 the client asks the same path again with a task header; with 0 it asks
  // /cli/task/query.
  for (int mode : {1, 0}) {
    // Both handlers hold this by reference and it ends with the round, so each path gets a new
    // handler before it is called again.
    int polls = 0;
    gateway_.On("/cli/doc/export", [&, mode](const fakes::WeComOfficeGateway::Call& c) {
      // The first call has no task header and falls through to the unfinished reply below; the
      // poll has one and ends the task.
      if (mode == 1 && !c.task_header.empty()) {
        ++polls;
        return std::pair{200, fakes::WeComOfficeGateway::Ok(
                                  {{"long_task_poll", {{"done", true}}}, {"result", R"({"mode":1})"}})};
      }
      return std::pair{200, fakes::WeComOfficeGateway::Ok({{"taskid", "t-9"},
                                                           {"poll_mode", mode},
                                                           {"long_task_poll", {{"done", false}, {"polling_interval_ms", 200}}}},
                                                          false)};
    });
    gateway_.On("/cli/task/query", [&](const fakes::WeComOfficeGateway::Call& c) {
      ++polls;
      EXPECT_EQ(c.payload["method"], "PollZedeLongTask");
      // The task id travels as JSON text inside the payload, not as a nested object.
      EXPECT_EQ(c.payload["payload"], R"({"taskid":"t-9"})");
      return std::pair{200, fakes::WeComOfficeGateway::Ok({{"long_task_poll", {{"done", true}}}, {"items", Json::array({1})}})};
    });
    auto done = Tool("wecom_call_api", {{"service", "doc"}, {"api", "export_async"}});
    ASSERT_TRUE(done) << done.error().message;
    // Both modes finish at the first poll, so a second one would mean the done flag was missed.
    EXPECT_EQ(polls, 1);
    // The polling block is taken out of the answer: mode 0 leaves just "items", and mode 1 gives
    // the decoded result.
    const Json want = mode == 1 ? Json{{"mode", 1}} : Json{{"items", Json::array({1})}};
    EXPECT_EQ(*done, want);
    if (mode == 1) {
      EXPECT_EQ(gateway_.CallsTo("/cli/doc/export").back().body, R"({"payload":"{}"})");
    }
  }
  // A task that never finishes ends at its own deadline.
  gateway_.On("/cli/doc/export", [](const fakes::WeComOfficeGateway::Call&) {
    // Neither path ever says done, so the task's own task_timeout is what ends the loop.
    return std::pair{200, fakes::WeComOfficeGateway::Ok({{"taskid", "t-1"}, {"long_task_poll", {{"done", false}, {"task_timeout", 1}}}})};
  });
  gateway_.On("/cli/task/query", [](const fakes::WeComOfficeGateway::Call&) {
    return std::pair{200, fakes::WeComOfficeGateway::Ok({{"long_task_poll", {{"done", false}}}})};
  });
  EXPECT_NE(Refused("wecom_call_api", {{"service", "doc"}, {"api", "export_async"}}).find("企业微信长任务轮询超时: "),
            std::string::npos);
}

TEST_F(WeComApiTest, RepliesAndNames) {
  // Each body goes through two steps: ParseGatewayResponse rejects broken or failed envelopes, and
  // DecodeResult picks the value out of a good one.
  struct Reply {
    std::string body;
    std::string error;  // empty: decodes to want
    Json want;
  } replies[] = {
      {fakes::WeComOfficeGateway::Ok({{"result", R"({"a":1})"}}), "", {{"a", 1}}},
      {fakes::WeComOfficeGateway::Ok({{"result", R"({"a":1})"}}, false), "", {{"a", 1}}},
      {fakes::WeComOfficeGateway::Ok({{"result", "plain words"}}), "", "plain words"},
      {fakes::WeComOfficeGateway::Ok(Json::object()), "", {{"success", true}}},
      {fakes::WeComOfficeGateway::Ok({{"items", Json::array()}}), "", {{"items", Json::array()}}},
      {R"({"errcode":0,"results_json":null})", "企业微信响应缺少 results_json", nullptr},
      {R"({"errcode":60011,"errmsg":" "})", "企业微信接口调用失败（错误码 60011）", nullptr},
      {fakes::WeComOfficeGateway::Ok({{"error", {{"code", 853004}, {"message", "expired"}}}}), "expired（错误码 853004）", nullptr},
      {fakes::WeComOfficeGateway::Ok({{"error", {{"code", 0}}}, {"result", "1"}}), "", 1},
      {R"({"errcode":0,"results_json":"[1]"})", "企业微信 results_json 格式异常: ", nullptr},
      {"<html>", "企业微信响应不是有效 JSON: ", nullptr},
  };
  // A result text that parses as JSON is decoded, and "plain words" stays text. An empty answer
  // becomes {"success": true}, and an error block with code 0 is no error. A blank errmsg falls
  // back to the general message with the code, and a results_json that is an array is refused.
  for (const auto& r : replies) {
    auto env = wecomapi::ParseGatewayResponse(r.body);
    if (r.error.empty()) {
      ASSERT_TRUE(env) << r.body << ": " << env.error().message;
      EXPECT_EQ(wecomapi::DecodeResult(*env), r.want) << r.body;
    } else {
      ASSERT_FALSE(env) << r.body;
      EXPECT_TRUE(env.error().message.starts_with(r.error)) << env.error().message;
    }
  }
  // The error's own code is 0, so expiry is recognised by the code in its text, which has to
  // survive wrapping. The neighbouring 853006 doesn't count.
  EXPECT_TRUE(wecomapi::IsExpiredCredential(Wrap("outer", Error{0, "expired（错误码 853005）"})));
  EXPECT_FALSE(wecomapi::IsExpiredCredential(Error{0, "expired（错误码 853006）"}));

  // One slash joins base and path, whichever side has it. A full address is used as it is but
  // still needs a base: the last case fails without one.
  struct Join {
    std::string base, path, want;
  } joins[] = {
      {"https://h/cli/", "/task/query", "https://h/cli/task/query"},
      {" https://h/cli ", "doc/x", "https://h/cli/doc/x"},
      {"https://h/cli", "https://other/full", "https://other/full"},
      {"", "https://other/full", ""},
  };
  for (const auto& j : joins) {
    auto url = wecomapi::EndpointURL(j.base, j.path);
    const std::string got = url ? *url : url.error().message;
    EXPECT_EQ(got, j.want.empty() ? "企业微信接口 base_url 为空" : j.want);
  }
  // Blanks and outer slashes go and inner slashes become dots, so path spellings and dotted names
  // compare equal.
  EXPECT_EQ(wecomapi::NormalizeAPIName(" /doc/page/get/ "), "doc.page.get");
  // Only the part after the last separator is kept, then ":" becomes "_". The next case shows that
  // a backslash separates too, whatever the platform.
  EXPECT_EQ(wecomapi::SafeFileName("../a:b.txt"), "a_b.txt");
  EXPECT_EQ(wecomapi::SafeFileName("C:\\dir\\x?.pdf"), "x_.pdf");
  // Nothing usable is left of this name, so one is made up with a fixed beginning.
  EXPECT_TRUE(wecomapi::SafeFileName(" / ").starts_with("wecom-"));
  // Large and tiny values take exponent form, so a form field can be spelled differently from the
  // JSON number it came from.
  EXPECT_EQ(wecomapi::FormNumber(2500000), "2.5e+06");
  EXPECT_EQ(wecomapi::FormNumber(0.00001), "1e-05");
  EXPECT_EQ(wecomapi::FormNumber(0.5), "0.5");
}

TEST_F(WeComApiTest, TheOlderCommandLine) {
  // A leading program name is dropped in any letter case, so "WECOM-CLI" alone counts as empty.
  // Forbidden words and options also match in any case, "--config-dir=x" included. A lone "|" is
  // refused, but "a|b" within one argument passes. A service or resource lists its methods, and a
  // full method with --doc gives its documentation, where the unknown "--bogus" is let through.
  struct Case {
    Json args;
    std::string error;     // empty: succeeds
    std::string contains;  // in the answer
  } cases[] = {
      {"contact", "wecom_cli 的 args 必须是字符串数组", ""},
      {Json::array({"contact", 1}), "wecom_cli 的 args 元素必须都是字符串", ""},
      {Json::array({"WECOM-CLI"}), "wecom_cli 的 args 不能为空", ""},
      {Json::array({"Auth", "login"}), "不允许通过工具修改企业微信认证配置", ""},
      {Json::array({"contact", "--Home-Dir"}), "不允许覆盖企业微信工具的运行环境或配置目录", ""},
      {Json::array({"contact", "--config-dir=x"}), "不允许覆盖企业微信工具的运行环境或配置目录", ""},
      {Json::array({"contact", "|", "x"}), "wecom_cli 不支持 shell 管道、重定向或组合命令", ""},
      {Json::array({"contact", "--doc", "a|b"}), "", "\"total\""},
      {Json::array({"WeCom-CLI", "contact"}), "", "\"total\": 2"},
      {Json::array({"contact", "department", "--json", "{\"a\":1}", "--help"}), "", "\"total\": 2"},
      {Json::array({"contact", "department", "list", "--doc", "--bogus"}), "", "/contact/department/list"},
      {Json::array({"contact", "department", "--json"}), "wecom_cli 的 --json 缺少 JSON 参数", ""},
      {Json::array({"contact", "department", "--json", "[1]"}), "wecom_cli 的 --json 参数无效: ", ""},
      {Json::array({"contact", "department", "--page", "2"}), "--page", ""},
  };
  for (const auto& c : cases) {
    // Calls ToolCall directly because the cases look for pieces of the raw text, spacing included,
    // as in "total": 2.
    auto text = wecomapi::ToolCall(mc_, Context::Background(), "wecom_cli", {{"args", c.args}}, session_);
    if (c.error.empty()) {
      ASSERT_TRUE(text) << c.args << ": " << text.error().message;
      EXPECT_NE(text->find(c.contains), std::string::npos) << c.args << "\n" << *text;
    } else {
      ASSERT_FALSE(text) << c.args;
      EXPECT_NE(text.error().message.find(c.error), std::string::npos) << text.error().message;
    }
  }
  // Merged --json objects reach the call, later keys winning.
  gateway_.On("/cli/contact/department/list", [](const fakes::WeComOfficeGateway::Call& c) {
    return std::pair{200, fakes::WeComOfficeGateway::ResultOf(c.payload)};
  });
  // The leading "wecom" is dropped like "wecom-cli". The objects {"a":1,"b":1} and {"b":2} arrive
  // as {"a":1,"b":2}.
  auto called = Tool("wecom_cli", {{"args", Json::array({"wecom", "contact", "department", "list", "--json",
                                                         R"({"a":1,"b":1})", "--json", R"({"b":2})"})}});
  ASSERT_TRUE(called) << called.error().message;
  EXPECT_EQ(*called, (Json{{"a", 1}, {"b", 2}}));
}

TEST_F(WeComApiTest, TheTokenNeverTravelsInTheClear) {
  // Plain http to a named host is refused even for the listing, which sends no credential.
  mc_.settings.Sys.Extra["wecom_office_base_url"] = "http://gateway.example";
  const std::string refused = Refused("wecom_list_services", Json::object());
  EXPECT_NE(refused.find("企业微信办公网关地址必须使用 https"), std::string::npos) << refused;
  // errcode 0 alone isn't enough: a token made of blanks counts as missing.
  gateway_.CredentialAnswer(R"({"errcode":0,"token":"  "})");
  // The working address is put back first; otherwise the address error would come up in place of
  // the token error.
  mc_.settings.Sys.Extra["wecom_office_base_url"] = gateway_.Origin();
  EXPECT_NE(Refused("wecom_call_api", {{"service", "doc"}, {"api", "page"}}).find("企业微信鉴权成功但未返回 token"),
            std::string::npos);
}

}  // namespace
}  // namespace orv::test
