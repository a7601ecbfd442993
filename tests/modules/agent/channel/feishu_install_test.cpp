// A Feishu bot made by scanning a code, through the real server against the fake account
// service and open platform; the Feishu bot itself is a stand-in that records its connects.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "common/secret/secret.h"
#include "fakes/feishu_accounts.h"
#include "fakes/feishu_open_platform.h"
#include "modules/agent/channel/adapter.h"
#include "modules/agent/channel/feishu_install.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/role.h"
#include "support/backoffice_fixture.h"
#include "support/wait.h"

namespace orv::test {
namespace {

using fakes::FeishuAccounts;
using fakes::FeishuOpenPlatform;
using namespace std::chrono_literals;

constexpr const char* kInstall = "/api/agent/channels/feishu/install";

// The server calls this bot while the test thread may call FailWith, so every access to its state
// takes the lock.
class FakeFeishuBot : public agent::channel::FeishuBot {
 public:
  Result<std::string> Connect(const ContextPtr&, const agent::model::Channel& channel) override {
    std::lock_guard lock(mu_);
    // Once a text is set, each Connect fails with it before the channel counts as running. An
    // empty text lets connects through again.
    if (!fail_.empty()) return Fail(fail_);
    running_.insert(channel.id);
    return std::string("飞书 WebSocket 连接已启动");
  }
  std::string Disconnect(const ContextPtr&, int64_t channel_id) override {
    std::lock_guard lock(mu_);
    running_.erase(channel_id);
    return "飞书 WebSocket 已断开";
  }
  bool IsRunning(int64_t channel_id) override {
    std::lock_guard lock(mu_);
    return running_.contains(channel_id);
  }
  Result<Json> SendText(const ContextPtr&, const agent::model::Channel&, std::string_view, std::string_view) override {
    return Json::object();
  }
  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    fail_ = std::move(text);
  }

 private:
  std::mutex mu_;
  std::set<int64_t> running_;
  std::string fail_;
};

// The fakes come up before the server, whose settings name them.
struct FeishuFakes {
  FeishuAccounts accounts;
  FeishuOpenPlatform open;
  // Both brands share one open platform, but the accounts service has a separate Lark address, so
  // a test can tell from the request path which brand was asked.
  std::string Settings() const {
    return "feishu_accounts_base_url = " + accounts.URL() + "\nlark_accounts_base_url = " + accounts.LarkURL() +
           "\nfeishu_open_base_url = " + open.URL() + "\nlark_open_base_url = " + open.URL() + "\n";
  }
};

// The order of the bases matters: FeishuFakes is built first, so its addresses exist when
// BackofficeTest takes the settings, and it is destroyed last, after the server's fixture. As
// members the fakes would be built too late.
class FeishuInstallTest : private FeishuFakes, public BackofficeTest {
 protected:
  FeishuInstallTest() : BackofficeTest(FeishuFakes::Settings()) {}

  void SetUp() override {
    BackofficeTest::SetUp();
    bot_ = std::make_shared<FakeFeishuBot>();
    auto& services = server_.server().Services();
    services.Get<agent::channel::BotSlots>().SetFeishu(bot_);
    // The install code reads its time from now_, so a test passes a poll interval or the expiry by
    // adding to now_ instead of sleeping.
    services.Get<agent::channel::FeishuInstallClock>().now = [this] { return now_; };
  }

  // FeishuFakes is a private base, so the test classes derived from this fixture cannot name its
  // members and go through these accessors.
  FeishuAccounts& Accounts() { return accounts; }
  FeishuOpenPlatform& Open() { return open; }

  // An empty token stands for the fixture's own user. The status is checked with EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  Json Start(const Json& body, const std::string& token = "") {
    auto r = Call("POST", kInstall, token.empty() ? user_ : token, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r);
  }
  // Leaves the status to the caller, for polls that are meant to be refused; Poll insists on 200.
  HttpResponse PollRaw(const std::string& id, const std::string& token = "") {
    return Call("POST", std::string(kInstall) + "/" + id + "/poll", token.empty() ? user_ : token);
  }
  Json Poll(const std::string& id) {
    auto r = PollRaw(id);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r);
  }
  // Polls (moving the clock past each interval) until the install is completed.
  Json PollUntilCompleted(const std::string& id) {
    Json last;
    // Repeats the poll in real time while now_ stands still: configuring and connecting go on
    // after the authorizing poll has been answered, so completion shows up only in a later one.
    EXPECT_TRUE(WaitUntil([&] {
      last = Poll(id);
      return last["status"] == "completed";
    }));
    return last;
  }
  // Queues the accounts service's answer to a poll, so it has to be called before the poll that
  // should receive it. Keys in extra_user_info replace those set here.
  void Authorize(const Json& extra_user_info = Json::object()) {
    Json user_info = {{"open_id", "ou_owner"}};
    user_info.update(extra_user_info);
    Accounts().QueuePollJson(
        {{"client_id", FeishuOpenPlatform::kAppID}, {"client_secret", FeishuOpenPlatform::kAppSecret}, {"user_info", user_info}});
  }
  agent::model::Channel Stored(int64_t id) {
    // A row that cannot be read gives an empty Channel, which then fails the field checks instead
    // of ending the test with an exception.
    return db::FindById(DB(), agent::model::ChannelModel(), id).value_or(agent::model::Channel{});
  }
  std::string Opened(const std::string& sealed) {
    // A secret that cannot be opened turns into "?", so the failure shows in the comparison.
    return secret::Open(server_.server().Services().Get<secret::KeyCache>(), sealed).value_or("?");
  }
  std::string ConfigPath() const {
    return std::string("/open-apis/application/v7/applications/") + FeishuOpenPlatform::kAppID + "/config";
  }

  // Taken once when the fixture is built; it moves only when a test adds to it.
  SinceBoot::time_point now_ = SinceBoot::now();
  std::shared_ptr<FakeFeishuBot> bot_;
};

TEST_F(FeishuInstallTest, ScanCreatesConfiguresAndConnectsTheChannel) {
  // Name and description are padded with spaces on purpose: the channel must come back with both
  // trimmed.
  Json started = Start({{"name", " 飞书助手 "}, {"description", " 团队用 "}, {"role_id", "default-assistant"}});
  const std::string id = started["install_id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(started["status"], "pending");
  EXPECT_EQ(started["message"], "请使用飞书扫码创建并授权应用");
  EXPECT_EQ(started["interval"], 5);
  EXPECT_EQ(started["expires_in"], 300);
  EXPECT_EQ(started["user_code"], "WXYZ");
  // The escaped bytes E9 A3 9E are the UTF-8 form of 飞. They follow "name=" directly, so the name
  // was trimmed before it went into the address.
  EXPECT_TRUE(started["qrcode_url"].get<std::string>().find("name=%E9%A3%9E") != std::string::npos) << started;

  // The first poll asks at once; a second within the interval is answered from memory.
  Json first = Poll(id);
  EXPECT_EQ(first["status"], "pending");
  EXPECT_EQ(first["message"], "等待扫码确认");
  EXPECT_EQ(first["done"], false);
  EXPECT_TRUE(first["channel"].is_null());
  EXPECT_TRUE(first["configuration_error"].is_null());
  // The clock has not moved, so the whole answer must be the same, and the count of 1 below shows
  // that the service was not asked twice.
  EXPECT_EQ(Poll(id), first);
  EXPECT_EQ(Accounts().Polls().size(), 1u);

  // Exactly the interval of 5 seconds, which is enough for the next poll to be due.
  now_ += 5s;
  Authorize();
  // The poll that receives the credentials answers "configuring" at once and does not wait for the
  // channel to be ready.
  Json configuring = Poll(id);
  EXPECT_EQ(configuring["status"], "configuring") << configuring;
  EXPECT_EQ(configuring["done"], false);

  Json done = PollUntilCompleted(id);
  EXPECT_EQ(done["message"], "飞书渠道创建成功");
  ASSERT_EQ(done["done"], true) << done;
  EXPECT_TRUE(done["configuration_error"].is_null()) << done;
  EXPECT_TRUE(done["connection_error"].is_null()) << done;
  const Json& channel = done["channel"];
  EXPECT_EQ(channel["channel_type"], "feishu");
  EXPECT_EQ(channel["name"], "飞书助手");
  EXPECT_EQ(channel["description"], "团队用");
  EXPECT_EQ(channel["role_id"], "default-assistant");
  EXPECT_EQ(channel["ws_connected"], true);
  EXPECT_EQ(channel["config"]["app_secret"], "********");
  // One pending poll and one authorized poll. The repeated polls while configuring did not go to
  // the accounts service.
  EXPECT_EQ(Accounts().Polls().size(), 2u);

  // Stored: the config of a scanned app, its secret sealed.
  auto stored = Stored(channel["id"].get<int64_t>());
  EXPECT_EQ(stored.user_id, user_id_);
  auto config = json::Parse(stored.config_json).value();
  // Exactly the six keys checked below. With the external-AI switch not asked for, its key must
  // not appear, and any other extra key fails here too.
  EXPECT_EQ(config.size(), 6u) << config;
  EXPECT_EQ(config["app_id"], FeishuOpenPlatform::kAppID);
  // The stored value must differ from the plain secret and yet open to it, which proves it is
  // sealed and not merely changed or lost.
  EXPECT_NE(config["app_secret"], FeishuOpenPlatform::kAppSecret);
  EXPECT_EQ(Opened(config["app_secret"]), FeishuOpenPlatform::kAppSecret);
  EXPECT_EQ(config["owner_open_id"], "ou_owner");
  EXPECT_EQ(config["install_mode"], "scan");
  EXPECT_EQ(config["connection_mode"], "websocket");
  EXPECT_EQ(config["require_mention"], true);

  // The app was set up for the long connection with this server's OAuth redirect.
  auto patches = Open().CallsTo(ConfigPath());
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].json["event"]["subscription_type"], "websocket");
  EXPECT_EQ(patches[0].json["callback"]["add_callbacks"], Json::array({"card.action.trigger"}));
  // The port is known only at run time, so the expected redirect is put together from the running
  // server.
  EXPECT_EQ(patches[0].json["security"]["add"]["redirect_urls"],
            Json::array({"http://127.0.0.1:" + std::to_string(server_.port()) + "/api/agent/feishu/oauth/callback"}));

  // Done stays done; deleting the channel turns the answer into a 500.
  EXPECT_EQ(Poll(id)["done"], true);
  ASSERT_EQ(Call("DELETE", "/api/agent/channels/" + std::to_string(stored.id), user_).status, 200);
  EXPECT_EQ(PollRaw(id).status, 500);
}

TEST_F(FeishuInstallTest, PollStatesIntervalsAndExpiry) {
  const std::string id = Start({{"name", "bot"}})["install_id"];
  // The service sends this state with HTTP 400, yet the install treats it as an ordinary step:
  // Poll still expects 200 from our own server.
  Accounts().QueuePollJson(Json{{"error", "slow_down"}}, 400);
  Json slow = Poll(id);
  EXPECT_EQ(slow["status"], "slow_down");
  // The interval of 5 seconds grows by 5. The steps below follow from it: 9 seconds later the old
  // answer is repeated, and 1 more second makes the poll due.
  EXPECT_EQ(slow["interval"], 10);
  now_ += 9s;  // not yet due
  EXPECT_EQ(Poll(id), slow);
  EXPECT_EQ(Accounts().Polls().size(), 1u);

  now_ += 1s;
  // Names the Lark brand but carries no credentials, so the install switches domain and goes on
  // polling instead of finishing.
  Accounts().QueuePollJson(Json{{"user_info", {{"tenant_brand", "lark"}}}});
  Json switched = Poll(id);
  EXPECT_EQ(switched["status"], "domain_switched");
  // The switch keeps the slowed interval of 10 seconds. The third request then goes to the Lark
  // path.
  now_ += 10s;
  Poll(id);
  ASSERT_EQ(Accounts().Polls().size(), 3u);
  EXPECT_EQ(Accounts().Polls()[2].path, "/larksuite/oauth/v1/app/registration");

  // A refusal is "failed" and the next due poll asks again; after the expiry nothing is asked.
  now_ += 10s;
  Accounts().QueuePollJson(Json{{"error", "access_denied"}}, 400);
  Json failed = Poll(id);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["message"], "用户取消了飞书应用授权");
  // The clock has not moved since the refusal, yet this poll reaches the service: the count goes
  // from 4 to 5.
  EXPECT_EQ(Poll(id)["status"], "pending");
  EXPECT_EQ(Accounts().Polls().size(), 5u);
  // Longer than the whole 300 seconds of validity, so the install is expired whatever time was
  // used before.
  now_ += 301s;
  // Twice, because the expired install must keep answering "expired" and not turn into a 404 after
  // the first time.
  for (int i = 0; i < 2; ++i) {
    Json expired = Poll(id);
    EXPECT_EQ(expired["status"], "expired");
    EXPECT_EQ(expired["message"], "二维码已过期，请重新生成");
  }
  EXPECT_EQ(Accounts().Polls().size(), 5u);

  // Another user's poll and an unknown id answer alike.
  const std::string other = Token(InsertUser("other", "secret123"), "other");
  // Same status and same text for both, so a user cannot learn that another user's install exists.
  for (auto r : {PollRaw(id, other), PollRaw("0123456789abcdef0123456789abcdef")}) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(Detail(r), "扫码连接任务不存在或已过期");
  }
}

TEST_F(FeishuInstallTest, WhatTheChannelGetsAndWhatIsLeftToDo) {
  // A role deleted after the start leaves the channel without one; the external-AI switch
  // writes its key only when asked for.
  agent::model::Role role;
  role.role_id = "short-lived";
  role.name = "Short";
  role.prompt = "p";
  role.created_by = user_id_;
  ASSERT_TRUE(db::Insert(DB(), agent::model::RoleModel(), role));
  // The role still exists at this point, so the start's own role check passes; the row is deleted
  // directly afterwards.
  const std::string id = Start({{"name", "bot"}, {"role_id", "short-lived"}, {"allow_external_ai_messages", true}})["install_id"];
  ASSERT_TRUE(DB().Exec("DELETE FROM agent_roles WHERE role_id = ?", {db::V("short-lived")}));
  // The app cannot be configured, the bot connects: completed, with the configuration's error.
  Open().Script("PATCH", ConfigPath(), {200, R"({"code":99991672,"msg":"no permission"})", {}});
  Authorize();
  Poll(id);
  Json done = PollUntilCompleted(id);
  EXPECT_EQ(done["done"], true);
  // The platform answered with HTTP 200, so it is the nonzero code in the body that makes this a
  // failure.
  EXPECT_EQ(done["configuration_error"], "配置飞书应用失败: code=99991672 msg=no permission");
  EXPECT_TRUE(done["connection_error"].is_null());
  EXPECT_EQ(done["channel"]["ws_connected"], true);
  EXPECT_TRUE(done["channel"]["role_id"].is_null()) << done;
  auto stored = Stored(done["channel"]["id"].get<int64_t>());
  // No role is stored as an empty string, while the answer above shows it as null.
  EXPECT_EQ(stored.role_id, "");
  EXPECT_EQ(json::Parse(stored.config_json).value()["allow_external_ai_messages"], true);

  // A second install without the switch, whose bot fails to connect.
  bot_->FailWith("飞书长连接建立失败");
  const std::string second = Start({{"name", "bot2"}})["install_id"];
  Authorize();
  Poll(second);
  Json failed = PollUntilCompleted(second);
  EXPECT_EQ(failed["connection_error"], "飞书长连接建立失败");
  // A failed connect does not undo the install: the channel is stored and the install is done,
  // with the error reported beside it.
  EXPECT_EQ(failed["done"], true);
  // The key must be absent, not present with the value false.
  EXPECT_FALSE(json::Parse(Stored(failed["channel"]["id"].get<int64_t>()).config_json).value().contains(
      "allow_external_ai_messages"));
}

TEST_F(FeishuInstallTest, StartRefusals) {
  struct Case {
    // Kept as raw text, since some of the bodies are not valid JSON objects.
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {"", 400, "请求参数格式错误"},
      {"[1]", 400, "请求参数格式错误"},
      {R"({"name": 5})", 400, "请求参数格式错误：字段 \"name\" 应为 string"},
      {R"({"name": "  "})", 400, "请填写渠道名称"},
      {R"({"name": "bot", "role_id": "nope"})", 404, "关联的角色不存在"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", kInstall, user_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(Detail(r), c.detail) << c.body;
  }
  // Every refusal above came before the registration service was contacted.
  EXPECT_TRUE(Accounts().Calls().empty());
  // The registration service's failures are an outside service's: 502, without its address.
  Accounts().SetBegin({200, R"({"device_code":"d"})"});
  auto r = Call("POST", kInstall, user_, Json{{"name", "bot"}});
  // The service itself said 200, but its answer has a device_code and no QR code address, so it
  // counts as the service's failure.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Detail(r), "飞书扫码注册响应缺少 device_code 或二维码地址");
}

// A registration service that cannot be reached is answered 502, and the answer does not name
// its address.
class FeishuInstallUnreachableTest : public BackofficeTest {
 protected:
  FeishuInstallUnreachableTest()
      : BackofficeTest("feishu_accounts_base_url = http://127.0.0.1:" + std::to_string(ClosedPort()) + "\n") {}
  // Static, since it runs while the base's constructor argument is being built. The port is picked
  // once and kept; nothing listens on it, so connecting fails.
  static int ClosedPort() {
    static const int port = FreePort();
    return port;
  }
};

TEST_F(FeishuInstallUnreachableTest, AnUnreachableServiceIs502WithoutItsAddress) {
  auto r = Call("POST", kInstall, user_, Json{{"name", "bot"}});
  EXPECT_EQ(r.status, 502) << r.body;
  // The host of the configured address must not show anywhere in the body, but the user still has
  // to get some explanation, hence the check that the detail is not empty.
  EXPECT_EQ(r.body.find("127.0.0.1"), std::string::npos) << r.body;
  EXPECT_FALSE(Detail(r).empty());
}

}  // namespace
}  // namespace orv::test
