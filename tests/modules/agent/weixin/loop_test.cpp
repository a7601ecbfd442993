// A connected Weixin channel against the fake: the long poll and its cursor, the waits after
// failures, the end of a login, and received messages as turns answered through the sink.
#include <gtest/gtest.h>

#include <atomic>

#include "modules/agent/kit/registry.h"
#include "modules/agent/model/session.h"
#include "weixin_fixture.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;
using Canned = fakes::WeixinPlatform::Canned;

// Runs one tool (started and finished events, without an id on the finish), then answers.
class ToolThenAnswer final : public agent::contract::Runtime {
 public:
  // Atomic because tests poll it while a turn may be running on another thread.
  std::atomic<int> runs{0};
  // Guards payloads, which a turn writes and a test reads; hold it for both.
  std::mutex mu;
  std::vector<Json> payloads;

  std::string Name() const override { return "zede"; }
  Result<> Run(const ContextPtr&, const agent::contract::RunInput& input, const agent::contract::EmitFunc& emit) override {
    {
      // The payload is stored before the count goes up, so a test that has seen runs reach 1 can
      // read payloads[0]. Swapping the two steps would make that a race.
      std::lock_guard lock(mu);
      payloads.push_back(input.payload);
    }
    ++runs;
    // This text must not reach the user: the tests expect a single text message, made from the
    // completed message below.
    emit(Json{{"type", "message_delta"}, {"delta", "thinking aloud"}});
    emit(Json{{"type", "tool_call_started"}, {"tool_name", "read_file"}, {"tool_call_id", "call-1"}});
    emit(Json{{"type", "tool_call_finished"}, {"tool_name", "read_file"}});
    emit(Json{{"type", "message_completed"}, {"content", Json::array({{{"type", "text"}, {"text", "Hello world"}}})}});
    emit(Json{{"type", "done"}});
    return Ok();
  }
  void Replay(const ContextPtr&, const std::string&, const agent::contract::EmitFunc&) override {}
  Json GenerationStatus(const std::string&) override { return Json{{"status", "idle"}}; }
  Json PendingApproval(const std::string&) override { return Json{{"pending", false}}; }
  Result<> ApproveTool(const std::string&, const Json&) override { return Ok(); }
  bool Interrupt(const std::string&) override { return false; }
};

class WeixinLoopTest : public WeixinTest {
 protected:
  void SetUp() override {
    WeixinTest::SetUp();
    // A fatal failure in the base SetUp leaves only that function, so without this check the lines
    // below would use members that may not be set.
    if (HasFatalFailure()) return;
    runtime_ = std::make_shared<ToolThenAnswer>();
    // The factory hands out the same object each time, so the test can look at runs and payloads
    // through runtime_.
    mc_.Service<agent::kit::RuntimeRegistry>().SetBuiltinFactory([r = runtime_] { return r; });
    platform_.SetPollHold(50ms);
  }
  // Links a channel with the extra config keys and starts its loop. The returned object is the row
  // as it was at linking; later changes have to be read with StoredConfig. Anything the first poll
  // should meet must be queued before this call.
  agent::model::Channel Connected(Json extra = Json::object()) {
    auto channel = Linked(std::move(extra));
    auto status = manager_->Connect(Context::Background(), channel);
    EXPECT_TRUE(status && *status == "微信消息通道已启动");
    return channel;
  }
  static Json TextMessage(const std::string& from, const std::string& text, const std::string& token = "ctx-1") {
    // The id is above 2^53, so it would lose digits if it were ever passed through a double.
    return {{"message_id", 7234567890123456789ull}, {"from_user_id", from}, {"to_user_id", "bot@im.bot"},
            {"message_type", 1}, {"context_token", token},
            {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", text}}}}})}};
  }
  size_t Polls() { return platform_.CallsTo("/ilink/bot/getupdates").size(); }
  std::vector<fakes::WeixinPlatform::Call> Sent() { return platform_.CallsTo("/ilink/bot/sendmessage"); }

  std::shared_ptr<ToolThenAnswer> runtime_;
};

TEST_F(WeixinLoopTest, TheCursorMovesOnlyWhenTheServiceGivesANewOne) {
  auto channel = Connected({{"get_updates_buf", "cursor-0"}});
  ASSERT_TRUE(platform_.WaitUntil([&] { return Polls() >= 2; }));
  // The start notice is sent once per connection, not once per poll: at least two polls have
  // happened by now.
  EXPECT_EQ(platform_.CallsTo("/ilink/bot/msg/notifystart").size(), 1u);
  auto first = platform_.CallsTo("/ilink/bot/getupdates").front();
  EXPECT_EQ(first.json["get_updates_buf"], "cursor-0");
  EXPECT_EQ(first.json["base_info"]["bot_agent"], "OrvaneAI/1.0");
  EXPECT_EQ(first.Header("Authorization"), std::string("Bearer ") + fakes::WeixinPlatform::kToken);

  // An edit of the row while connected survives the loop's writes.
  ASSERT_TRUE(db::UpdateJSONColumn(DB(), "agent_channels", "config_json", channel.id, [](Json& c) -> Result<> {
    c["cdn_base_url"] = "https://cdn.example";
    return Ok();
  }));
  // An answer with an empty cursor comes first, then the fake moves on to "cursor-1". The loop
  // must keep "cursor-0" in between, which the check of all polls at the end confirms.
  platform_.Queue("/ilink/bot/getupdates", {200, R"({"ret":0,"msgs":[],"get_updates_buf":""})"});
  platform_.SetCursor("cursor-1");
  ASSERT_TRUE(platform_.WaitUntil([&] { return StoredConfig(channel.id)["get_updates_buf"] == "cursor-1"; }));
  // Storing the cursor and using it are separate steps, so the test also waits for a poll that
  // sends the new one.
  ASSERT_TRUE(platform_.WaitUntil([&] {
    auto polls = platform_.CallsTo("/ilink/bot/getupdates");
    return polls.back().json["get_updates_buf"] == "cursor-1";
  }));
  Json stored = StoredConfig(channel.id);
  // The loop must change only its own key in the stored config. Writing back the copy it started
  // with would lose this edit.
  EXPECT_EQ(stored["cdn_base_url"], "https://cdn.example");
  EXPECT_TRUE(secret::IsSealed(stored["bot_token"].get<std::string>())) << "the sealed token stays sealed";
  for (const auto& poll : platform_.CallsTo("/ilink/bot/getupdates")) {
    const std::string sent = poll.json["get_updates_buf"];
    EXPECT_TRUE(sent == "cursor-0" || sent == "cursor-1") << "an empty cursor never replaces the kept one";
  }
}

// The answers are queued before connecting, so the first poll already fails. Traced: three HTTP
// 500s wait 2 s, 2 s and 30 s; the refused and the unreadable answer stay at 30 s; the good answer
// resets the count without a wait; the 502 starts again at 2 s. Seven answers give six waits.
TEST_F(WeixinLoopTest, FailedPollsWaitTwoTwoThenThirtyAndResetAfterASuccess) {
  for (int i = 0; i < 3; ++i) platform_.Queue("/ilink/bot/getupdates", {500, "down"});
  platform_.Queue("/ilink/bot/getupdates", {200, R"({"ret":1,"errcode":2,"errmsg":"busy"})"});
  platform_.Queue("/ilink/bot/getupdates", {200, "not json"});
  // Here "ret" is 0, so the poll counts as a success although "errcode" is 5. Only this resets the
  // count, as the last wait of 2 s shows.
  platform_.Queue("/ilink/bot/getupdates", {200, R"({"ret":0,"errcode":5,"msgs":[]})"});
  platform_.Queue("/ilink/bot/getupdates", {502, "down"});
  auto channel = Connected();
  ASSERT_TRUE(platform_.WaitUntil([&] { return Waits().size() >= 6; }));
  const std::vector<std::chrono::milliseconds> expected = {2s, 2s, 30s, 30s, 30s, 2s};
  const auto waits = Waits();
  // Compares the first six only, since the loop keeps running and more waits could follow.
  EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 6), expected);
  EXPECT_TRUE(manager_->IsRunning(channel.id));
  EXPECT_FALSE(StoredConfig(channel.id).contains("get_updates_buf")) << "no poll gave a cursor yet";
}

TEST_F(WeixinLoopTest, AnEndedLoginStopsTheLoop) {
  // The fake does not accept this token, which stands for a login the service has ended. Trying
  // again cannot help, so the loop stops after one poll and asks for no retry wait.
  auto channel = Linked({{"bot_token", "stale-token"}});
  ASSERT_TRUE(manager_->Connect(Context::Background(), channel));
  ASSERT_TRUE(platform_.WaitUntil([&] { return !manager_->IsRunning(channel.id); }));
  const size_t polls = Polls();
  EXPECT_EQ(polls, 1u);
  // Twice the 50 ms poll hold, enough for another poll to show up if the loop were still alive.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Polls(), polls);
  EXPECT_TRUE(Waits().empty());
  EXPECT_NE(manager_->Registered(channel.id), nullptr) << "the stopped client stays registered";

  // Connecting again makes a new loop; a connect without a base address is refused.
  auto unlinked = Linked({{"base_url", ""}});
  auto refused = manager_->Connect(Context::Background(), unlinked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "请先完成微信扫码绑定");
}

TEST_F(WeixinLoopTest, DisconnectEndsAWaitAtOnceAndSendsTheStopNotice) {
  auto options = manager_->options();
  // Drops the shortened wait of the fixture, so the loop really waits. With an hour's delay after
  // a failure, only a cancellation can end that wait within the test.
  options.wait = nullptr;
  options.poll_retry = std::chrono::hours(1);
  manager_->SetOptions(options);
  // The first poll has to fail, as that is what sends the loop into its wait.
  platform_.Queue("/ilink/bot/getupdates", {500, "down"});
  auto channel = Connected();
  ASSERT_TRUE(platform_.WaitUntil([&] { return Polls() == 1; }));
  std::this_thread::sleep_for(50ms);  // into the wait
  EXPECT_EQ(manager_->Disconnect(Context::Background(), channel.id), "微信消息通道已断开");
  auto client = manager_->Registered(channel.id);
  // Disconnect removes the client from the register, unlike a login that ends by itself, where the
  // stopped client stays.
  EXPECT_EQ(client, nullptr);
  EXPECT_FALSE(manager_->IsRunning(channel.id));
  ASSERT_TRUE(platform_.WaitUntil([&] { return platform_.CallsTo("/ilink/bot/msg/notifystop").size() == 1; }));
  manager_->Stop();  // joins the loop: it must have left its hour-long wait
  EXPECT_EQ(Polls(), 1u);

  // A channel that is not connected sends no stop notice.
  manager_->Resume();
  // An unknown id gets the same text as a real disconnect; the difference is that the count of
  // stop notices stays at one.
  EXPECT_EQ(manager_->Disconnect(Context::Background(), 999), "微信消息通道已断开");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(platform_.CallsTo("/ilink/bot/msg/notifystop").size(), 1u);
}

TEST_F(WeixinLoopTest, ConnectingAgainReplacesTheLoop) {
  auto channel = Connected();
  // Kept so that the old client can be compared with the new one and its context checked after the
  // replacement.
  auto first = manager_->Registered(channel.id);
  ASSERT_TRUE(platform_.WaitUntil([&] { return Polls() >= 1; }));
  ASSERT_TRUE(manager_->Connect(Context::Background(), channel));
  EXPECT_NE(manager_->Registered(channel.id), first);
  // Connecting again cancels the old client, so two loops do not go on polling for the same
  // channel.
  EXPECT_TRUE(first->context()->Done());
  // The replaced connection sends its stop notice and the new one its own start notice, which
  // makes one stop and two starts in all.
  ASSERT_TRUE(platform_.WaitUntil([&] { return platform_.CallsTo("/ilink/bot/msg/notifystop").size() == 1; }));
  ASSERT_TRUE(platform_.WaitUntil([&] { return platform_.CallsTo("/ilink/bot/msg/notifystart").size() == 2; }));
  EXPECT_TRUE(manager_->IsRunning(channel.id));
}

TEST_F(WeixinLoopTest, AMessageBecomesATurnAnsweredWithToolItemsAndTheText) {
  auto channel = Connected();
  platform_.QueueMessage(TextMessage("friend@im.wechat", "  hi  "), "cursor-9");
  ASSERT_TRUE(platform_.WaitUntil([&] {
    for (const auto& s : Sent())
      if (s.json["msg"]["item_list"][0]["type"] == 1) return true;
    return false;
  }));
  // Three messages in all: the tool's start, its result and the text. The streamed delta adds
  // none.
  ASSERT_TRUE(platform_.WaitUntil([&] { return Sent().size() == 3; }));
  auto sent = Sent();
  // Sorted by item type because the messages may arrive in any order. Two of the same type would
  // overwrite each other, and the size check below would then fail.
  std::map<int, Json> by_type;
  for (const auto& s : sent) by_type[s.json["msg"]["item_list"][0]["type"].get<int>()] = s.json["msg"];
  ASSERT_EQ(by_type.size(), 3u);
  const Json& text = by_type[1];
  EXPECT_EQ(text["item_list"][0]["text_item"]["text"], "Hello world");
  EXPECT_EQ(text["to_user_id"], "friend@im.wechat");
  EXPECT_EQ(text["from_user_id"], "");
  EXPECT_EQ(text["context_token"], "ctx-1");
  EXPECT_EQ(text["message_type"], 2);
  EXPECT_EQ(text["message_state"], 2);
  // Only the two tool items carry a run id, and they share it, while each message has a client id
  // of its own.
  EXPECT_FALSE(text.contains("run_id"));
  EXPECT_TRUE(text["client_id"].get<std::string>().starts_with("orvane-"));
  const Json& started = by_type[11];
  const Json& finished = by_type[12];
  EXPECT_EQ(started["item_list"][0]["tool_call_start_item"],
            json::SortedKeys(Json{{"tool_name", "read_file"}, {"tool_call_id", "call-1"}}));
  EXPECT_EQ(finished["item_list"][0]["tool_call_result_item"]["status"], "completed");
  const std::string fresh = finished["item_list"][0]["tool_call_result_item"]["tool_call_id"];
  EXPECT_EQ(fresh.size(), 36u) << "an event without an id gets a fresh one";
  EXPECT_EQ(started["run_id"], finished["run_id"]);
  EXPECT_EQ(started["run_id"].get<std::string>().size(), 36u);
  EXPECT_NE(started["client_id"], finished["client_id"]);

  // The turn's text, the binding and the token kept for the user.
  {
    std::lock_guard lock(runtime_->mu);
    ASSERT_EQ(runtime_->payloads.size(), 1u);
    // The blanks around "hi" were trimmed before the turn began.
    EXPECT_EQ(runtime_->payloads[0]["message"], "hi");
    // The sender is not the account that linked the channel, so the turn runs but is marked as not
    // allowed. TheOwnersOwnAccountIsAllowed shows the other case.
    EXPECT_EQ(runtime_->payloads[0]["_channel_sender"]["allowed"], false);
  }
  auto session = db::Query(DB(), agent::model::SessionModel()).Where("user_id = 1").First();
  ASSERT_TRUE(session);
  Json config = session->Config();
  EXPECT_EQ(config["source"], "weixin");
  EXPECT_EQ(config["peer_id"], "friend@im.wechat");
  EXPECT_EQ(config["weixin_user_id"], "friend@im.wechat");
  EXPECT_EQ(config["weixin_context_token"], "ctx-1");
  EXPECT_EQ(session->name, "微信用户");
  // Waits because the cursor may be stored after the replies have gone out.
  ASSERT_TRUE(platform_.WaitUntil([&] { return StoredConfig(channel.id)["get_updates_buf"] == "cursor-9"; }));
  // Context tokens are kept on the channel's row by sender, so there is one entry for this user.
  EXPECT_EQ(StoredConfig(channel.id)["context_tokens"], Json({{"friend@im.wechat", "ctx-1"}}));
}

TEST_F(WeixinLoopTest, TheOwnersOwnAccountIsAllowed) {
  Connected();
  platform_.QueueMessage(TextMessage("owner@im.wechat", "run it"));
  // Once the count is 1 the payload is already stored, so payloads[0] below exists.
  ASSERT_TRUE(platform_.WaitUntil([&] { return runtime_->runs == 1; }));
  std::lock_guard lock(runtime_->mu);
  EXPECT_EQ(runtime_->payloads[0]["_channel_sender"]["allowed"], true);
  EXPECT_EQ(runtime_->payloads[0]["_channel_sender"]["sender_id"], "owner@im.wechat");
}

TEST_F(WeixinLoopTest, MessagesThatStartNoTurn) {
  auto channel = Connected();
  // The first three messages are ignored: one is of the bot's own type, one has no sender and one
  // holds only blanks. Each has a different token, so a token kept by mistake would show where it
  // came from.
  Json from_bot = TextMessage("friend@im.wechat", "hi", "ctx-a");
  from_bot["message_type"] = 2;
  Json anonymous = TextMessage("", "hi", "ctx-b");
  Json blank = TextMessage("friend@im.wechat", "   ", "ctx-c");
  // A missing context token does not stop a turn, so this is the one message that runs.
  Json no_token = TextMessage("other@im.wechat", "hi", "");
  for (const Json& m : {from_bot, anonymous, blank, no_token}) platform_.QueueMessage(m);
  // One run sends three messages, the text and two tool items, so a fourth would point to a second
  // turn.
  ASSERT_TRUE(platform_.WaitUntil([&] { return runtime_->runs == 1 && Sent().size() == 3; }));
  // Gives a turn started by mistake time to show before the count is checked again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runtime_->runs, 1) << "only the message without a token ran";
  // The ignored messages leave no token behind, not even the blank one, which has a valid sender
  // and "ctx-c".
  EXPECT_FALSE(StoredConfig(channel.id).contains("context_tokens"));
  for (const auto& s : Sent()) {
    // With no token known for the user, the reply carries null rather than an empty string.
    EXPECT_TRUE(s.json["msg"]["context_token"].is_null());
    EXPECT_EQ(s.json["msg"]["to_user_id"], "other@im.wechat");
  }
}

}  // namespace
}  // namespace orv::test
