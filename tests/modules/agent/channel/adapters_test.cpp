/*
 * Exercises the channel adapters that NewRegistry builds over a BotSlots: lenient reading of JSON
 * config values, validation per channel type, and how Connect, Disconnect, SendText and
 * ConnectionStatus reach a bot. The registry is made while the slots are still empty, and the
 * tests count on adapters found earlier to see a bot that is set later. Hand-written bots count or
 * record what gets through, which shows that a refused config stops before them. The last test
 * covers the normal form and the limits of the allowed sender list.
 */
#include <gtest/gtest.h>

#include <memory>

#include "common/record/json_text.h"
#include "fake_bot.h"
#include "modules/agent/channel/adapter.h"
#include "modules/agent/channel/allowed_senders.h"
#include "modules/agent/channel/values.h"

namespace orv::test {
namespace {

using namespace agent::channel;

// StringValue trims text and writes other values as JSON text, so 12345 gives "12345" and [1]
// gives "[1]", while null and a missing key both give an empty string.
TEST(ChannelValues, ReadLooseValues) {
  const Json body = json::Parse(R"({"s":"  hi ","n":12345,"f":1.5,"t":true,"T":" TRUE ","one":1,"null":null,
                                   "list":[1],"no":"false"})")
                        .value();
  struct Case {
    std::string key;
    std::string text;
    bool flag;
  };
  // The flag column holds for BoolValue: JSON true and the text " TRUE " (trimmed, case ignored)
  // count as true, but the number 1 does not.
  const Case cases[] = {
      {"s", "hi", false},        {"n", "12345", false}, {"f", "1.5", false},  {"t", "true", true},
      {"T", "TRUE", true},       {"one", "1", false},   {"null", "", false},  {"missing", "", false},
      {"list", "[1]", false},    {"no", "false", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringValue(body, c.key), c.text) << c.key;
    EXPECT_EQ(BoolValue(body, c.key), c.flag) << c.key;
  }
  // Blank text, broken JSON and valid JSON that is not an object all become an empty object, so a
  // caller can look up keys without checking for failure first.
  EXPECT_EQ(record::JsonTextObject("  "), Json::object());
  EXPECT_EQ(record::JsonTextObject("not json"), Json::object());
  EXPECT_EQ(record::JsonTextObject("[1,2]"), Json::object());
  EXPECT_EQ(record::JsonTextObject(R"({"a":1})"), Json({{"a", 1}}));
}

TEST(ChannelAdapters, ValidateConfigByType) {
  BotSlots bots;
  auto registry = NewRegistry(bots);
  struct Case {
    std::string type;
    std::string config;
    std::string error;  // empty: valid
  };
  // An app_id given as the number 12345 passes because values are read loosely, while a secret of
  // spaces is trimmed to nothing and gets the same error as a missing one.
  const Case cases[] = {
      {"qq", R"({"app_id":"1","app_secret":"s"})", ""},
      {"qq", R"({"app_id":"1","app_secret":"   "})", "请填写 QQ 机器人的 AppID 和 AppSecret"},
      {"qq", R"({"app_secret":"s"})", "请填写 QQ 机器人的 AppID 和 AppSecret"},
      {"qq", R"({"app_id":12345,"app_secret":"s"})", ""},
      {"feishu", R"({"app_id":12345,"app_secret":"s"})", ""},
      {"feishu", R"({"app_id":"cli"})", "请填写完整的飞书配置"},
      {"feishu", R"({})", "请填写完整的飞书配置"},
      {"wecom", R"({"bot_id":"b","secret":"s"})", ""},
      {"wecom", R"({"secret":"s"})", "请填写企业微信智能机器人的 Bot ID 和 Secret"},
      {"wecom", R"({"bot_id":"b","secret":"  "})", "请填写企业微信智能机器人的 Bot ID 和 Secret"},
  };
  for (const auto& c : cases) {
    const Adapter* adapter = registry->Find(c.type);
    // The adapter is dereferenced on the next line, so an unknown type has to end the test here.
    ASSERT_NE(adapter, nullptr) << c.type;
    auto valid = adapter->ValidateConfig(json::Parse(c.config).value());
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << c.type << " " << c.config;
    } else {
      ASSERT_FALSE(valid) << c.type << " " << c.config;
      EXPECT_EQ(valid.error().message, c.error);
      EXPECT_EQ(valid.error().HTTPStatus(), 400);
    }
  }
  // Types match exactly, capitals included: "QQ" finds nothing although "qq" does. Find answers an
  // unknown type with a null pointer, which callers must check.
  for (std::string type : {"", "wechat", "QQ", "weixin-x"}) EXPECT_EQ(registry->Find(type), nullptr) << type;
  EXPECT_EQ(registry->Find("qq")->Label(), "QQ");
  EXPECT_EQ(registry->Find("feishu")->Label(), "飞书");
  EXPECT_EQ(registry->Find("wecom")->Label(), "企业微信");
}

// A WeCom bot that only counts what reaches it.
class CountingWecomBot : public WecomBot {
 public:
  int connects = 0;
  Result<std::string> Connect(const ContextPtr&, const agent::model::Channel&) override {
    ++connects;
    return std::string("企业微信 WebSocket 连接已启动");
  }
  std::string Disconnect(const ContextPtr&, int64_t) override { return "企业微信 WebSocket 已断开"; }
  bool IsRunning(int64_t) override { return false; }
  // Echoes its arguments, so the test can see that the adapter passed the chat id and text on
  // unchanged.
  Result<Json> SendText(const ContextPtr&, const agent::model::Channel&, std::string_view chat_id,
                        std::string_view text) override {
    return Json{{"chat", chat_id}, {"text", text}};
  }
};

TEST(ChannelAdapters, WecomConnectNeedsTheBotIdAndSecretAndABot) {
  BotSlots bots;
  auto registry = NewRegistry(bots);
  const Adapter& wecom = *registry->Find("wecom");
  agent::model::Channel channel;
  channel.id = 7;
  // The config is complete here, which leaves the empty slot as the only reason for the refusal
  // below.
  channel.config_json = R"({"bot_id":"b","secret":"s"})";
  auto missing = wecom.Connect(Context::Background(), channel);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "企业微信渠道尚未启用");
  // ConnectionStatus gives an optional, and comparing with a filled one tells a known "not
  // running" from having no answer.
  EXPECT_EQ(wecom.ConnectionStatus(Context::Background(), channel), std::optional<bool>(false));
  EXPECT_EQ(wecom.Disconnect(Context::Background(), channel), "企业微信 WebSocket 已断开");

  auto bot = std::make_shared<CountingWecomBot>();
  bots.SetWecom(bot);
  // The bot is now present but bot_id is gone. The 400 together with a count still at 0 shows that
  // validation comes before the bot is called.
  channel.config_json = R"({"secret":"s"})";
  auto invalid = wecom.Connect(Context::Background(), channel);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().HTTPStatus(), 400);
  EXPECT_EQ(bot->connects, 0);
  channel.config_json = R"({"bot_id":"b","secret":"s"})";
  EXPECT_EQ(wecom.Connect(Context::Background(), channel).value_or(""), "企业微信 WebSocket 连接已启动");
  EXPECT_EQ(bot->connects, 1);
  EXPECT_EQ(wecom.SendText(Context::Background(), channel, "chat-1", "hi").value_or(Json()),
            (Json{{"chat", "chat-1"}, {"text", "hi"}}));
}

TEST(ChannelAdapters, ConnectReachesTheBotOnlyWithAUsableConfig) {
  BotSlots bots;
  auto registry = NewRegistry(bots);
  const Adapter& qq = *registry->Find("qq");
  const Adapter& feishu = *registry->Find("feishu");
  agent::model::Channel channel;
  channel.id = 4;
  channel.config_json = R"({"app_id":"1","app_secret":"s"})";

  // Before the bots are there: a present "not running", a plain disconnect, and a refusal.
  EXPECT_EQ(qq.ConnectionStatus(Context::Background(), channel), std::optional<bool>(false));
  EXPECT_EQ(qq.Disconnect(Context::Background(), channel), "QQ WebSocket 已断开");
  EXPECT_EQ(feishu.Disconnect(Context::Background(), channel), "连接已断开");
  auto refused = feishu.Connect(Context::Background(), channel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kFeishuNotEnabled);

  auto bot = std::make_shared<FakeQqBot>();
  bots.SetQq(bot);
  // A copy, so the complete config in channel stays intact for the calls after the refusal.
  agent::model::Channel incomplete = channel;
  incomplete.config_json = R"({"app_id":"1"})";
  auto invalid = qq.Connect(Context::Background(), incomplete);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().HTTPStatus(), 400);
  EXPECT_TRUE(bot->Connects().empty()) << "an incomplete config never reaches the bot";

  // The refused connect added nothing to the fake's running set; the next one inserts id 4, and
  // Disconnect takes it out again.
  EXPECT_EQ(qq.ConnectionStatus(Context::Background(), channel), std::optional<bool>(false));
  EXPECT_EQ(qq.Connect(Context::Background(), channel).value(), "QQ WebSocket 连接已启动");
  EXPECT_EQ(qq.ConnectionStatus(Context::Background(), channel), std::optional<bool>(true));
  // The adapter is given only the target "u1"; the "c2c" scope in the echo is what it chose for a
  // plain target.
  EXPECT_EQ(qq.SendText(Context::Background(), channel, "u1", "hi").value(),
            Json({{"scope", "c2c"}, {"target", "u1"}, {"text", "hi"}}));
  EXPECT_EQ(qq.Disconnect(Context::Background(), channel), "QQ WebSocket 已断开");
  EXPECT_EQ(qq.ConnectionStatus(Context::Background(), channel), std::optional<bool>(false));
}

// A Weixin bot that remembers what reached it.
class RecordingWeixinBot final : public WeixinBot {
 public:
  // One entry per Connect and SendText, in call order. The other methods leave no trace here.
  std::vector<std::string> calls;
  Result<std::string> Connect(const ContextPtr&, const agent::model::Channel& c) override {
    calls.push_back("connect " + c.config_json);
    return std::string("微信消息通道已启动");
  }
  std::string Disconnect(const ContextPtr&, int64_t) override { return "微信消息通道已断开"; }
  // Running whatever was called before, so a true status can only come from this bot: with an
  // empty slot the adapter answers false.
  bool IsRunning(int64_t) override { return true; }
  Result<Json> SendText(const ContextPtr&, const agent::model::Channel&, std::string_view user,
                        std::string_view context_token, std::string_view text) override {
    calls.push_back("send " + std::string(user) + "|" + std::string(context_token) + "|" + std::string(text));
    return Json::object();
  }
  Result<WeixinLogin> StartLogin(const ContextPtr&, const agent::model::Channel&) override { return WeixinLogin{}; }
  Result<WeixinLogin> PollLogin(const ContextPtr&, const agent::model::Channel&, std::string_view,
                                std::string_view) override {
    return WeixinLogin{};
  }
};

// Unlike the other types, an empty object is a valid config here, so Connect is refused only for
// want of a bot.
TEST(ChannelAdapters, WeixinNeedsNoConfigAndReachesItsBot) {
  BotSlots bots;
  auto registry = NewRegistry(bots);
  const Adapter& weixin = *registry->Find("weixin");
  EXPECT_EQ(weixin.Label(), "微信");
  EXPECT_TRUE(weixin.ValidateConfig(Json::object()));
  agent::model::Channel channel;
  channel.id = 5;
  channel.config_json = "{}";
  EXPECT_EQ(weixin.ConnectionStatus(Context::Background(), channel), std::optional<bool>(false));
  EXPECT_EQ(weixin.Disconnect(Context::Background(), channel), "微信消息通道已断开");
  auto missing = weixin.Connect(Context::Background(), channel);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kWeixinNotEnabled);

  auto bot = std::make_shared<RecordingWeixinBot>();
  bots.SetWeixin(bot);
  EXPECT_EQ(weixin.Connect(Context::Background(), channel).value(), "微信消息通道已启动");
  EXPECT_TRUE(weixin.SendText(Context::Background(), channel, "u1", "hi"));
  // The two bars side by side show that the adapter's SendText hands the bot an empty context
  // token.
  EXPECT_EQ(bot->calls, (std::vector<std::string>{"connect {}", "send u1||hi"}));
  EXPECT_EQ(weixin.ConnectionStatus(Context::Background(), channel), std::optional<bool>(true));
}

// Entries are trimmed, empty ones dropped, numbers turned into text and repeats removed, keeping
// the order of first appearance: " a " and "a" leave one "a" in first place.
TEST(ChannelAllowedSenders, NormalList) {
  EXPECT_EQ(NormalAllowedSenders(Json::array({" a ", "b", "a", "", 42, "*"})).value(),
            Json::array({"a", "b", "42", "*"}));
  Json many = Json::array();
  for (int i = 0; i < 200; ++i) many.push_back("id" + std::to_string(i));
  EXPECT_TRUE(NormalAllowedSenders(many));
  // The array now has 201 entries but 200 distinct ids, which still fits. The next push makes 201
  // distinct ids and goes over the limit.
  many.push_back("id0");
  EXPECT_TRUE(NormalAllowedSenders(many)) << "a repeat does not count";
  many.push_back("one-more");
  std::string long_id(128, 'x');
  // Each of these characters takes 3 bytes in UTF-8, so this id is 384 bytes long and would fail a
  // limit counted in bytes.
  std::string long_cjk;
  for (int i = 0; i < 128; ++i) long_cjk += "号";
  EXPECT_TRUE(NormalAllowedSenders(Json::array({long_id, long_cjk}))) << "128 characters, not bytes";
  // In order: 201 distinct ids, an id of 129 characters, a bare string, null, and an array holding
  // an object. All get the same message.
  for (const Json& bad : {many, Json::array({long_id + "x"}), Json("a"), Json(), Json::array({Json::object()})}) {
    auto r = NormalAllowedSenders(bad);
    ASSERT_FALSE(r) << json::Dump(bad).substr(0, 60);
    EXPECT_EQ(r.error().message, "发送者列表无效");
    EXPECT_EQ(r.error().HTTPStatus(), 400);
  }
}

}  // namespace
}  // namespace orv::test
