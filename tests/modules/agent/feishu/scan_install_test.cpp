// A bot made by scanning a code, with the real Feishu bot behind the channel routes: the new
// app is configured for the long connection and this server's OAuth redirect, and connects.
#include "modules/agent/channel/feishu_install.h"
#include "modules/agent/feishu/webhook_fixture.h"
#include "support/wait.h"

namespace orv::test {
namespace {

using fakes::FeishuOpenPlatform;
using namespace std::chrono_literals;

using FeishuScanInstallTest = FeishuWebhookTest;

// Follows one installation from its start through polling to the finished channel. Completion must
// bring the configuration and the connection with it, as the test never calls the connect route.
TEST_F(FeishuScanInstallTest, AScannedBotIsConfiguredAndConnected) {
  auto now = SinceBoot::now();
  // Puts the install clock under the test's control, so that time between polls passes without
  // waiting.
  server_.server().Services().Get<agent::channel::FeishuInstallClock>().now = [&now] { return now; };
  feishu_.SetClientConfig(Json{{"PingInterval", 30}, {"ReconnectNonce", 0}, {"ReconnectInterval", 1}});
  const std::string install = "/api/agent/channels/feishu/install";
  auto started = Call("POST", install, user_, Json{{"name", "扫码机器人"}, {"role_id", "default-assistant"}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = Parse(started)["install_id"];

  // The scan hands over the credentials the fake platform accepts; with others the automatic
  // connect could not succeed.
  accounts_.QueuePollJson({{"client_id", FeishuOpenPlatform::kAppID},
                           {"client_secret", FeishuOpenPlatform::kAppSecret},
                           {"user_info", {{"open_id", "ou_owner"}}}});
  Json last;
  ASSERT_TRUE(WaitUntil([&] {
    // Each try moves the clock five seconds on, so a poll is not held back for following the last
    // one too closely.
    now += 5s;
    last = Parse(Call("POST", install + "/" + id + "/poll", user_));
    return last["status"] == "completed";
  })) << last;
  EXPECT_EQ(last["done"], true);
  // Both errors are checked because the status can be "completed" while a later step has failed;
  // they report such a step separately.
  EXPECT_TRUE(last["configuration_error"].is_null()) << last;
  EXPECT_TRUE(last["connection_error"].is_null()) << last;
  EXPECT_EQ(last["channel"]["ws_connected"], true) << last;

  auto patches = feishu_.CallsOf("PATCH", std::string("/open-apis/application/v7/applications/") +
                                              FeishuOpenPlatform::kAppID + "/config");
  ASSERT_EQ(patches.size(), 1u);
  // The redirect is built from the port this server got, which differs between runs.
  const Json redirect = Json::array(
      {"http://127.0.0.1:" + std::to_string(server_.port()) + "/api/agent/feishu/oauth/callback"});
  EXPECT_EQ(patches[0].json, json::SortedKeys(Json{
                                 {"event", {{"subscription_type", "websocket"}, {"add_events", {"im.message.receive_v1"}}}},
                                 {"callback", {{"callback_type", "websocket"}, {"add_callbacks", {"card.action.trigger"}}}},
                                 {"security", {{"add", {{"redirect_urls", redirect}}}, {"allow_refresh_token", true}}}}));
  // Only the start of the token is compared, which is enough to show that the call was made with
  // the new app's tenant token.
  EXPECT_TRUE(patches[0].headers["authorization"].starts_with("Bearer t-fake-tenant-"));
  // Waits instead of comparing at once, since the fake may count the socket a little after the
  // client reports it as connected.
  EXPECT_TRUE(feishu_.WaitUntil([&] { return feishu_.Sockets() == 1; }));
}

}  // namespace
}  // namespace orv::test
