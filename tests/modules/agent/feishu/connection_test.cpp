// The long connection against the fake platform: the frame codec, pings and pongs, fragments
// and acknowledgements, refusals, drops and the close; then the manager's connect, its event-id
// window and its per-session batches.
#include <gtest/gtest.h>

#include <condition_variable>

#include "fakes/feishu_open_platform.h"
#include "modules/agent/feishu/longconn.h"
#include "modules/agent/feishu/manager.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/runtime/zede/run_context_fixture.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"
#include "platform/net/io_threads.h"

namespace orv::test {
namespace {

using agent::feishu::DecodeFrame;
using agent::feishu::EncodeFrame;
using agent::feishu::Frame;
using agent::feishu::LongConnClient;
using agent::feishu::LongConnOptions;
using fakes::FeishuOpenPlatform;
using namespace std::chrono_literals;

// Checks the codec against fixed bytes first and then against itself. A round trip alone would
// miss an encoder and a decoder that share the same mistake.
TEST(FeishuFrames, PingOfServiceSevenMatchesThePlatformsBytes) {
  const Frame ping{.service = 7, .method = 0, .headers = {{"type", "ping"}}};
  // The explicit length of 22 is needed because the text holds zero bytes. Without it the string
  // would end at the first of them, after a single byte.
  const std::string want("\x08\x00\x10\x00\x18\x07\x20\x00\x2A\x0C\x0A\x04type\x12\x04ping", 22);
  EXPECT_EQ(EncodeFrame(ping), want);
  auto back = DecodeFrame(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->service, 7);
  EXPECT_EQ(back->Header("type"), "ping");

  // The values are picked for their size: 300 does not fit in seven bits, 1 << 40 does not fit in
  // 32, and a 200-byte payload has a length above 127. Each of them therefore takes more than one
  // byte as a varint, which the ping's small numbers never do.
  Frame full{.seq_id = 300, .log_id = 1ull << 40, .service = 2, .method = 1,
             .headers = {{"type", "event"}, {"type", "second"}}, .payload = std::string(200, 'p')};
  auto round = DecodeFrame(EncodeFrame(full));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->seq_id, 300u);
  EXPECT_EQ(round->log_id, 1ull << 40);
  EXPECT_EQ(round->Header("type"), "event") << "the first of a repeated key counts";
  EXPECT_EQ(round->payload, std::string(200, 'p'));

  // Unknown fields of every wire type are skipped; what runs past the end or lacks fields 1-4 fails.
  std::string extra = EncodeFrame(ping) + std::string("\x58\x01\x61", 3) + std::string(8, '\0') +
                      std::string("\x6A\x01z\x75", 4) + std::string(4, '\0');
  EXPECT_TRUE(DecodeFrame(extra));
  // These are the first six bytes of the ping above. Each field in them is whole, so only the
  // missing required field can make the decode fail.
  EXPECT_FALSE(DecodeFrame(std::string("\x08\x00\x10\x00\x18\x07", 6)));
  // The literal is split before "ab" because a hex escape takes every hex digit that follows, and
  // a and b are hex digits. The last field states a length of five, but the string ends before
  // that many bytes have come.
  EXPECT_FALSE(DecodeFrame(std::string("\x08\x00\x10\x00\x18\x07\x20\x00\x42\x05" "ab", 11)));
}

// The platform's settings change the waits only within 1 s and 1 h (the nonce from 0): a value
// outside, such as an interval that multiplied into milliseconds would overflow, keeps the
// current one.
TEST(FeishuLinkConfig, WaitsStayWithinBounds) {
  // The four numbers are what a new LinkConfig must hold after Apply. Where a case expects 120,
  // 120, 30 and -1, those are the defaults, left as they were.
  struct Case {
    const char* name;
    Json config;
    int64_t ping, interval, nonce, count;
  };
  // Each key is judged on its own, so one rejected value does not discard its neighbours: in
  // "zero" the nonce becomes 0 while both intervals stay at 120. Fractions are cut before the
  // range check counts: 2.9 becomes 2 and is taken, while 0.5 becomes 0, falls below the minimum
  // of 1 and leaves 120 in place.
  const std::vector<Case> cases = {
      {"at the bounds", {{"PingInterval", 3600}, {"ReconnectInterval", 1}, {"ReconnectNonce", 0}, {"ReconnectCount", 5}},
       3600, 1, 0, 5},
      {"a pong's huge interval", {{"PingInterval", 9223372036854775LL}}, 120, 120, 30, -1},
      {"an hour and a second", {{"PingInterval", 3601}, {"ReconnectInterval", 3601}, {"ReconnectNonce", 3601}}, 120, 120,
       30, -1},
      {"beyond 64 bits and negative", {{"PingInterval", 1e300}, {"ReconnectInterval", -5}, {"ReconnectNonce", -1}}, 120,
       120, 30, -1},
      {"zero", {{"PingInterval", 0}, {"ReconnectInterval", 0}, {"ReconnectNonce", 0}}, 120, 120, 0, -1},
      {"fractions cut", {{"PingInterval", 2.9}, {"ReconnectInterval", 0.5}}, 2, 120, 30, -1},
      {"texts are no numbers", {{"PingInterval", "5"}, {"ReconnectCount", "3"}}, 120, 120, 30, -1},
  };
  // A new config for each case keeps an accepted value from passing as the kept default of the
  // next one.
  for (const auto& c : cases) {
    agent::feishu::LinkConfig config;
    config.Apply(c.config);
    EXPECT_EQ(config.ping_interval, c.ping) << c.name;
    EXPECT_EQ(config.reconnect_interval, c.interval) << c.name;
    EXPECT_EQ(config.reconnect_nonce, c.nonce) << c.name;
    EXPECT_EQ(config.reconnect_count, c.count) << c.name;
  }
}

// A client over the fake with callbacks that record what they hear.
class FeishuLinkTest : public ::testing::Test {
 protected:
  // The settings must be in place before a test calls Start. With the default of 120 a ping would
  // come only every six seconds at the 50 ms unit that Start sets; an interval of 1 makes it 50
  // ms.
  void SetUp() override {
    platform_.SetClientConfig(Json{{"PingInterval", 1}, {"ReconnectNonce", 0}, {"ReconnectInterval", 1}});
  }
  // The callbacks capture the fixture and write to its lists, so the client is closed while those
  // still exist. The client is null when a test ended before Start. A test that closed the link
  // itself gets a second Close here.
  void TearDown() override {
    if (client_) client_->Close();
  }

  // Builds the client and starts it. Whatever a test wants the platform to do at the first
  // connect, such as refusing the handshake, has to be set before this call.
  void Start(bool auto_reconnect = true) {
    LongConnOptions o;
    o.base_url = platform_.URL();
    o.app_id = FeishuOpenPlatform::kAppID;
    o.app_secret = FeishuOpenPlatform::kAppSecret;
    o.auto_reconnect = auto_reconnect;
    // Shrinks the client's second, so that waits given in whole seconds pass in steps of 50 ms.
    // The interval bounds start at 1, so the settings alone could not make the waits this short.
    o.second = 50ms;
    // The inner lambda copies the text, since the parameter of the outer one is gone by the time
    // the client calls back.
    auto note = [this](std::string what) {
      return [this, what] { Note(what); };
    };
    o.on_ready = note("ready");
    o.on_reconnected = note("reconnected");
    o.on_reconnecting = note("reconnecting");
    o.on_disconnected = note("disconnected");
    o.on_error = [this](const Error& e) { Note("error " + e.message); };
    // Returning Ok without data is what leads to the plain code 200 acknowledgement. The tests
    // look at the events as soon as the ack has arrived, so they rely on this callback having
    // finished before the ack is sent.
    o.on_message = [this](const Json& event) -> Result<> {
      std::lock_guard lock(mu_);
      events_.push_back(event);
      return Ok();
    };
    client_ = std::make_shared<LongConnClient>(io_, std::move(o));
    client_->Start(Context::Background());
  }
  // The client's callbacks may run on other threads than the test body, so the lists are touched
  // only under the mutex.
  void Note(const std::string& what) {
    std::lock_guard lock(mu_);
    notes_.push_back(what);
  }
  // Hands out a copy, so that a caller can walk the notes without the lock while further callbacks
  // add to them.
  std::vector<std::string> Notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  // Compares whole texts. An error note starts with "error " and so never counts as one of the
  // plain states.
  size_t Count(const std::string& what) {
    size_t n = 0;
    for (auto& note : Notes()) n += note == what;
    return n;
  }
  std::vector<Json> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Members are destroyed in reverse order: the client's pointer goes before the threads it was
  // given, and the fake platform goes last.
  FeishuOpenPlatform platform_;
  net::IoThreads io_;
  std::shared_ptr<LongConnClient> client_;
  std::mutex mu_;
  std::vector<std::string> notes_;
  std::vector<Json> events_;
};

TEST_F(FeishuLinkTest, PingsCarryTheServiceIdAndPongsChangeTheSettings) {
  Start();
  ASSERT_TRUE(platform_.WaitUntil([&] { return Count("ready") == 1; }));
  // Two pings rather than one show that the timer is set again after it has fired.
  ASSERT_TRUE(platform_.WaitUntil([&] { return platform_.ClientFramesOfType(0, "ping").size() >= 2; }));
  for (const auto& ping : platform_.ClientFramesOfType(0, "ping")) {
    EXPECT_TRUE(ping.fields_ok);
    EXPECT_TRUE(ping.service_ok);
  }
  auto endpoint = platform_.CallsTo("/callback/ws/endpoint").at(0);
  EXPECT_EQ(endpoint.json, (Json{{"AppID", FeishuOpenPlatform::kAppID}, {"AppSecret", FeishuOpenPlatform::kAppSecret}}));

  // The platform's answer changes while the link is up. No new connection is made here, so the
  // client can learn the value 3 only over the running link.
  platform_.SetClientConfig(Json{{"PingInterval", 3}, {"ReconnectNonce", 0}, {"ReconnectInterval", 1}});
  ASSERT_TRUE(platform_.WaitUntil([&] { return client_->Config().ping_interval == 3; }));
}

// Three fragments of one event are sent last first, in the order 2, 1, 0. The client has to place
// them by their index and call back once, and the ack must carry the sequence id 4242 that was
// pushed.
TEST_F(FeishuLinkTest, FragmentsInReverseMakeOneEventAndOneAck) {
  Start();
  ASSERT_TRUE(platform_.WaitUntil([&] { return Count("ready") == 1; }));
  const Json event = FeishuOpenPlatform::MessageEvent("ev-1", "ou_1", std::string(300, 'x'));
  ASSERT_TRUE(platform_.PushEvent(event, 3, {2, 1, 0}, 4242));
  ASSERT_TRUE(platform_.WaitUntil([&] { return platform_.Acks().size() == 1; }));
  ASSERT_EQ(Events().size(), 1u);
  // The keys are sorted on both sides, so that only the content counts and not the order in which
  // the object was written.
  EXPECT_EQ(json::SortedKeys(Events()[0]), json::SortedKeys(event));
  const auto ack = platform_.Acks()[0];
  EXPECT_TRUE(ack.fields_ok && ack.service_ok);
  EXPECT_EQ(ack.frame.seq_id, 4242u);
  EXPECT_EQ(ack.frame.Header("message_id"), "msg-1");
  EXPECT_FALSE(ack.frame.Header("biz_rt").empty());
  EXPECT_EQ(json::Parse(ack.frame.payload.value_or("")).value_or(Json()), (Json{{"code", 200}}));

  // A frame that does not decode is dropped; the link goes on.
  ASSERT_TRUE(platform_.PushRaw(std::string("\x08\xff", 2)));
  // An ack for this second event shows that the undecodable frame before it neither ended the link
  // nor blocked what came after.
  ASSERT_TRUE(platform_.PushEvent(FeishuOpenPlatform::MessageEvent("ev-2", "ou_1", "hi")));
  ASSERT_TRUE(platform_.WaitUntil([&] { return platform_.Acks().size() == 2; }));
  EXPECT_EQ(Events().size(), 2u);
}

// The event in 65 fragments goes out first and a normal one follows on the same link. Once the
// second is acknowledged, the first has had its turn, so a single ack and a single event prove the
// drop without a sleep.
TEST_F(FeishuLinkTest, OutOfRangeFragmentsAreDroppedUnacked) {
  Start();
  ASSERT_TRUE(platform_.WaitUntil([&] { return Count("ready") == 1; }));
  ASSERT_TRUE(platform_.PushEvent(FeishuOpenPlatform::MessageEvent("ev-1", "ou_1", "x"), 65));
  ASSERT_TRUE(platform_.PushEvent(FeishuOpenPlatform::MessageEvent("ev-2", "ou_1", "y")));
  ASSERT_TRUE(platform_.WaitUntil([&] { return platform_.Acks().size() == 1; }));
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0]["header"]["event_id"], "ev-2");
}

// Each connect asks the endpoint for an address, so after one drop there are two endpoint calls
// and two sockets. One drop must also give just one "disconnected" and one "reconnecting" note.
TEST_F(FeishuLinkTest, ADropReconnectsThroughAFreshAddressAndCloseEndsIt) {
  Start();
  ASSERT_TRUE(platform_.WaitUntil([&] { return Count("ready") == 1 && platform_.Connected(); }));
  platform_.Drop();
  ASSERT_TRUE(platform_.WaitUntil([&] { return Count("reconnected") == 1; }));
  EXPECT_EQ(platform_.CallsTo("/callback/ws/endpoint").size(), 2u);
  EXPECT_EQ(platform_.Sockets(), 2);
  EXPECT_EQ(Count("disconnected"), 1u);
  EXPECT_EQ(Count("reconnecting"), 1u);

  client_->Close();
  EXPECT_EQ(Count("disconnected"), 2u) << "a close reports the end before it returns";
  ASSERT_TRUE(platform_.WaitUntil([&] { return !platform_.Connected(); }));
  // With an interval of 1 and a nonce of 0, a retry would come about 50 ms after the close.
  // Waiting 200 ms leaves room for several.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(platform_.CallsTo("/callback/ws/endpoint").size(), 2u) << "no attempt after the close";
}

// Reconnecting is switched on here, so it is the refusal itself that has to stop the client. The
// error must stay the only note: no "reconnecting" and no "disconnected" beside it.
TEST_F(FeishuLinkTest, ARefusedHandshakeOfTheConnectionLimitIsNotTriedAgain) {
  platform_.RefuseHandshake(514, {{"Handshake-Status", "514"},
                                  {"Handshake-Msg", "connection limit"},
                                  {"Handshake-Autherrcode", "1000040350"}});
  Start();
  ASSERT_TRUE(platform_.WaitUntil([&] { return !Notes().empty(); }));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(Notes().size(), 1u);
  EXPECT_NE(Notes()[0].find("status=514"), std::string::npos) << Notes()[0];
  EXPECT_EQ(platform_.CallsTo("/callback/ws/endpoint").size(), 1u);
}

// The manager over a run context whose settings name the fake.
class FeishuManagerTest : public RunContextTest {
 protected:
  // A failed ASSERT in the base SetUp returns only from that function, hence the check before mc_
  // is used. The base address is written into the settings before any test connects.
  void SetUp() override {
    RunContextTest::SetUp();
    if (HasFatalFailure()) return;
    mc_.settings.Sys.Extra["feishu_open_base_url"] = platform_.URL();
    platform_.SetClientConfig(Json{{"PingInterval", 1}, {"ReconnectNonce", 0}, {"ReconnectInterval", 1}});
    manager_ = &mc_.Service<agent::feishu::Manager>();
    manager_->Attach(mc_);
    agent::feishu::ManagerOptions options;
    options.connect_wait = 5s;
    // The manager hands its links the same short second as the link tests use, while connect_wait
    // stays in real time, so a slow machine still has five seconds to connect.
    options.link_second = 50ms;
    manager_->SetOptions(options);
  }
  // Stops the links while the fake platform is still there. The pointer is null if SetUp gave up
  // early.
  void TearDown() override {
    if (manager_) manager_->Stop();
  }
  agent::model::Channel AddChannel(Json config) {
    agent::model::Channel c;
    c.user_id = 1;
    c.name = "飞书";
    c.channel_type = "feishu";
    c.config_json = json::Dump(config);
    c.is_enabled = true;
    c.role_id = "default-assistant";
    // EXPECT is used because ASSERT needs a function that returns void, and this one returns the
    // channel.
    EXPECT_TRUE(db::InsertColumns(DB(), agent::model::ChannelModel(), c,
                                  {"user_id", "name", "channel_type", "config_json", "is_enabled", "role_id"}));
    return c;
  }
  static Json Credentials() {
    return {{"app_id", FeishuOpenPlatform::kAppID}, {"app_secret", FeishuOpenPlatform::kAppSecret}};
  }

  FeishuOpenPlatform platform_;
  // Not owned: the service belongs to the run context.
  agent::feishu::Manager* manager_ = nullptr;
};

// Walks one manager through its connect results in turn: missing credentials, success, already
// running, disconnected and refused. The counts at the end cover the whole test, so a new connect
// in the middle changes them.
TEST_F(FeishuManagerTest, ConnectOutcomes) {
  auto missing = manager_->Connect(Context::Background(), AddChannel(Json{{"app_id", "x"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "飞书 app_id 或 app_secret 未配置");

  const auto channel = AddChannel(Credentials());
  auto first = manager_->Connect(Context::Background(), channel);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "飞书 WebSocket 已连接");
  EXPECT_TRUE(manager_->IsRunning(channel.id));
  EXPECT_EQ(*manager_->Connect(Context::Background(), channel), "连接已在运行");
  // The fake counts a socket once its upgrade returns, which may come after the client's view.
  ASSERT_TRUE(platform_.WaitUntil([&] { return platform_.Sockets() >= 1; }));
  EXPECT_EQ(platform_.Sockets(), 1);

  EXPECT_EQ(manager_->Disconnect(Context::Background(), channel.id), "连接已断开");
  EXPECT_FALSE(manager_->IsRunning(channel.id));
  ASSERT_TRUE(platform_.WaitUntil([&] { return !platform_.Connected(); }));
  // An id that has no link gives the same answer as a real disconnect, so callers need not ask
  // first whether the channel is running.
  EXPECT_EQ(manager_->Disconnect(Context::Background(), 999), "连接已断开");

  // The connection limit: the connect fails at once and nothing tries again.
  platform_.RefuseHandshake(514, {{"Handshake-Status", "514"}, {"Handshake-Autherrcode", "1000040350"}});
  auto refused = manager_->Connect(Context::Background(), channel);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("飞书 WebSocket 连接失败: ")) << refused.error().message;
  EXPECT_FALSE(manager_->IsRunning(channel.id));
  std::this_thread::sleep_for(200ms);
  // Two calls in all: the first connect and the refused one. The channel without a secret and the
  // connect of a running channel never reach the platform.
  EXPECT_EQ(platform_.CallsTo("/callback/ws/endpoint").size(), 2u);
}

TEST_F(FeishuManagerTest, TheChannelsDomainIsTheBase) {
  // Replaces the working address from SetUp with a host under the reserved .invalid domain, which
  // never resolves. The connect can then succeed only if the channel's own domain wins over the
  // setting.
  mc_.settings.Sys.Extra["feishu_open_base_url"] = "https://open.invalid";
  Json config = Credentials();
  config["domain"] = platform_.URL();
  auto connected = manager_->Connect(Context::Background(), AddChannel(config));
  ASSERT_TRUE(connected) << connected.error().message;
}

// MarkEvent returns true for an id that was already seen. The repeat at nine minutes must not
// extend the window: counted from there the id would still be known at eleven minutes, yet it
// counts as new. An empty id is never remembered, so events without one are not taken for repeats
// of each other.
TEST_F(FeishuManagerTest, AnEventIdCountsOnceForTenMinutes) {
  auto now = SinceBoot::now();
  manager_->SetClock([&now] { return now; });
  EXPECT_FALSE(manager_->MarkEvent("ev"));
  now += 9min;
  EXPECT_TRUE(manager_->MarkEvent("ev"));
  now += 2min;  // eleven minutes after it was first seen
  EXPECT_FALSE(manager_->MarkEvent("ev"));
  EXPECT_FALSE(manager_->MarkEvent(""));
  EXPECT_FALSE(manager_->MarkEvent(""));
}

TEST_F(FeishuManagerTest, MessagesOfOneSessionFormBatchesThatNeverOverlap) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> batches;
  bool release = false;
  // Records the batch and then holds it open until the test releases it. The wait gives up the
  // mutex, so the test can look at the list meanwhile. The second batch finds two entries and
  // returns at once.
  auto process = [&](const std::string&, std::vector<agent::feishu::QueuedMessage> batch) {
    std::unique_lock lock(mu);
    std::vector<std::string> texts;
    for (auto& m : batch) texts.push_back(m.message);
    batches.push_back(texts);
    cv.notify_all();
    cv.wait(lock, [&] { return release || batches.size() > 1; });
  };
  // Three messages in quick succession fall into one wait window and reach process together, in
  // the order they were queued.
  for (const char* text : {"a", "b", "c"}) manager_->Enqueue({.session_id = "s1", .message = text}, process);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return batches.size() == 1; }));
  }
  // The first batch is still held inside process, so "d" comes too late to join it and has to form
  // a batch of its own.
  manager_->Enqueue({.session_id = "s1", .message = "d"}, process);
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return batches.size() == 2; }));
  }
  EXPECT_EQ(batches[0], (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(batches[1], (std::vector<std::string>{"d"}));
}

TEST_F(FeishuManagerTest, AStopClickOfAnotherChatIsRefusedInTheAck) {
  const auto channel = AddChannel(Credentials());
  ASSERT_TRUE(manager_->Connect(Context::Background(), channel));
  // The button's value is passed as JSON text here, while the end-to-end test passes an object;
  // the handler has to read both forms.
  ASSERT_TRUE(platform_.PushEvent(FeishuOpenPlatform::CardAction(
      "ev-card", json::Dump(Json{{"action", "stop_agent"}, {"session_id", "nobody"}, {"receive_id", "ou_1"}}))));
  ASSERT_TRUE(platform_.WaitUntil([&] { return platform_.Acks().size() == 1; }));
  Json ack = json::Parse(platform_.Acks()[0].frame.payload.value_or("")).value_or(Json());
  // The code is 200 even though the stop is refused. The refusal travels in "data", as a toast in
  // Base64-encoded JSON.
  EXPECT_EQ(ack["code"], 200);
  auto toast = json::Parse(crypto::DecodeBase64Std(ack.value("data", "")).value_or(""));
  ASSERT_TRUE(toast);
  EXPECT_EQ(json::SortedKeys(*toast), json::SortedKeys(Json{{"toast", {{"type", "error"}, {"content", "停止失败：会话不存在"}}}}));
}

}  // namespace
}  // namespace orv::test
