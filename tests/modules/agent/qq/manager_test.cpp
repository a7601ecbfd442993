/*
 * Runs the channel manager against a fake QQ platform that records each HTTP call and gateway
 * frame it receives. A test adds a channel row, connects or sends through the manager or a client
 * taken from it, then compares those records, the returned text and the stored config. Gateway
 * state lives both in the running connection and on the row, so the tests read both. Frames pushed
 * by the platform are handled in the background, so their effects are polled with WaitUntil
 * instead of being read at once.
 */
#include <gtest/gtest.h>

#include "modules/agent/qq/manager.h"
#include "qq_fixture.h"

namespace orv::test {
namespace {

using agent::qq::Manager;

TEST_F(QQTest, ConnectIdentifiesAndKeepsTheGatewaySessionOnTheRow) {
  auto channel = AddChannel(Credentials());
  auto status = manager_->Connect(Context::Background(), channel);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, "QQ WebSocket 连接已启动");
  EXPECT_TRUE(manager_->IsRunning(channel.id));

  // The connected answer means the handshake is over, so the token call, the gateway call and the
  // identify frame can be read here without waiting.
  auto token = platform_.CallsTo("/app/getAppAccessToken");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].body, (Json{{"appId", "app-1"}, {"clientSecret", "secret-1"}}));
  auto gateway = platform_.CallsTo("/gateway");
  ASSERT_EQ(gateway.size(), 1u);
  EXPECT_EQ(gateway[0].authorization, "QQBot token-1");
  EXPECT_EQ(gateway[0].user_agent, "orvane-ai/1.0");

  auto identify = platform_.FramesWithOp(2);
  ASSERT_EQ(identify.size(), 1u);
  EXPECT_EQ(identify[0]["d"],
            json::SortedKeys(Json{{"token", "QQBot token-1"}, {"intents", 100663296}, {"shard", Json::array({0, 1})}}));
  Json stored = StoredConfig(channel.id);
  EXPECT_EQ(stored["gateway_session_id"], "gateway-session-1");
  // The handshake has used sequence 1, so the next pushed event will carry 2.
  EXPECT_EQ(stored["gateway_last_seq"], 1);

  // An edit of the row while connected (a route's) survives the next sequenced frame.
  ASSERT_TRUE(db::UpdateJSONColumn(DB(), "agent_channels", "config_json", channel.id, [](Json& c) -> Result<> {
    // Only the row changes here, not the channel value given to Connect. Storing a sequence by
    // writing back a config remembered from that moment would bring the old value back.
    c["require_mention"] = false;
    return Ok();
  }));
  // Sent only to move the sequence from 1 to 2, which forces another write to the row.
  ASSERT_TRUE(platform_.Push("SOME_OTHER_EVENT", Json::object()));
  ASSERT_TRUE(platform_.WaitUntil([&] { return StoredConfig(channel.id)["gateway_last_seq"] == 2; }));
  EXPECT_EQ(StoredConfig(channel.id)["require_mention"], false);

  // Heartbeats carry the last sequence number.
  ASSERT_TRUE(platform_.WaitUntil([&] { return !platform_.FramesWithOp(1).empty(); }));
  EXPECT_EQ(platform_.FramesWithOp(1).back()["d"], 2);

  EXPECT_EQ(manager_->Disconnect(Context::Background(), channel.id), "QQ WebSocket 已断开");
  EXPECT_FALSE(manager_->IsRunning(channel.id));
}

TEST_F(QQTest, ReconnectRequestResumesWithTheKeptSessionAndSequence) {
  auto channel = AddChannel(Credentials());
  ASSERT_TRUE(manager_->Connect(Context::Background(), channel));
  ASSERT_TRUE(platform_.Push("SOME_OTHER_EVENT", Json::object()));  // seq 2
  // Wait until the connection itself has taken in sequence 2; a reconnect asked for earlier could
  // resume with 1.
  ASSERT_TRUE(platform_.WaitUntil([&] { return manager_->Registered(channel.id)->GatewayState().second == 2; }));

  platform_.SendOp(7);  // the client may drop the socket before the write returns
  ASSERT_TRUE(platform_.WaitUntil([&] { return !platform_.FramesWithOp(6).empty(); }));
  auto resume = platform_.FramesWithOp(6);
  EXPECT_EQ(resume[0]["d"],
            json::SortedKeys(Json{{"token", "QQBot token-1"}, {"session_id", "gateway-session-1"}, {"seq", 2}}));
  EXPECT_EQ(platform_.FramesWithOp(2).size(), 1u);  // no second identify
  // One socket from Connect and one from the resume.
  EXPECT_EQ(platform_.Sockets(), 2);
}

// Op 9 must drop the kept session before the next handshake. If it survived, the client would send
// a resume (op 6) instead of the second identify.
TEST_F(QQTest, InvalidSessionClearsTheStateAndIdentifiesAfresh) {
  auto channel = AddChannel(Credentials());
  ASSERT_TRUE(manager_->Connect(Context::Background(), channel));
  platform_.SendOp(9);
  ASSERT_TRUE(platform_.WaitUntil([&] { return platform_.FramesWithOp(2).size() == 2; }));
  EXPECT_TRUE(platform_.FramesWithOp(6).empty());
  // The fresh READY stored its session again; in between the row held the cleared state.
  ASSERT_TRUE(platform_.WaitUntil([&] { return StoredConfig(channel.id)["gateway_session_id"] == "gateway-session-1"; }));
}

// A session id alone is not enough to resume: with sequence 0 the first frame is an identify (op
// 2), with 5 it is a resume (op 6) carrying 5. The sequence is stored as a string here and must
// still go out as a number.
TEST_F(QQTest, StoredSessionResumesOnlyWithASequence) {
  struct Case {
    int64_t seq;
    int expected_op;
  };
  for (auto [seq, op] : {Case{0, 2}, Case{5, 6}}) {
    SCOPED_TRACE(seq);
    auto channel = AddChannel(Credentials({{"gateway_session_id", "kept"}, {"gateway_last_seq", std::to_string(seq)}}));
    // Both cases share one platform and its frame list, so the first frame of this connection is
    // the one at the old size.
    const size_t before = platform_.Frames().size();
    ASSERT_TRUE(manager_->Connect(Context::Background(), channel));
    auto frames = platform_.Frames();
    ASSERT_GT(frames.size(), before);
    EXPECT_EQ(frames[before]["op"], op);
    if (op == 6) {
      EXPECT_EQ(frames[before]["d"]["seq"], seq);
    }
    // Ends this connection before the next case takes its frame count, so that its frames do not
    // mix with the new ones.
    manager_->Disconnect(Context::Background(), channel.id);
  }
}

// Running out of connect_wait is not an error: Connect returns success with the connecting text,
// and the channel stays registered and running. The wait is cut to 300 ms to keep the test short.
TEST_F(QQTest, ConnectWithoutReadyAnswersConnectingAndGoesOn) {
  platform_.StaySilent(true);
  auto options = manager_->options();
  options.connect_wait = std::chrono::milliseconds(300);
  manager_->SetOptions(options);
  auto channel = AddChannel(Credentials());
  auto status = manager_->Connect(Context::Background(), channel);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, "QQ WebSocket 正在连接");
  EXPECT_TRUE(manager_->Registered(channel.id));
  EXPECT_TRUE(manager_->IsRunning(channel.id));
}

// Unlike a slow handshake, a failure during the first attempt is returned as Connect's error and
// leaves no registered connection behind.
TEST_F(QQTest, AFailedFirstConnectionIsConnectsAnswer) {
  platform_.FailPath("/gateway", 503, "down");
  auto channel = AddChannel(Credentials());
  auto status = manager_->Connect(Context::Background(), channel);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "QQ API /gateway 失败: HTTP 503 down");
  EXPECT_FALSE(manager_->Registered(channel.id));
}

TEST_F(QQTest, MissingCredentialsStartNothing) {
  auto channel = AddChannel({{"app_id", "app-1"}});
  auto status = manager_->Connect(Context::Background(), channel);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "请填写 QQ 机器人的 AppID 和 AppSecret");
  auto sent = manager_->SendText(Context::Background(), channel, "c2c", "user-1", "", "hi");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "QQ 渠道配置不完整");
  // Covers both calls above: the credentials are checked before even a token is requested.
  EXPECT_TRUE(platform_.Calls().empty());
}

TEST_F(QQTest, TokenIsReusedUntilFiveMinutesBeforeItsExpiry) {
  struct Case {
    Json expires_in;
    size_t token_calls;  // for two sends
  };
  // A token counts as expired 300 seconds early: 7200 leaves 6900 seconds of use, while 299 is
  // already past the limit, so the second send fetches again. Number and string forms are both
  // read. A null or "0" lifetime still gives one call, so neither is taken as immediate expiry.
  for (const auto& c : {Case{"7200", 1}, Case{7200, 1}, Case{Json(), 1}, Case{"0", 1}, Case{"299", 2}}) {
    SCOPED_TRACE(json::Dump(c.expires_in));
    platform_.SetExpiresIn(c.expires_in);
    auto channel = AddChannel(Credentials());
    // Calls add up over the cases, so only the difference counts. The new channel makes each case
    // start without a token.
    const size_t before = platform_.CallsTo("/app/getAppAccessToken").size();
    auto client = manager_->ClientFor(channel);
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->SendTextMessage(Context::Background(), "c2c", "user-1", "", "one"));
    ASSERT_TRUE((*client)->SendTextMessage(Context::Background(), "c2c", "user-1", "", "two"));
    EXPECT_EQ(platform_.CallsTo("/app/getAppAccessToken").size() - before, c.token_calls);
  }
}

TEST_F(QQTest, TextMessagesOfEachScopeAndMarkdown) {
  auto plain = AddChannel(Credentials());
  auto sent = manager_->SendText(Context::Background(), plain, "c2c", "user-1", "", "hello");
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_TRUE(sent->contains("id"));
  ASSERT_TRUE(manager_->SendText(Context::Background(), plain, "group", "group-1", "m-9", "hi all"));

  // The flag is a string in capitals and must still switch markdown on.
  auto markdown = AddChannel(Credentials({{"markdown_support", "TRUE"}}));
  ASSERT_TRUE(manager_->SendText(Context::Background(), markdown, "c2c", "user-2", "", "**bold**"));

  auto user = platform_.CallsTo("/v2/users/user-1/messages");
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].body["content"], "hello");
  EXPECT_EQ(user[0].body["msg_type"], 0);
  // An empty reply id leaves the field out instead of sending an empty one.
  EXPECT_FALSE(user[0].body.contains("msg_id"));
  // The value varies, so only its 16-bit range is checked.
  EXPECT_GE(user[0].body["msg_seq"].get<int>(), 0);
  EXPECT_LE(user[0].body["msg_seq"].get<int>(), 65535);

  auto group = platform_.CallsTo("/v2/groups/group-1/messages");
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0].body["msg_id"], "m-9");

  auto md = platform_.CallsTo("/v2/users/user-2/messages");
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].body["markdown"], (Json{{"content", "**bold**"}}));
  EXPECT_EQ(md[0].body["msg_type"], 2);
  EXPECT_FALSE(md[0].body.contains("content"));
}

// Bodies in errors are cut to 180 characters for the token call and 220 for other calls, then
// marked with dots: 200 x's become 180, 300 y's become 220.
TEST_F(QQTest, PlatformErrorsCarryTheStatusAndACutBody) {
  auto channel = AddChannel(Credentials());
  platform_.FailPath("/app/getAppAccessToken", 401, std::string(200, 'x'));
  auto sent = manager_->SendText(Context::Background(), channel, "c2c", "user-1", "", "hi");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "QQ 鉴权失败: HTTP 401 " + std::string(180, 'x') + "...");

  // The token call has to work again, or the send would never reach the message path.
  platform_.ClearFailures();
  platform_.FailPath("/messages", 400, std::string(300, 'y'));
  sent = manager_->SendText(Context::Background(), channel, "c2c", "user-1", "", "hi");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "QQ API /v2/users/user-1/messages 失败: HTTP 400 " + std::string(220, 'y') + "...");

  platform_.ClearFailures();
  platform_.FailPath("/app/getAppAccessToken", 200, R"({"access_token":"  ","expires_in":10})");
  // The first channel obtained a token in the second send and would skip the token call; a new one
  // has to make it and meet the blank token, which is refused despite status 200.
  auto fresh = AddChannel(Credentials());
  sent = manager_->SendText(Context::Background(), fresh, "c2c", "user-1", "", "hi");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, R"(QQ 鉴权响应异常: {"access_token":"  ","expires_in":10})");
}

TEST_F(QQTest, TheTokenNeverGoesToAPlainRemoteAddress) {
  mc_.settings.Sys.Extra["qq_token_base_url"] = "http://example.invalid";
  auto channel = AddChannel(Credentials());
  auto sent = manager_->SendText(Context::Background(), channel, "c2c", "user-1", "", "hi");
  ASSERT_FALSE(sent);
  // Without a token the send must also stop short of the message call.
  EXPECT_TRUE(platform_.Calls().empty());
}

}  // namespace
}  // namespace orv::test
