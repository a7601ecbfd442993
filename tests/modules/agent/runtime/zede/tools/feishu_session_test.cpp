// A Feishu session through the real server: a fake model drives the built-in runtime's Feishu
// tools (create a document, write Markdown into it, rewrite it, ask the user to authorise, send
// a text) and the fake open platform receives what the platform would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "fakes/feishu_open_platform.h"
#include "fakes/openai_server.h"
#include "modules/agent/session/stream_fixture.h"

namespace orv::test {
namespace {

using fakes::ChatScript;
using fakes::FeishuOpenPlatform;

struct PlatformFirst {
  FeishuOpenPlatform open_;
};

class FeishuSessionTest : public PlatformFirst, public agent::session::FakeProviderTest {
 protected:
  FeishuSessionTest() : FakeProviderTest("feishu_open_base_url = " + open_.URL() + "\n") {}

  static ChatScript ToolCall(const std::string& id, const std::string& tool, const Json& args) {
    return std::move(ChatScript::Stream().ToolCall(0, id, tool, json::Dump(args)).Finish("tool_calls").Done());
  }

  // Every byte the server wrote under its data folder (database, logs, caches).
  std::string StoredBytes() const {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server_.DataDir())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      all += bytes.str();
    }
    return all;
  }

  // A session bound to a Feishu channel's chat "oc_bars_chat"; "" when it could not be made.
  std::string FeishuChatSession() {
    auto channel = Call("POST", "/api/agent/channels", user_,
                        Json{{"name", "飞书机器人"},
                             {"channel_type", "feishu"},
                             {"config", {{"app_id", FeishuOpenPlatform::kAppID}, {"app_secret", FeishuOpenPlatform::kAppSecret}}}});
    EXPECT_EQ(channel.status, 200) << channel.body;
    auto created = Call("POST", "/api/agent/sessions", user_, std::string("{}"));
    EXPECT_EQ(created.status, 200) << created.body;
    if (channel.status != 200 || created.status != 200) return "";
    const std::string sid = Parse(created)["session_id"];
    const Json config = {{"source", "feishu"},
                         {"channel_id", Parse(channel)["id"].get<int64_t>()},
                         {"receive_id", "oc_bars_chat"},
                         {"receive_id_type", "chat_id"},
                         {"permission_mode", "bypassPermissions"}};
    EXPECT_TRUE(DB().Exec("UPDATE agent_sessions SET config_json = ? WHERE session_id = ?",
                          {db::V(json::Dump(config)), db::V(sid)}));
    return sid;
  }
};

TEST_F(FeishuSessionTest, TheModelWritesADocumentAndTalksToTheChat) {
  const std::string sid = FeishuChatSession();
  ASSERT_FALSE(sid.empty());

  const std::string markdown =
      "# 周报\n\n本周完成 **三项** 任务，见 `report.md`。\n\n- 第一项\n- 第二项\n\n"
      "| 项目 | 状态 |\n|---|---|\n| A | 完成 |\n\n```python\nprint('ok')\n```";
  provider_.Play(ToolCall("c1", "lark_call_openapi", {{"api_name", "lark_docx_document_create"}, {"data", {{"title", "周报"}}}}));
  provider_.Play(ToolCall("c2", "lark_docx_append_markdown", {{"document_id", "doxcnFake1"}, {"markdown", markdown}}));
  provider_.Play(ToolCall("c3", "lark_docx_clear_and_write", {{"document_id", "doxcnFake1"}, {"content", "# 新版\n\n只保留这一段。"}}));
  provider_.Play(ToolCall("c4", "lark_send_auth_card", Json::object()));
  provider_.Play(ToolCall("c5", "send_feishu_text", {{"text", "文档已更新"}}));
  provider_.Play(std::move(ChatScript::Stream().Text("完成").Done()));

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto streamed = Call("POST", "/api/agent/sessions/" + sid + "/messages/stream", user_, Json{{"content", "写周报"}});
  const std::string logs = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(streamed.status, 200) << streamed.body;

  // The document was shared with the chat.
  auto grants = open_.CallsOf("POST", "/open-apis/drive/v1/permissions/doxcnFake1/members");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].json["member_id"], "oc_bars_chat");
  EXPECT_EQ(grants[0].json["member_type"], "openchat");
  EXPECT_EQ(grants[0].json["perm"], "edit");

  // The Markdown went in one descendant write, checked by the platform.
  const std::string blocks = "/open-apis/docx/v1/documents/doxcnFake1/blocks/doxcnFake1";
  auto writes = open_.CallsOf("POST", blocks + "/descendant");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].raw_query, "document_revision_id=-1");
  auto checked = open_.DescendantWrites();
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_TRUE(checked[0].problems.empty()) << checked[0].problems.front();
  EXPECT_TRUE(checked[0].children_before_parents);
  const Json& body = writes[0].json;
  std::map<std::string, int> type_of;
  std::set<std::string> ids;
  for (const auto& d : body["descendants"]) {
    type_of[d["block_id"]] = d["block_type"].get<int>();
    ids.insert(d["block_id"].get<std::string>());
  }
  EXPECT_EQ(body["descendants"].size(), 14u);
  EXPECT_EQ(ids.size(), 14u) << "block ids unique";
  std::vector<int> top;
  for (const auto& id : body["children_id"]) top.push_back(type_of[id.get<std::string>()]);
  EXPECT_EQ(top, (std::vector<int>{3, 2, 12, 12, 31, 14}));
  EXPECT_FALSE(body.contains("index"));

  // The rewrite listed the children, deleted all six at once and wrote at the top.
  auto listings = open_.CallsOf("GET", blocks + "/children");
  ASSERT_FALSE(listings.empty());
  EXPECT_NE(listings[0].raw_query.find("page_size=500"), std::string::npos);
  auto deletes = open_.CallsOf("DELETE", blocks + "/children/batch_delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].json, Json({{"end_index", 6}, {"start_index", 0}}));
  EXPECT_EQ(writes[1].json["index"], 0);
  EXPECT_EQ(open_.DocumentChildren("doxcnFake1").size(), 2u);

  // The authorisation card leads to the platform with a fresh state and back to this server.
  auto cards = open_.SentContents("interactive");
  ASSERT_EQ(cards.size(), 1u);
  const std::string url = cards[0]["elements"][3]["actions"][0]["url"];
  ASSERT_TRUE(url.starts_with(open_.URL() + "/open-apis/authen/v1/authorize?app_id=cli_fake_app&redirect_uri=")) << url;
  const std::string callback = server_.URL("/api/agent/feishu/oauth/callback");
  EXPECT_NE(cards[0]["elements"][2]["text"]["content"].get<std::string>().find("`" + callback + "`"), std::string::npos);
  std::string escaped;
  for (char c : callback) escaped += c == ':' ? "%3A" : c == '/' ? "%2F" : std::string(1, c);
  EXPECT_NE(url.find("redirect_uri=" + escaped + "&"), std::string::npos) << url;
  const size_t state = url.find("&state=");
  ASSERT_NE(state, std::string::npos);
  EXPECT_EQ(url.size() - state - 7, 43u);

  // And the text went to the chat.
  EXPECT_EQ(open_.SentTexts(), std::vector<std::string>{"文档已更新"});
  for (const auto& send : open_.CallsOf("POST", "/open-apis/im/v1/messages")) {
    EXPECT_EQ(send.json["receive_id"], "oc_bars_chat");
    EXPECT_EQ(send.raw_query, "receive_id_type=chat_id");
  }

  // Neither the app secret nor a token was logged or stored.
  const std::string stored = StoredBytes();
  std::vector<std::string> secrets = open_.IssuedTokens();
  secrets.push_back(FeishuOpenPlatform::kAppSecret);
  ASSERT_GE(secrets.size(), 2u);
  for (const std::string& secret : secrets) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    EXPECT_EQ(streamed.body.find(secret), std::string::npos) << secret;
  }
}

// The Feishu bot sends no session's own file into its chat: the channel file tool answers that
// the channel cannot send files, and nothing reaches the platform.
TEST_F(FeishuSessionTest, TheChannelFileToolSendsNothingIntoTheChat) {
  const std::string sid = FeishuChatSession();
  ASSERT_FALSE(sid.empty());
  auto workspace = Call("GET", "/api/agent/sessions/" + sid + "/workspace-path", user_);
  ASSERT_EQ(workspace.status, 200) << workspace.body;
  ASSERT_TRUE(WriteFile(Parse(workspace)["workspace_path"].get<std::string>() + "/report.txt", "report"));

  provider_.Play(ToolCall("c1", "send_channel_file", {{"path", "report.txt"}, {"caption", "周报"}}));
  provider_.Play(std::move(ChatScript::Stream().Text("好的").Done()));
  auto streamed = Call("POST", "/api/agent/sessions/" + sid + "/messages/stream", user_, Json{{"content", "把周报发给我"}});
  ASSERT_EQ(streamed.status, 200) << streamed.body;

  const auto requests = provider_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json messages = requests[1].body["messages"];
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["role"], "tool");
  EXPECT_NE(json::Dump(messages.back()).find("当前渠道不支持发送文件"), std::string::npos) << messages.back();
  EXPECT_TRUE(open_.CallsOf("POST", "/open-apis/im/v1/files").empty());
  EXPECT_TRUE(open_.CallsOf("POST", "/open-apis/im/v1/messages").empty());
}

}  // namespace
}  // namespace orv::test
