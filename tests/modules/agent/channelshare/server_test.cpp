// Shared channels and the WeCom office tools from a conversation's side: channels made through
// the channel routes of a real server, a fake model that calls the tools, a fake office gateway
// and a fake Feishu open platform behind the bots' senders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/feishu_open_platform.h"
#include "fakes/openai_server.h"
#include "fakes/wecom_office_gateway.h"
#include "modules/agent/kit/tools.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/session.h"
#include "modules/agent/session/stream_fixture.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/crypto/crypto.h"

namespace orv::test {
namespace {

using fakes::ChatScript;

// The fakes are made before the server, whose settings name them.
struct OutsideServicesFirst {
  // Built with the same bot id and secret that the WeCom test later puts into its channel config,
  // so that channel can sign in here.
  fakes::WeComOfficeGateway gateway_{"bot-1", "wecom-secret"};
  fakes::FeishuOpenPlatform feishu_;
};

// Bases are constructed in the order listed. With the two swapped, the constructor below would ask
// gateway_ and feishu_ for their addresses before they exist. Destruction runs the other way, so
// the fakes outlive the base fixture.
class SharedChannelsOnTheServer : public OutsideServicesFirst, public agent::session::FakeProviderTest {
 protected:
  SharedChannelsOnTheServer()
      : FakeProviderTest("wecom_office_base_url = " + gateway_.Origin() + "\nfeishu_open_base_url = " + feishu_.URL() +
                         "\n") {}

  void SetUp() override {
    FakeProviderTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the user would be inserted into a half-built fixture.
    if (HasFatalFailure()) return;
    other_id_ = InsertUser("other", "secret123");
    other_ = Token(other_id_, "other");
  }

  // A channel made through the routes; its secret comes back masked.
  int64_t MakeChannel(const std::string& token, const std::string& name, const std::string& type, Json config,
                      const std::string& secret_key) {
    // config is a by-value copy, so adding the flag leaves the caller's object alone.
    config["allow_external_ai_messages"] = true;
    auto made = Call("POST", "/api/agent/channels", token,
                     Json{{"name", name}, {"channel_type", type}, {"role_id", "default-assistant"}, {"config", config}});
    EXPECT_EQ(made.status, 200) << made.body;
    // The secret's field name depends on the channel type: "secret" for WeCom, "app_secret" for
    // Feishu.
    EXPECT_EQ(Parse(made)["config"][secret_key], "********");
    return Parse(made)["id"].get<int64_t>();
  }

  // One model turn that ends by asking for a tool. The server runs the tool and calls the model
  // again, which takes the next played script.
  static ChatScript ToolCall(const std::string& id, const std::string& tool, const Json& args) {
    return std::move(ChatScript::Stream().ToolCall(0, id, tool, json::Dump(args)).Finish("tool_calls").Done());
  }

  // tool_use_id -> the stored tool_result block of the session's assistant messages.
  std::map<std::string, Json> ToolResults(const std::string& session_id) {
    // Read with the token of user_, so the session must be one that user_ created.
    auto page = Call("GET", "/api/agent/sessions/" + session_id + "/messages", user_);
    EXPECT_EQ(page.status, 200) << page.body;
    std::map<std::string, Json> out;
    // Kept in a named local because a range-for directly over Parse(page)["messages"] would
    // iterate inside a temporary that is already gone.
    const Json body = Parse(page);
    // A repeated tool_use_id keeps only its last block, so the map's size counts distinct tool
    // calls.
    for (const Json& m : body["messages"])
      for (const Json& b : m["content"])
        if (json::GetString(b, "type") == "tool_result") out[json::GetString(b, "tool_use_id")] = b;
    return out;
  }

  int64_t other_id_ = 0;
  std::string other_;
};

// Drives the whole loop through one streamed message: the fake model asks for five tools in turn,
// then answers in text. The stored tool results, the gateway's record and the workspace file are
// checked afterwards.
TEST_F(SharedChannelsOnTheServer, AConversationListsChannelsCallsTheOfficeGatewayAndSendsNoFileWithoutAChat) {
  const int64_t wecom = MakeChannel(user_, "工作群机器人", "wecom", {{"bot_id", "bot-1"}, {"secret", "wecom-secret"}}, "secret");
  // Reads the row directly, since the route masks the secret and could not show how it is stored.
  auto stored = db::FindById(DB(), agent::model::ChannelModel(), wecom);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->config_json.find("wecom-secret"), std::string::npos) << "sealed at rest";
  // Belongs to the second user. It must stay out of the caller's list, and sending to it by its
  // real id must be refused.
  const int64_t theirs = MakeChannel(other_, "别人的机器人", "wecom", {{"bot_id", "bot-9"}, {"secret", "their-secret"}}, "secret");

  // The hidden entry is there to be filtered out: "contact" has to appear in the service listing
  // and "vault" must not.
  gateway_.SetCatalog({{"items", Json::array({{{"name", "contact"}, {"description", "通讯录"}},
                                              {{"name", "vault"}, {"description", "隐藏"}, {"hidden", true}}})}});
  // The response reference ends in ReportResp, the key under schemas. Its "file" property carries
  // the save mark, which is what turns returned content into a workspace file named report.txt.
  gateway_.SetService("contact", *json::Parse(R"j({
    "schemas": {"ReportResp": {"type": "object",
                               "properties": {"file": {"x-wecom-file-save": {"fileName": "report.txt"}}}}},
    "methods": {"export": {"http_method": "post", "path": "/contact/export", "description": "导出通讯录报表",
                           "response": {"$ref": "#/components/schemas/ReportResp"}}}
  })j"));
  // The content goes out base64 encoded, while the saved file is later compared with the plain
  // text, so the tool has to decode it before writing.
  gateway_.On("/cli/contact/export", [](const fakes::WeComOfficeGateway::Call&) {
    return std::pair{200, fakes::WeComOfficeGateway::ResultOf(
                              {{"file", {{"content", crypto::Base64Std("季度报表")}, {"content_encoding", "base64"}}}})};
  });

  auto created = Call("POST", "/api/agent/sessions", user_, std::string("{}"));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string sid = Parse(created)["session_id"];
  // Scripts are played in the order queued here, one for each model request, so this order is the
  // order of the tool calls.
  provider_.Play(ToolCall("c-list", "list_shared_channels", Json::object()));
  provider_.Play(ToolCall("c-theirs", "send_shared_channel_message", {{"channel_id", theirs}, {"message", "你好"}}));
  provider_.Play(ToolCall("c-services", "wecom_list_services", Json::object()));
  provider_.Play(ToolCall("c-call", "wecom_call_api", {{"service", "contact"}, {"api", "export"}}));
  // Queued after the export so that the path names a file already saved. The refusal is then about
  // the conversation having no chat, not about a missing file.
  provider_.Play(ToolCall("c-file", "send_channel_file", {{"path", "wecom/downloads/report.txt"}}));
  // A turn without a tool call ends the loop.
  provider_.Play(std::move(ChatScript::Stream().Text("好了").Done()));
  auto streamed = Call("POST", "/api/agent/sessions/" + sid + "/messages/stream", user_, Json{{"content", "导出报表"}});
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  auto results = ToolResults(sid);
  // Fatal on purpose: results[...] inserts a null value for an absent id, and get<std::string>()
  // on null throws.
  ASSERT_EQ(results.size(), 5u) << streamed.body;

  // Only the caller's own channel is listed, not ready until someone chats with the bot.
  const Json listed = *json::Parse(results["c-list"]["tool_result"].get<std::string>());
  ASSERT_EQ(listed["count"], 1) << listed;
  EXPECT_EQ(listed["channels"][0]["channel_id"], wecom);
  EXPECT_EQ(listed["channels"][0]["send_ready"], false);
  EXPECT_EQ(listed["channels"][0]["unavailable_reason"], "目标企业微信账号需要先与机器人私聊，建立可发送的会话");
  // One message covers a channel that is absent, unavailable or owned by someone else, so the
  // reply does not reveal which case applies.
  EXPECT_EQ(results["c-theirs"]["is_error"], true);
  EXPECT_EQ(results["c-theirs"]["tool_result"], "目标渠道不存在、不可用或不属于当前登录用户");

  const std::string services = results["c-services"]["tool_result"];
  EXPECT_EQ(results["c-services"]["is_error"], false) << services;
  EXPECT_NE(services.find("contact"), std::string::npos) << services;
  EXPECT_EQ(services.find("vault"), std::string::npos) << services;

  // The office call signed in with the channel's own secret and saved its file in the workspace.
  EXPECT_EQ(results["c-call"]["is_error"], false) << results["c-call"];
  // The result holds the workspace-relative path in place of the encoded content. If the text is
  // not JSON, value_or gives null and the comparison fails normally.
  EXPECT_EQ(json::Parse(results["c-call"]["tool_result"].get<std::string>()).value_or(Json())["file"],
            "wecom/downloads/report.txt")
      << results["c-call"];
  // Listing the services and calling the export share one sign-in, and its token is the one seen
  // on the export request.
  EXPECT_EQ(gateway_.Exchanges(), 1);
  ASSERT_EQ(gateway_.CallsTo("/cli/contact/export").size(), 1u);
  EXPECT_EQ(gateway_.CallsTo("/cli/contact/export")[0].authorization, "Bearer tok-1");
  // The workspace root is derived from the session row, so the row is loaded before the file can
  // be found.
  auto session = db::Query(DB(), agent::model::SessionModel()).Where("session_id = ?", {db::V(sid)}).First();
  ASSERT_TRUE(session);
  std::ifstream in(agent::workspace::WorkspaceRootForSession(server_.server().Context(), *session) +
                   "/wecom/downloads/report.txt");
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), "季度报表");
  // The secret must not appear in plain form in any request body the gateway recorded.
  for (const auto& call : gateway_.Calls()) EXPECT_EQ(call.body.find("wecom-secret"), std::string::npos);

  // A plain conversation has no chat to send a file into.
  EXPECT_EQ(results["c-file"]["tool_result"], "当前渠道不支持发送文件");
  EXPECT_EQ(results["c-file"]["is_error"], true);
}

// Runs the tool through the registry with the session row as the caller, so no model script is
// needed. A text and then a file go to the same channel, and both the Feishu requests and the
// stored conversation are checked.
TEST_F(SharedChannelsOnTheServer, AFeishuChannelGetsTheTextAndTheFileThroughTheBotsSender) {
  // The owner's open id gives the bot someone to write to at once, and it must come back as
  // receive_id in the requests below.
  const int64_t feishu = MakeChannel(user_, "飞书通知", "feishu",
                                     {{"app_id", fakes::FeishuOpenPlatform::kAppID},
                                      {"app_secret", fakes::FeishuOpenPlatform::kAppSecret},
                                      {"owner_open_id", "ou_owner"}},
                                     "app_secret");
  auto created = Call("POST", "/api/agent/sessions", user_, std::string("{}"));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string sid = Parse(created)["session_id"];
  auto caller = db::Query(DB(), agent::model::SessionModel()).Where("session_id = ?", {db::V(sid)}).First();
  ASSERT_TRUE(caller);
  const auto& ctx = server_.server().Context();
  const std::string root = agent::workspace::WorkspaceRootForSession(ctx, *caller);
  // An ofstream does not create directories, so "out" has to exist first.
  std::filesystem::create_directories(root + "/out");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the tool reads it.
  std::ofstream(root + "/out/周报.txt") << "本周完成三件事";

  auto& registry = ctx.Service<agent::kit::ToolRegistry>();
  auto text = registry.ExecuteTool(Context::Background(), "send_shared_channel_message",
                                   {{"channel_id", feishu}, {"message", "周报已发"}}, *caller);
  ASSERT_TRUE(text.success) << text.content;
  const Json sent = *json::Parse(text.content);
  // The sender line is appended after a blank line, so the recipient can see who the bot is
  // writing for.
  EXPECT_EQ(feishu_.SentTexts(), (std::vector<std::string>{"周报已发\n\n发送者｜plain · AI 助手"}));
  auto messages = feishu_.CallsOf("POST", "/open-apis/im/v1/messages");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].raw_query, "receive_id_type=open_id");
  EXPECT_EQ(messages[0].json["receive_id"], "ou_owner");

  // The path is relative to the caller's workspace root. No message is given, so the caption is
  // made from the file name.
  auto file = registry.ExecuteTool(Context::Background(), "send_shared_channel_message",
                                   {{"channel_id", feishu}, {"message_type", "file"}, {"path", "out/周报.txt"}}, *caller);
  ASSERT_TRUE(file.success) << file.content;
  ASSERT_EQ(feishu_.CallsOf("POST", "/open-apis/im/v1/files").size(), 1u);
  messages = feishu_.CallsOf("POST", "/open-apis/im/v1/messages");
  // The list is cumulative: index 0 is the earlier text, 1 the caption and 2 the file.
  ASSERT_EQ(messages.size(), 3u) << "the caption, then the file";
  EXPECT_EQ(messages[1].content.value("text", ""), "文件｜周报.txt\n\n发送者｜plain · AI 助手");
  EXPECT_EQ(messages[2].json["msg_type"], "file");
  EXPECT_EQ(messages[2].json["receive_id"], "ou_owner");

  // Both sends are recorded in the one conversation of the channel's bot with its owner.
  const std::string target = sent["target_session_id"];
  EXPECT_EQ(json::Parse(file.content).value()["target_session_id"], target);
  auto conversation = db::Query(DB(), agent::model::SessionModel()).Where("session_id = ?", {db::V(target)}).First();
  ASSERT_TRUE(conversation);
  // Counts one for each tool call, not for each Feishu message: three were sent, but the caption
  // and its file are a single entry.
  EXPECT_EQ(conversation->message_count, 2);
  const Json config = conversation->Config();
  EXPECT_EQ(config["source"], "feishu");
  EXPECT_EQ(config["channel_id"], feishu);
  EXPECT_EQ(config["receive_id"], "ou_owner");
}

}  // namespace
}  // namespace orv::test
