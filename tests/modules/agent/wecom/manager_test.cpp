// The bot's connection against the fake service: subscription and the first outcome, the
// request/reply matching, the heartbeat and the reconnect waits.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "wecom_fixture.h"

namespace orv::test {
namespace {

namespace wecom = agent::wecom;

TEST_F(WecomTest, ConnectSubscribesWithTheBotsIdAndSecret) {
  auto channel = AddChannel(Credentials());
  auto status = manager_->Connect(Context::Background(), channel);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, "企业微信 WebSocket 连接已启动");
  EXPECT_TRUE(manager_->IsRunning(channel.id));
  EXPECT_EQ(platform_.UserAgent(), "orvane-ai/1.0");

  auto subscribe = platform_.FramesOf("aibot_subscribe");
  ASSERT_EQ(subscribe.size(), 1u);
  // Equality covers the whole body, so a field beside bot_id and secret would fail the test too.
  EXPECT_EQ(subscribe[0]["body"], json::SortedKeys(Json{{"bot_id", "bot-1"}, {"secret", "secret-1"}}));
  // regex_match has to consume the entire id: the command name, an underscore and exactly 32
  // lowercase hex digits.
  EXPECT_TRUE(std::regex_match(subscribe[0]["headers"]["req_id"].get<std::string>(),
                               std::regex("aibot_subscribe_[0-9a-f]{32}")));

  EXPECT_EQ(manager_->Disconnect(Context::Background(), channel.id), "企业微信 WebSocket 已断开");
  EXPECT_FALSE(manager_->IsRunning(channel.id));
  EXPECT_FALSE(manager_->Registered(channel.id));
  // The fake notices the closed socket on its own side, possibly after Disconnect has returned, so
  // this is polled and not checked once.
  EXPECT_TRUE(platform_.WaitUntil([&] { return !platform_.Live(); }));
  // No client at all: the same answer, and nothing runs.
  EXPECT_EQ(manager_->Disconnect(Context::Background(), 999), "企业微信 WebSocket 已断开");
  EXPECT_FALSE(manager_->IsRunning(999));
}

// Each case has one usable address, the fake's. First the channel holds it while the setting
// points at a dead port; then the setting holds it while the channel's value is three blanks.
// Reversing the precedence, or taking the blanks as an address, would make Connect miss the fake.
TEST_F(WecomTest, AChannelsAddressWinsOverTheSettingAndABlankOneFallsBack) {
  struct Case {
    std::string setting;
    Json ws_url;
  };
  // Nothing listens on port 9 of this machine.
  for (const auto& c : {Case{"ws://127.0.0.1:9/ws", platform_.WsURL()}, Case{platform_.WsURL(), "   "}}) {
    SCOPED_TRACE(c.setting);
    mc_.settings.Sys.Extra["wecom_bot_ws_url"] = c.setting;
    auto channel = AddChannel(Credentials({{"ws_url", c.ws_url}}));
    auto status = manager_->Connect(Context::Background(), channel);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, "企业微信 WebSocket 连接已启动");
    manager_->Disconnect(Context::Background(), channel.id);
  }
}

// Names under .invalid are reserved never to resolve, so the exact message shows that the scheme
// check answers before any lookup could fail. The message repeats the offending address.
TEST_F(WecomTest, ASecretNeverTravelsInTheClearToAnotherMachine) {
  auto channel = AddChannel(Credentials({{"ws_url", "ws://example.invalid/ws"}}));
  auto status = manager_->Connect(Context::Background(), channel);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "企业微信 WebSocket 地址必须使用 wss: ws://example.invalid/ws");
  EXPECT_EQ(platform_.Sockets(), 0);
}

// A refusal that arrives while Connect still waits becomes its error, built as "text (code)", with
// a stock phrase where the service sent no text. Code -1 shows that negative codes count as
// refusals as well. The manager then forgets the client, unlike one whose subscription is merely
// unanswered.
TEST_F(WecomTest, ARefusedSubscriptionIsConnectsAnswerAndLeavesNoClient) {
  struct Case {
    int code;
    std::string text;
    std::string expected;
  };
  for (const auto& c : {Case{40058, "invalid secret", "企业微信鉴权失败: invalid secret (40058)"},
                        Case{-1, "", "企业微信鉴权失败: 未知错误 (-1)"}}) {
    platform_.RefuseSubscription(c.code, c.text);
    auto channel = AddChannel(Credentials());
    auto status = manager_->Connect(Context::Background(), channel);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.expected);
    EXPECT_FALSE(manager_->Registered(channel.id));
    EXPECT_FALSE(manager_->IsRunning(channel.id));
  }
}

// connect_wait bounds only how long Connect blocks, not the attempt itself. With the
// acknowledgement held back, Connect gives up waiting after 200 ms and still returns success, with
// the "connecting" text.
TEST_F(WecomTest, AnUnansweredSubscriptionAnswersConnectingAndTheClientGoesOn) {
  SetOptions([](wecom::Options& o) { o.connect_wait = 200ms; });
  platform_.Hold("aibot_subscribe");
  auto channel = AddChannel(Credentials());
  auto status = manager_->Connect(Context::Background(), channel);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, "企业微信 WebSocket 正在连接");
  // Registered and IsRunning differ here: the manager already keeps the client, but it does not
  // count as running until its subscription is acknowledged.
  EXPECT_TRUE(manager_->Registered(channel.id));
  EXPECT_FALSE(manager_->IsRunning(channel.id));
  // A send in this state fails at once with the "not connected" error; it is not queued until the
  // subscription completes.
  auto refused = manager_->SendText(Context::Background(), channel, "chat-1", "hi");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "企业微信渠道未连接，请先检查渠道配置并重新连接");

  // The late acknowledgement still completes the subscription, although Connect has long returned.
  platform_.Release("aibot_subscribe");
  EXPECT_TRUE(platform_.WaitUntil([&] { return manager_->IsRunning(channel.id); }));
}

// An absent secret and a bot id of one blank are treated alike: Connect fails before opening a
// socket and registers nothing.
TEST_F(WecomTest, MissingCredentialsStartNothing) {
  for (const Json& config : {Json{{"bot_id", "bot-1"}}, Json{{"bot_id", " "}, {"secret", "s"}}}) {
    auto channel = AddChannel(config);
    auto status = manager_->Connect(Context::Background(), channel);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "请填写企业微信智能机器人的 Bot ID 和 Secret");
    EXPECT_FALSE(manager_->Registered(channel.id));
  }
  EXPECT_EQ(platform_.Sockets(), 0);
}

// The cases share one client and run in order, and some depend on what the one before left behind:
// the request that times out is the one whose held reply is released for the next case. Reordering
// the table changes what it tests.
TEST_F(WecomTest, ACallGetsItsOwnReplyOrItsFailure) {
  SetOptions([](wecom::Options& o) { o.reply_timeout = 300ms; });
  auto client = Connected();
  ASSERT_TRUE(client);
  const Json body = {{"chatid", "chat-1"}};
  struct Case {
    std::string name;
    std::function<void()> before;  // with the fake, before the call
    std::function<void()> during;  // once the request reached the fake
    std::string expected;          // "" for success
  };
  const std::vector<Case> cases = {
      {"reply", [] {}, [] {}, ""},
      {"error code", [&] { platform_.FailNext("aibot_send_msg", 1, 93006, "invalid chatid"); }, [] {},
       "企业微信接口调用失败: invalid chatid (93006)"},
      {"error code without text", [&] { platform_.FailNext("aibot_send_msg", 1, 5, ""); }, [] {},
       "企业微信接口调用失败: 未知错误 (5)"},
      {"time-out", [&] { platform_.Hold("aibot_send_msg"); }, [] {}, "企业微信接口响应超时"},
      // The reply held back above comes late: it is dropped and the next call gets its own.
      {"late reply dropped", [&] { platform_.Release("aibot_send_msg"); }, [] {}, ""},
      {"socket dropped", [&] { platform_.Hold("aibot_send_msg"); }, [&] { platform_.Drop(); }, "企业微信连接已断开"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform_.WaitUntil([&] { return manager_->IsRunning(channel_.id); }));
    c.before();
    // The fake's record grows over all cases, so the count is taken before the call; one more than
    // that is this call's own frame.
    const size_t sent = platform_.FramesOf("aibot_send_msg").size();
    // Call blocks until its outcome, while "during" must act as it waits, hence a second thread.
    // Without std::launch::async the call could be deferred to get(), and the wait below would
    // never see a frame.
    auto call = std::async(std::launch::async, [&] { return client->Call(Context::Background(), "aibot_send_msg", &body); });
    ASSERT_TRUE(platform_.WaitUntil([&] { return platform_.FramesOf("aibot_send_msg").size() == sent + 1; }));
    c.during();
    auto reply = call.get();
    if (c.expected.empty()) {
      ASSERT_TRUE(reply) << reply.error().message;
      // Matching against the newest frame is what proves the late-reply case: a reply to the
      // timed-out request would carry the older id.
      EXPECT_EQ((*reply)["headers"]["req_id"], platform_.FramesOf("aibot_send_msg").back()["headers"]["req_id"]);
      EXPECT_TRUE(std::regex_match((*reply)["headers"]["req_id"].get<std::string>(),
                                   std::regex("aibot_send_msg_[0-9a-f]{32}")));
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message, c.expected);
    }
  }
}

// Replies are matched by request id, so two waiting calls cannot share one. The frame counts
// include heartbeat pings, so the heartbeat interval has to stay longer than this test.
TEST_F(WecomTest, ASecondCallUnderAWaitingIdIsRefusedWithoutAWrite) {
  auto client = Connected();
  platform_.Hold("ping");
  auto first = std::async(std::launch::async, [&] { return client->Call(Context::Background(), "ping", nullptr, "ping_same"); });
  // Once the fake has the first frame, that call is surely waiting under its id. Starting the
  // second sooner would let either of them be the refused one.
  ASSERT_TRUE(platform_.WaitUntil([&] { return platform_.FramesOf("ping").size() == 1; }));
  auto second = client->Call(Context::Background(), "ping", nullptr, "ping_same");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "企业微信请求正在处理中: ping_same");
  platform_.Release("ping");
  ASSERT_TRUE(first.get());
  auto frames = platform_.FramesOf("ping");
  // One frame in total: the refused call wrote nothing, and it did not disturb the first, which
  // got its reply.
  ASSERT_EQ(frames.size(), 1u);
  // A null body leaves the key out of the frame altogether instead of sending null.
  EXPECT_FALSE(frames[0].contains("body"));
}

TEST_F(WecomTest, RepliesToNobodyAndEventCallbacksChangeNothing) {
  auto client = Connected();
  ASSERT_TRUE(platform_.Push({{"headers", {{"req_id", "nobody_1"}}}, {"errcode", 0}, {"errmsg", "ok"}}));
  ASSERT_TRUE(platform_.Push({{"cmd", "aibot_event_callback"},
                              {"headers", {{"req_id", "event_1"}}},
                              {"body", {{"event", {{"eventtype", "enter_chat"}}}}}}));
  // This reply comes over the same socket after both pushes, so its success shows that the client
  // read past them and can still match replies.
  auto sent = manager_->SendText(Context::Background(), channel_, "chat-1", "after");
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ((*sent)["success"], true);
  EXPECT_EQ((*sent)["errcode"], 0);
  EXPECT_EQ((*sent)["errmsg"], "ok");
  EXPECT_TRUE((*sent)["body"].contains("msgid"));
  // Still the first socket: neither frame was taken as a reason to reconnect.
  EXPECT_EQ(platform_.Sockets(), 1);
  EXPECT_TRUE(runtime_->Calls().empty());
  EXPECT_TRUE(platform_.FramesOf("aibot_respond_msg").empty());
}

TEST_F(WecomTest, EachWayASocketEndsLeadsToANewSubscription) {
  SetOptions([](wecom::Options& o) {
    o.heartbeat_interval = 50ms;
    o.ping_timeout = 100ms;
  });
  struct Case {
    std::string name;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"unanswered ping", [&] { platform_.Hold("ping"); }},
      {"failed ping", [&] { platform_.FailNext("ping", 1); }},
      {"invalid frame", [&] { platform_.PushText("not json"); }},
      {"dropped by the service", [&] { platform_.Drop(); }},
  };
  auto client = Connected();
  // Seeing a ping first matters because two of the cases work only through the heartbeat: they
  // hold or fail the next ping.
  ASSERT_TRUE(platform_.WaitUntil([&] { return !platform_.FramesOf("ping").empty(); })) << "pings go out";
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    cases[i].end();
    // Connected made the first subscription, so case i expects i + 2 in all: 2 after the
    // unanswered ping, 5 after the last drop. The exact count also catches a case that reconnects
    // twice.
    ASSERT_TRUE(platform_.WaitUntil([&] { return platform_.FramesOf("aibot_subscribe").size() == i + 2; }));
    // Undoes the hold of the first case. Otherwise the new connection's pings would go unanswered
    // too, and its time-outs would add subscriptions that upset the next count.
    platform_.Release("ping");
    ASSERT_TRUE(platform_.WaitUntil([&] { return manager_->IsRunning(channel_.id); }));
  }
  EXPECT_EQ(manager_->Registered(channel_.id), client) << "the same client reconnects";
}

TEST_F(WecomTest, ReconnectWaitsFollowTheListAndTheCounterIsNeverReset) {
  SetOptions([](wecom::Options& o) { o.retry_waits = {1ms, 2ms, 5ms, 10ms, 30ms, 60ms}; });
  Connected();
  // From now on every attempt fails; the first ended connection had been acknowledged.
  platform_.RefuseSubscription(40058, "invalid secret");
  platform_.Drop();
  ASSERT_TRUE(platform_.WaitUntil([&] { return Waits().size() >= 8; }));
  std::vector<std::chrono::milliseconds> waits;
  for (auto& [what, wait] : Waits())
    if (what == "reconnect") waits.push_back(wait);
  // The client goes on retrying while the list is read, so more than eight waits may be there;
  // only the first eight are compared.
  waits.resize(8);
  // The nth retry takes the nth entry, and past the end the last one repeats: the list has six
  // entries, so the seventh and eighth waits are 60ms again.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1ms, 2ms, 5ms, 10ms, 30ms, 60ms, 60ms, 60ms}));
  // Here a refusal does not remove the client, because it answers a later attempt and not the
  // first one that Connect waits for.
  EXPECT_TRUE(manager_->Registered(channel_.id)) << "a client whose later attempts fail stays";
  EXPECT_FALSE(manager_->IsRunning(channel_.id));
}

TEST_F(WecomTest, ConnectReplacesTheEarlierClientOfTheRecord) {
  // Holding this pointer keeps the replaced client alive, so it can still be asked below and its
  // address cannot be reused by the second one.
  auto first = Connected();
  auto status = manager_->Connect(Context::Background(), channel_);
  ASSERT_TRUE(status);
  auto second = manager_->Registered(channel_.id);
  EXPECT_NE(first, second);
  EXPECT_FALSE(first->Connected());
  EXPECT_EQ(platform_.FramesOf("aibot_subscribe").size(), 2u);
}

TEST_F(WecomTest, StartEnabledConnectsOnlyEnabledWecomChannels) {
  auto on = AddChannel(Credentials());
  auto off = AddChannel(Credentials());
  // The flag is switched off in the stored row, since StartEnabled gets no channel passed in and
  // has to find the enabled ones itself.
  ASSERT_TRUE(db::UpdateById(DB(), agent::model::ChannelModel(), off.id, {{"is_enabled", db::V(false)}}));
  manager_->StartEnabled(Context::Background());
  // Asserted without polling: by the time StartEnabled returns, the enabled channel's subscription
  // has been acknowledged.
  EXPECT_TRUE(manager_->IsRunning(on.id));
  EXPECT_FALSE(manager_->Registered(off.id));
}

TEST(WecomValues, RequestIdsAndLooseValues) {
  EXPECT_TRUE(std::regex_match(wecom::RequestID("ping"), std::regex("ping_[0-9a-f]{32}")));
  EXPECT_NE(wecom::RequestID("ping"), wecom::RequestID("ping"));
  // Each entry is a form that a hand-filled config may take. Text is trimmed and numbers become
  // text. UintValue takes digits from a number or a string, but "4x" gives 0 and not 4, and -3
  // gives 0 instead of wrapping to a huge value.
  const Json config = {{"a", " x "}, {"n", 12345}, {"s", "42"}, {"bad", "4x"}, {"neg", -3}};
  EXPECT_EQ(wecom::StringValue(config, "a"), "x");
  EXPECT_EQ(wecom::StringValue(config, "n"), "12345");
  EXPECT_EQ(wecom::StringValue(config, "missing"), "");
  EXPECT_EQ(wecom::UintValue(config, "n"), 12345u);
  EXPECT_EQ(wecom::UintValue(config, "s"), 42u);
  EXPECT_EQ(wecom::UintValue(config, "bad"), 0u);
  EXPECT_EQ(wecom::UintValue(config, "neg"), 0u);
  // Blank strings count as empty, and the chosen one comes back trimmed.
  EXPECT_EQ(wecom::FirstNonEmpty({" ", "", " b ", "c"}), "b");
  EXPECT_EQ(wecom::FirstNonEmpty({" "}), "");
}

}  // namespace
}  // namespace orv::test
