// The event callback of Feishu channels through the real server: who is believed, what is
// answered, and what becomes of events and stop clicks.
#include "modules/agent/feishu/webhook_fixture.h"

namespace orv::test {
namespace {

using fakes::FeishuOpenPlatform;
using namespace std::chrono_literals;

Json Challenge(const std::string& token) {
  Json body = {{"challenge", "c-123"}, {"type", "url_verification"}};
  if (!token.empty()) body["token"] = token;
  return body;
}

TEST_F(FeishuWebhookTest, WhoIsBelievedAndWhatIsAnswered) {
  const int64_t token_only = MakeChannel("令牌", kToken, "");
  const int64_t key_only = MakeChannel("密钥", "", kKey);
  const int64_t both = MakeChannel("两者", kToken, kKey);
  const int64_t neither = MakeChannel("未配置", "", "");
  const std::string plain_event = json::Dump(FeishuOpenPlatform::MessageEvent("w-1", "ou_nobody", ""));
  const std::string bad_token_event = [] {
    Json e = FeishuOpenPlatform::MessageEvent("w-2", "ou_nobody", "");
    e["header"]["token"] = "forged";
    return json::Dump(e);
  }();

  struct Case {
    const char* what;
    std::string id;
    std::string body;
    std::string sign_with;  // the key the request is signed with, "" unsigned
    long status;
    std::string answer;  // the exact body, or "" to skip
  };
  const std::string challenge_answer = "{\"challenge\":\"c-123\"}\n";
  const std::string ok = "success";
  const auto id = [](int64_t v) { return std::to_string(v); };
  const std::vector<Case> cases = {
      {"challenge with the right token", id(token_only), json::Dump(Challenge(kToken)), "", 200, challenge_answer},
      {"challenge with a wrong token", id(token_only), json::Dump(Challenge("forged")), "", 401, ""},
      {"challenge without a token", id(token_only), json::Dump(Challenge("")), "", 401, ""},
      {"plain challenge on a key-only channel", id(key_only), json::Dump(Challenge("")), "", 401, ""},
      {"encrypted challenge on a key-only channel", id(key_only), EncryptedBody(kKey, json::Dump(Challenge(""))), "",
       200, challenge_answer},
      {"challenge encrypted under another key", id(key_only), EncryptedBody("other", json::Dump(Challenge(""))), "",
       401, ""},
      {"encrypted body on a channel without key", id(token_only), EncryptedBody(kKey, json::Dump(Challenge(kToken))),
       "", 401, ""},
      {"encrypt that is no base64", id(key_only), R"({"encrypt":"%%%"})", "", 401, ""},
      {"body that is not JSON", id(token_only), "not json", "", 401, ""},
      {"channel with neither secret", id(neither), json::Dump(Challenge(kToken)), "", 401, ""},
      {"signed event on a key-only channel", id(key_only), plain_event, kKey, 200, ok},
      {"unsigned event on a key-only channel", id(key_only), plain_event, "", 401, ""},
      {"event signed with another key", id(key_only), plain_event, "other", 401, ""},
      {"event with its token on a token channel", id(token_only), plain_event, "", 200, ok},
      {"event with a forged token", id(token_only), bad_token_event, "", 401, ""},
      {"signed event with a forged token", id(both), bad_token_event, kKey, 401, ""},
      {"signed encrypted event with its token", id(both), EncryptedBody(kKey, plain_event), kKey, 200, ok},
      {"unknown channel", "987654", json::Dump(Challenge(kToken)), "", 404, ""},
      {"channel id 0", "0", json::Dump(Challenge(kToken)), "", 400, ""},
      {"channel id of letters", "abc", json::Dump(Challenge(kToken)), "", 400, ""},
      {"negative channel id", "-3", json::Dump(Challenge(kToken)), "", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A signed encrypted body is signed over the body as sent.
    auto r = Deliver(c.id, c.body, c.sign_with);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
    if (c.status == 200 && c.answer == challenge_answer) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    }
    if (c.status == 400) {
      EXPECT_EQ(Detail(r), "渠道ID无效");
    }
  }
  // A forged signature never reaches the signature check's happy path either.
  EXPECT_EQ(Deliver(id(key_only), plain_event, "", std::string(64, '0')).status, 401);
}

TEST_F(FeishuWebhookTest, StopClicksAnswerWithAToastAndOtherActionsAreEvents) {
  const int64_t channel = MakeChannel("机器人", kToken, "");
  const int64_t other_channel = MakeChannel("另一个", kToken, "");
  // A chat of this channel, answered over the callback, gives a session to stop.
  provider_.Play(Says("你好呀"));
  ASSERT_EQ(Deliver(channel, json::Dump(FeishuOpenPlatform::MessageEvent("s-1", "ou_a", "你好"))).body, "success");
  ASSERT_TRUE(WaitForText("你好呀"));
  const std::string sid = SessionOf("ou_a");
  ASSERT_FALSE(sid.empty());

  const auto click = [&](int64_t to, Json value, const std::string& event_id) {
    Json action = FeishuOpenPlatform::CardAction(event_id, std::move(value));
    action["header"]["token"] = kToken;
    return Deliver(to, json::Dump(action));
  };
  const Json stop = {{"action", "stop_agent"}, {"session_id", sid}, {"receive_id", "ou_a"}, {"receive_id_type", "open_id"}};
  struct Case {
    const char* what;
    int64_t channel;
    Json value;
    std::string type;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"value as JSON text, nothing running", channel, json::Dump(stop), "success", "当前没有正在运行的回复"},
      {"value as an object", channel, stop, "success", "当前没有正在运行的回复"},
      {"no session id", channel, {{"action", "stop_agent"}}, "error", "停止失败：缺少会话ID"},
      {"a session of another channel", other_channel, stop, "error", "停止失败：会话不存在"},
      {"a session that does not exist", channel, {{"action", "stop_agent"}, {"session_id", "nope"}}, "error",
       "停止失败：会话不存在"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = click(c.channel, c.value, "card-" + std::to_string(++n));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Parse(r), json::SortedKeys(Json{{"toast", {{"type", c.type}, {"content", c.content}}}}));
  }
  // A click of another kind is an ordinary event: "success", and no turn comes of it.
  const size_t before = provider_.Requests().size();
  auto r = click(channel, {{"action", "something_else"}, {"session_id", sid}}, "card-x");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "success");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(provider_.Requests().size(), before);
  // Nothing was stopped, so nothing was said in the chat.
  for (const auto& text : feishu_.SentTexts()) EXPECT_NE(text, "已停止当前回复");
}

// A group chat over the signed, encrypted callback: the challenge, an unmentioned message kept
// as context, a mention answered in the group, a forged signature refused, and a stop click for
// a session no Feishu channel owns.
TEST_F(FeishuWebhookTest, AGroupOverTheEncryptedCallback) {
  const int64_t channel = MakeChannel("群机器人", kToken, kKey);
  auto challenge = Deliver(channel, json::Dump(Challenge(kToken)));
  ASSERT_EQ(challenge.status, 200);
  EXPECT_EQ(Parse(challenge)["challenge"], "c-123");
  EXPECT_EQ(Deliver(channel, json::Dump(Challenge("forged"))).status, 401);

  feishu_.SetUserName("ou_a", "小王");
  feishu_.SetChatName("oc_g", "研发群");
  const std::string quiet = EncryptedBody(kKey, json::Dump(FeishuOpenPlatform::MessageEvent("g-1", "ou_a", "早上好", "group", "oc_g")));
  ASSERT_EQ(Deliver(channel, quiet, kKey).body, "success");
  ASSERT_TRUE(feishu_.WaitUntil([&] { return !SessionOf("oc_g").empty() && StoredCount(SessionOf("oc_g")) == 1; }));
  const std::string sid = SessionOf("oc_g");

  provider_.Play(Says("收到，正在总结"));
  const std::string mention = EncryptedBody(
      kKey, json::Dump(FeishuOpenPlatform::MessageEvent("g-2", "ou_a", "@_user_1 总结一下", "group", "oc_g",
                                                        FeishuOpenPlatform::MentionOfBot())));
  auto answered = Deliver(channel, mention, kKey);
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "success");
  ASSERT_TRUE(WaitForText("收到，正在总结"));
  auto sends = feishu_.CallsOf("POST", "/open-apis/im/v1/messages");
  ASSERT_FALSE(sends.empty());
  EXPECT_EQ(sends.back().raw_query, "receive_id_type=chat_id");
  EXPECT_EQ(sends.back().json["receive_id"], "oc_g");
  const std::string prompt = json::Dump(provider_.LastRequest().body["messages"]);
  EXPECT_NE(prompt.find("研发群的小王: 早上好"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("总结一下"), std::string::npos) << prompt;

  // The same body with a signature of another key, and a replay of the event (same id) answered
  // but not taken twice.
  EXPECT_EQ(Deliver(std::to_string(channel), mention, "", std::string(64, 'a')).status, 401);
  ASSERT_EQ(Deliver(channel, mention, kKey).body, "success");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(StoredCount(sid), 2u);

  // A stop click naming a session of no Feishu channel.
  auto own = Call("POST", "/api/agent/sessions", user_, Json{{"name", "桌面会话"}, {"role_id", "default-assistant"}});
  ASSERT_EQ(own.status, 200) << own.body;
  Json click = FeishuOpenPlatform::CardAction(
      "g-stop", {{"action", "stop_agent"}, {"session_id", Parse(own)["session_id"]}, {"receive_id", "oc_g"}});
  click["header"]["token"] = kToken;
  const std::string click_body = EncryptedBody(kKey, json::Dump(click));
  auto toast = Deliver(channel, click_body, kKey);
  ASSERT_EQ(toast.status, 200) << toast.body;
  EXPECT_EQ(Parse(toast), json::SortedKeys(Json{{"toast", {{"type", "error"}, {"content", "停止失败：会话不存在"}}}}));
}

}  // namespace
}  // namespace orv::test
