// A Feishu bot from the owner's side, through the real server: the channel is created and
// connected over the routes, events arrive over the long connection of the fake platform, and
// the built-in runtime answers against a fake model.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/feishu_open_platform.h"
#include "fakes/openai_server.h"
#include "modules/agent/feishu/manager.h"
#include "modules/agent/session/stream_fixture.h"
#include "platform/crypto/crypto.h"
#include "support/test_support.h"
#include "webhook_fixture.h"

namespace orv::test {
namespace {

using fakes::ChatScript;
using fakes::FeishuOpenPlatform;
using namespace std::chrono_literals;

// The fake platform is made before the server, whose settings name it.
struct FeishuPlatformFirst {
  FeishuOpenPlatform feishu_;
};

// Bases are built in the order they are listed, so feishu_ has its address when the next base's
// constructor needs it for the settings. For the same reason the server goes down before the
// platform it talks to.
class FeishuEndToEnd : public FeishuPlatformFirst, public agent::session::FakeProviderTest {
 protected:
  // The approval timeout of 60 seconds is longer than the 30 seconds a test waits for a pending
  // approval, so the request does not expire while the test is still looking for it.
  FeishuEndToEnd()
      : FakeProviderTest("feishu_open_base_url = " + feishu_.URL() + "\nchannel_approval_timeout_seconds = 60\n") {}

  // Creates the channel and connects it through the routes, as its owner would. "ou_owner" is
  // recorded as the owner's open id; any other sender in these tests counts as a guest. The
  // connect route reports an open link, so a test can push events right away.
  void SetUp() override {
    FakeProviderTest::SetUp();
    if (HasFatalFailure()) return;
    feishu_.SetClientConfig(Json{{"PingInterval", 30}, {"ReconnectNonce", 0}, {"ReconnectInterval", 1}});
    auto created = Call("POST", "/api/agent/channels", user_,
                        Json{{"name", "飞书机器人"},
                             {"channel_type", "feishu"},
                             {"role_id", "default-assistant"},
                             {"config",
                              {{"app_id", FeishuOpenPlatform::kAppID},
                               {"app_secret", FeishuOpenPlatform::kAppSecret},
                               {"domain", feishu_.URL()},
                               {"owner_open_id", "ou_owner"}}}});
    ASSERT_EQ(created.status, 200) << created.body;
    Json channel = Parse(created);
    // The answer to the create call shows a mask in place of the secret, so the stored value does
    // not go back to the browser.
    EXPECT_EQ(channel["config"]["app_secret"], "********");
    channel_id_ = channel["id"].get<int64_t>();
    auto connected = Call("POST", "/api/agent/channels/" + std::to_string(channel_id_) + "/connect", user_);
    ASSERT_EQ(connected.status, 200) << connected.body;
    EXPECT_EQ(Parse(connected)["message"], "飞书 WebSocket 已连接");
  }

  // A model reply that asks for one bash call. The runtime calls the model again with the result,
  // so a test queues a second script for the closing words.
  static ChatScript BashCall(const std::string& command) {
    return std::move(ChatScript::Stream()
                         .ToolCall(0, "call_1", "bash", json::Dump(Json{{"command", command}}))
                         .Finish("tool_calls")
                         .Done());
  }
  static ChatScript Says(const std::string& text) { return std::move(ChatScript::Stream().Text(text).Done()); }

  bool WaitForText(const std::string& text) { return feishu_.WaitForSentText(text); }
  std::string SessionOf(const std::string& receive_id) { return FeishuSessionOf(DB(), user_id_, receive_id); }
  // Gives the first text part of each stored message of one role, in the order of storage. A
  // failed query gives an empty list, so inside WaitUntil it only means another try. A part
  // without text still takes a place as an empty string, and the counts stay those of the rows.
  std::vector<std::string> StoredTexts(const std::string& sid, const std::string& role = "user") {
    std::vector<std::string> out;
    auto rows = DB().Query("SELECT content_json FROM agent_messages WHERE session_id = ? AND role = ? ORDER BY id",
                           {db::V(sid), db::V(role)});
    if (!rows) return out;
    for (auto& row : *rows) out.push_back(json::Parse(row.Text("content_json")).value_or(Json())[0].value("text", ""));
    return out;
  }
  // Returns an empty string when nothing waits for approval, so one comparison covers both "not
  // yet" and "the wrong tool".
  std::string PendingTool(const std::string& sid) {
    Json pending = Parse(Call("GET", "/api/agent/sessions/" + sid + "/pending-approval", user_));
    return pending["pending"] == true ? json::GetString(pending["approval"], "tool_name") : "";
  }

  int64_t channel_id_ = 0;
  TempDir scratch_;
};

// One link carries the whole test and acks are counted from its start: the greeting, its repeat,
// the guest's command, the owner's command and the button make five. An event added in between
// shifts the later counts.
TEST_F(FeishuEndToEnd, AChatIsAnsweredOnceAndAGuestNeedsTheOwnerForCommands) {
  // The model streams its answer in two pieces, but the chat must get them as one message.
  provider_.Play(std::move(ChatScript::Stream().Text("Hello").Text(" world").Done()));
  const Json hello = FeishuOpenPlatform::MessageEvent("ev-1", "ou_guest", "你好");
  ASSERT_TRUE(feishu_.PushEvent(hello));
  ASSERT_TRUE(WaitForText("Hello world"));
  auto sends = feishu_.CallsOf("POST", "/open-apis/im/v1/messages");
  ASSERT_EQ(sends.size(), 1u);
  // A private chat is addressed by the sender's open id; in the group test the chat id takes its
  // place.
  EXPECT_EQ(sends[0].raw_query, "receive_id_type=open_id");
  EXPECT_EQ(sends[0].json["receive_id"], "ou_guest");
  ASSERT_TRUE(feishu_.WaitUntil([&] { return feishu_.Acks().size() == 1; }));
  EXPECT_EQ(json::Parse(*feishu_.Acks()[0].frame.payload).value_or(Json())["code"], 200);
  const std::string sid = SessionOf("ou_guest");
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(StoredTexts(sid), (std::vector<std::string>{"你好"}));

  // The same event again: acknowledged, nothing sent.
  ASSERT_TRUE(feishu_.PushEvent(hello));
  ASSERT_TRUE(feishu_.WaitUntil([&] { return feishu_.Acks().size() == 2; }));
  // A reply that must not come cannot be waited for, so the test gives a wrong one 400 ms to show
  // up.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(feishu_.CallsOf("POST", "/open-apis/im/v1/messages").size(), 1u);

  // A guest's command waits for the owner, with the work card in the chat meanwhile.
  const auto first = std::filesystem::path(scratch_.path()) / "first";
  // The first script asks for the command and the second answers once it has run. Both are queued
  // before the event, since the runtime may call the model as soon as the event arrives.
  provider_.Play(BashCall("touch " + first.string()));
  provider_.Play(Says("made it"));
  ASSERT_TRUE(feishu_.PushEvent(FeishuOpenPlatform::MessageEvent("ev-2", "ou_guest", "run it")));
  ASSERT_TRUE(feishu_.WaitUntil([&] { return PendingTool(sid) == "bash"; }, 30s));
  // The file stands for the command's effect: while the approval is pending it must not exist, and
  // after the approval it must.
  EXPECT_FALSE(std::filesystem::exists(first));
  ASSERT_TRUE(feishu_.WaitUntil([&] { return feishu_.CallsOf("POST", "/open-apis/cardkit/v1/cards").size() == 1; }));
  // The approval comes over the web route from the owner's account and not from the guest's chat.
  auto approved = Call("POST", "/api/agent/sessions/" + sid + "/tool-approval", user_, Json{{"approved", true}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  ASSERT_TRUE(WaitForText("made it"));
  EXPECT_TRUE(std::filesystem::exists(first));
  ASSERT_TRUE(feishu_.WaitUntil([&] { return feishu_.CallsOf("DELETE", "/open-apis/im/v1/messages/").size() == 1; }))
      << "the card leaves the chat once the answer is out";

  // The owner's own chat runs it without asking.
  const auto second = std::filesystem::path(scratch_.path()) / "second";
  provider_.Play(BashCall("touch " + second.string()));
  provider_.Play(Says("owner done"));
  ASSERT_TRUE(feishu_.PushEvent(FeishuOpenPlatform::MessageEvent("ev-3", "ou_owner", "run it")));
  // No approval is given in this part, so the answer can arrive only if the command ran without
  // one.
  ASSERT_TRUE(WaitForText("owner done"));
  EXPECT_TRUE(std::filesystem::exists(second));
  EXPECT_EQ(PendingTool(SessionOf("ou_owner")), "");

  // The stop button of this chat answers in the ack; nothing runs now.
  ASSERT_TRUE(feishu_.PushEvent(FeishuOpenPlatform::CardAction(
      "ev-4", Json{{"action", "stop_agent"}, {"session_id", sid}, {"receive_id", "ou_guest"}, {"receive_id_type", "open_id"}})));
  ASSERT_TRUE(feishu_.WaitUntil([&] { return feishu_.Acks().size() == 5; }));
  // The fifth ack, at index 4, belongs to the button. With nothing running, the click counts as a
  // success with a notice and not as an error.
  Json ack = json::Parse(*feishu_.Acks()[4].frame.payload).value_or(Json());
  EXPECT_EQ(json::SortedKeys(json::Parse(crypto::DecodeBase64Std(ack.value("data", "")).value_or("")).value_or(Json())),
            json::SortedKeys(Json{{"toast", {{"type", "success"}, {"content", "当前没有正在运行的回复"}}}}));
}

TEST_F(FeishuEndToEnd, MessagesOfOneChatWithinTheWindowMakeOneTurn) {
  // A window wide enough that a loaded machine still handles the three events within it.
  auto& manager = server_.server().Context().Service<agent::feishu::Manager>();
  // Starts from the manager's current options and changes one value, since SetOptions takes the
  // whole set and a new one would reset the others.
  agent::feishu::ManagerOptions options = manager.options();
  options.batch_wait = 2s;
  manager.SetOptions(options);
  provider_.Play(Says("merged"));
  for (const char* id : {"ev-a", "ev-b", "ev-c"})
    ASSERT_TRUE(feishu_.PushEvent(FeishuOpenPlatform::MessageEvent(id, "ou_guest", std::string("line ") + id)));
  ASSERT_TRUE(WaitForText("merged"));
  // Three events but one model request: this is what shows the merge.
  ASSERT_EQ(provider_.Requests().size(), 1u);
  const std::string stored = StoredTexts(SessionOf("ou_guest")).at(0);
  // The prefix stops at "ev-" because it is not fixed which of the three events is handled first;
  // only the heading and the numbered form are checked.
  EXPECT_TRUE(stored.starts_with("用户在飞书中连续发送了多条消息，请合并理解后一次性回复：\n1. line ev-")) << stored;
}

// A message without a mention is stored and starts no turn; one that mentions the bot is stored
// and answered. No script is queued for the first, so an answer to it would have nothing to play.
TEST_F(FeishuEndToEnd, AGroupKeepsWhatItHearsAndAnswersWhenMentioned) {
  // The names are set before the first event because they become part of the stored line: "oc_g"
  // and "ou_a" turn into "研发群的小王: ".
  feishu_.SetUserName("ou_a", "小王");
  feishu_.SetChatName("oc_g", "研发群");
  ASSERT_TRUE(feishu_.PushEvent(FeishuOpenPlatform::MessageEvent("g-1", "ou_a", "早上好", "group", "oc_g")));
  ASSERT_TRUE(feishu_.WaitUntil([&] {
    // A group's session is found by the chat id, so all its members share one conversation, while
    // a private chat has one for each sender.
    const std::string sid = SessionOf("oc_g");
    return !sid.empty() && StoredTexts(sid).size() == 1;
  }));
  const std::string sid = SessionOf("oc_g");
  EXPECT_EQ(StoredTexts(sid), (std::vector<std::string>{"研发群的小王: 早上好"}));
  // The bot's own message is dropped before anything is stored.
  ASSERT_TRUE(feishu_.PushEvent(
      FeishuOpenPlatform::MessageEvent("g-2", FeishuOpenPlatform::kBotOpenID, "我是机器人", "group", "oc_g")));
  provider_.Play(Says("收到"));
  // The text carries the placeholder "@_user_1" and the mention list says whom it stands for. The
  // stored line must show the name, "@小助手".
  ASSERT_TRUE(feishu_.PushEvent(FeishuOpenPlatform::MessageEvent("g-3", "ou_a", "@_user_1 总结一下", "group", "oc_g",
                                                                 FeishuOpenPlatform::MentionOfBot())));
  ASSERT_TRUE(WaitForText("收到"));
  auto sends = feishu_.CallsOf("POST", "/open-apis/im/v1/messages");
  EXPECT_EQ(sends.back().raw_query, "receive_id_type=chat_id");
  EXPECT_EQ(sends.back().json["receive_id"], "oc_g");
  // The exact list also proves that the bot's own message, pushed between these two, left no row.
  EXPECT_EQ(StoredTexts(sid), (std::vector<std::string>{"研发群的小王: 早上好", "研发群的小王: @小助手 总结一下"}));
  // The built-in runtime reads the group's stored lines (the turn's own was stored on arrival),
  // so the unmentioned message is context of the answer.
  const std::string prompt = json::Dump(provider_.LastRequest().body["messages"]);
  EXPECT_NE(prompt.find("研发群的小王: 早上好"), std::string::npos);
  EXPECT_EQ(prompt.find("我是机器人"), std::string::npos);
  // The read cursor is polled because it may be moved only after the answer has been sent.
  ASSERT_TRUE(feishu_.WaitUntil([&] {
    auto rows = DB().Query("SELECT last_read_row_id FROM agent_channel_read_cursors WHERE session_id = ?", {db::V(sid)});
    return rows && rows->size() == 1 && rows->front().Int("last_read_row_id") > 0;
  }));
}

// The first messages of a new group, from four members at once while the platform is slow to
// list the chat's history: the history is asked for once and stored once.
TEST_F(FeishuEndToEnd, AGroupsFirstMessagesTogetherStoreItsHistoryOnce) {
  feishu_.SetHistory(Json::array({{{"message_id", "om_old"}, {"msg_type", "text"},
                                   {"body", {{"content", R"({"text":"昨天的消息"})"}}}, {"sender", {{"name", "老张"}}}}}));
  // The delay keeps the first history request open while the other events arrive, so that they
  // meet a group whose history is asked for but not yet stored. Without it the first message could
  // finish alone and the race would never occur.
  feishu_.Delay("GET", "/open-apis/im/v1/messages", 500ms);
  // Each event gets its own id, such as "h-ou_m1". With a shared id, the check for repeated events
  // would drop three of the four.
  for (const char* member : {"ou_m1", "ou_m2", "ou_m3", "ou_m4"})
    ASSERT_TRUE(feishu_.PushEvent(
        FeishuOpenPlatform::MessageEvent(std::string("h-") + member, member, "大家好", "group", "oc_new")));
  ASSERT_TRUE(feishu_.WaitUntil([&] {
    const std::string sid = SessionOf("oc_new");
    return !sid.empty() && StoredTexts(sid).size() == 4;
  }, 30s));
  // The history is stored under the role "system" in a single row, apart from the four user
  // messages counted above.
  const auto history = StoredTexts(SessionOf("oc_new"), "system");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_NE(history[0].find("昨天的消息"), std::string::npos) << history[0];
  EXPECT_EQ(feishu_.CallsOf("GET", "/open-apis/im/v1/messages").size(), 1u);
}

// Commands are answered by the bot itself: they reach neither the model nor the stored messages.
TEST_F(FeishuEndToEnd, ControlCommandsAnswerInTheChatAndAreNeverStored) {
  ASSERT_TRUE(feishu_.PushEvent(FeishuOpenPlatform::MessageEvent("c-1", "ou_guest", "/compact")));
  ASSERT_TRUE(WaitForText("上下文压缩功能在当前运行时中暂未开放为飞书控制指令。"));
  ASSERT_TRUE(feishu_.PushEvent(FeishuOpenPlatform::MessageEvent("c-2", "ou_guest", "/feishu_auth")));
  const std::string path = "/open-apis/im/v1/messages";
  ASSERT_TRUE(feishu_.WaitUntil([&] { return feishu_.CallsOf("POST", path).size() == 2; }));
  // The link goes out whole as plain text, whatever its state holds.
  EXPECT_EQ(feishu_.CallsOf("POST", path)[1].json.value("msg_type", ""), "text");
  const std::string link = json::Dump(feishu_.CallsOf("POST", path)[1].content);
  EXPECT_NE(link.find("请打开以下链接完成飞书授权："), std::string::npos) << link;
  EXPECT_NE(link.find(feishu_.URL() + "/open-apis/authen/v1/authorize?app_id=" + FeishuOpenPlatform::kAppID),
            std::string::npos)
      << link;
  // In a group, a command that does not address the bot is dropped.
  ASSERT_TRUE(feishu_.PushEvent(FeishuOpenPlatform::MessageEvent("c-3", "ou_a", "/clear", "group", "oc_g")));
  // The ack shows that the group's command has arrived. The short sleep after it then gives a
  // wrong reply time to be sent.
  ASSERT_TRUE(feishu_.WaitUntil([&] { return feishu_.Acks().size() == 3; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(feishu_.CallsOf("POST", path).size(), 2u);
  EXPECT_TRUE(StoredTexts(SessionOf("ou_guest")).empty());
  EXPECT_TRUE(provider_.Requests().empty());
}

// An image alone is stored as a message that names the saved file, and no model request follows.
// No script is queued for one either.
TEST_F(FeishuEndToEnd, AnImageIsSavedIntoTheWorkspaceWithoutATurn) {
  feishu_.SetUserName("ou_guest", "访客");
  feishu_.SetResource("img_k", "\x89PNG-bytes");
  ASSERT_TRUE(feishu_.PushEvent(FeishuOpenPlatform::MessageEvent("i-1", "ou_guest", "", "p2p", "oc_p2p", Json::array(),
                                                                 "image", Json{{"image_key", "img_k"}})));
  ASSERT_TRUE(feishu_.WaitUntil([&] {
    const std::string sid = SessionOf("ou_guest");
    return !sid.empty() && StoredTexts(sid).size() == 1;
  }));
  const std::string stored = StoredTexts(SessionOf("ou_guest"))[0];
  EXPECT_TRUE(stored.starts_with("访客: 发送了飞书图片: 飞书image_")) << stored;
  // The path follows a line break and an "@", and the 2 skips both characters. Were the mark
  // missing, npos + 2 would wrap round to 1, and the check for "feishu/" below would fail on the
  // text from its second character.
  const std::string rel = stored.substr(stored.find("\n@") + 2);
  EXPECT_TRUE(rel.starts_with("feishu/")) << rel;
  EXPECT_TRUE(provider_.Requests().empty());
}

}  // namespace
}  // namespace orv::test
