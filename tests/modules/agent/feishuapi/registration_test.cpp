/*
 * Tests creating a Feishu app by QR code: Begin asks for a code and builds the address to scan,
 * Poll asks once for the state, and ConfigureApplication sets up the new app. Fake account servers
 * and two fake open platforms, one for Feishu and one for Lark, record what arrives, so the tests
 * can also tell which of the two was called. Poll keeps no progress for the caller: the base
 * address and interval in one status must be passed to the next call.
 */
#include "modules/agent/feishuapi/registration.h"

#include <gtest/gtest.h>

#include "fakes/feishu_accounts.h"
#include "fakes/feishu_open_platform.h"
#include "modules/agent/feishuapi/client.h"
#include "modules/agent/feishuauth/oauth.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/gzip.h"
#include "platform/http/http.h"

namespace orv::agent::feishuapi {
namespace {

using fakes::FeishuAccounts;
using fakes::FeishuOpenPlatform;
using namespace std::chrono_literals;

// The query of an address as a map (each key once).
std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  const size_t q = url.find('?');
  if (q == std::string::npos) return out;
  // Splits at the first "=", so each pair must contain one. Both halves are unescaped and
  // dereferenced at once, which needs valid escapes.
  for (const std::string& pair : str::Split(url.substr(q + 1), "&")) {
    const size_t eq = pair.find('=');
    out[*http::QueryUnescape(pair.substr(0, eq))] = *http::QueryUnescape(pair.substr(eq + 1));
  }
  return out;
}

class RegistrationTest : public ::testing::Test {
 protected:
  // The Feishu address gets a trailing "/" on purpose, to check that it is removed before paths
  // are added. The fakes are declared above client_ because their addresses are needed to build
  // it.
  RegistrationTest()
      : client_({.feishu_accounts = accounts_.URL() + "/",
                 .lark_accounts = accounts_.LarkURL(),
                 .feishu_open = feishu_open_.URL(),
                 .lark_open = lark_open_.URL()},
                tokens_) {}

  // Sends a single poll with a fixed device code; the waiting between polls is left to the caller.
  Result<RegistrationStatus> Poll(const std::string& base, std::chrono::seconds interval = 3s) {
    return client_.Poll(Context::Background(), base, "device-1", interval);
  }

  FeishuAccounts accounts_;
  FeishuOpenPlatform feishu_open_;
  FeishuOpenPlatform lark_open_;
  TenantTokenCache tokens_;
  RegistrationClient client_;
};

TEST_F(RegistrationTest, BeginRebuildsTheCodeAddressAndClampsItsTimes) {
  // The name is padded to check that it is trimmed, and the empty description must leave no "desc"
  // in the address.
  auto start = client_.Begin(Context::Background(), "  助手  ", "");
  ASSERT_TRUE(start) << start.error().message;
  EXPECT_EQ(start->device_code, "device-1");
  EXPECT_EQ(start->user_code, "WXYZ");
  EXPECT_EQ(start->interval, 5s);
  EXPECT_EQ(start->expires_in, 300s);
  EXPECT_EQ(start->base_url, accounts_.URL());  // the trailing "/" is gone

  const auto calls = accounts_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/oauth/v1/app/registration");
  EXPECT_EQ(calls[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(calls[0].form, (std::map<std::string, std::string>{{"action", "begin"},
                                                               {"archetype", "PersonalAgent"},
                                                               {"auth_method", "client_secret"},
                                                               {"request_user_info", "open_id"}}));

  // The address keeps its other parameters, "from" is replaced, keys come in order, an empty
  // description adds no "desc".
  ASSERT_TRUE(start->qrcode_url.starts_with("https://scan.example/verify?addons=")) << start->qrcode_url;
  // Reads the address back as a map, so the values are checked after unescaping. "from" must hold
  // the new value, not the one the server sent.
  auto query = QueryOf(start->qrcode_url);
  EXPECT_EQ(query["from"], "sdk");
  EXPECT_EQ(query["tp"], "sdk");
  EXPECT_EQ(query["source"], "orvaneai-desktop");
  EXPECT_EQ(query["createOnly"], "true");
  EXPECT_EQ(query["name"], "助手");
  EXPECT_EQ(query["user_code"], "WXYZ");
  EXPECT_EQ(query.count("desc"), 0u);

  // The add-ons decode back: unpadded base64url, gzip, compact JSON in the declared order.
  auto gz = crypto::DecodeBase64URLRaw(query["addons"]);
  ASSERT_TRUE(gz);
  auto text = crypto::GunzipBytes(*gz);
  ASSERT_TRUE(text);
  // Compares the raw text, because the key order and the compact form would be lost once it is
  // parsed.
  EXPECT_TRUE(text->starts_with(R"({"preset":true,"scopes":{"tenant":["application:app_slash_command:read",)")) << *text;
  auto addons = json::Parse(*text);
  ASSERT_TRUE(addons);
  // The counts pin the scope lists: adding or removing a scope means changing these numbers too.
  EXPECT_EQ((*addons)["scopes"]["tenant"].size(), 217u);
  EXPECT_EQ((*addons)["scopes"]["tenant"].back(), "wiki:wiki:readonly");
  EXPECT_EQ((*addons)["scopes"]["user"].size(), 165u);
  EXPECT_EQ((*addons)["events"]["items"]["tenant"], Json::array({"im.message.receive_v1"}));
  EXPECT_EQ((*addons)["events"]["items"]["user"], Json::array());
  EXPECT_EQ((*addons)["callbacks"]["items"], Json::array({"card.action.trigger"}));

  // Intervals below 3 s and expiries of 0 or less take their floors.
  for (auto [interval, expires, want_interval, want_expiry] :
       {std::tuple{1, 0, 3s, 600s}, {0, -5, 3s, 600s}, {5, 300, 5s, 300s}}) {
    // An interval of 1 or 0 rises to 3 s and 5 s stays. The 600 s is a default for an expiry of 0
    // or less, not a minimum: 300 s passes through unchanged although it is shorter.
    accounts_.SetBegin({200, json::Dump(Json{{"device_code", "d"},
                                             {"verification_uri_complete", "https://scan.example/v"},
                                             {"interval", interval},
                                             {"expires_in", expires}})});
    auto clamped = client_.Begin(Context::Background(), "n", "一个描述");
    ASSERT_TRUE(clamped) << clamped.error().message;
    EXPECT_EQ(clamped->interval, want_interval) << interval;
    EXPECT_EQ(clamped->expires_in, want_expiry) << expires;
    EXPECT_EQ(QueryOf(clamped->qrcode_url)["desc"], "一个描述");
  }
}

TEST_F(RegistrationTest, BeginFailures) {
  // An answer must hold both a device code and "verification_uri_complete"; the plain
  // "verification_uri" does not stand in for it. A server's error description is trimmed before it
  // goes into the message, and an address that cannot be parsed has an error of its own.
  struct Case {
    FeishuAccounts::Answer answer;
    std::string error;
  } cases[] = {
      {{200, R"({"device_code":"d","verification_uri":"https://scan.example/v"})"},
       "飞书扫码注册响应缺少 device_code 或二维码地址"},
      {{200, R"({"verification_uri_complete":"https://scan.example/v"})"}, "飞书扫码注册响应缺少 device_code 或二维码地址"},
      {{400, R"({"error":"invalid_request","error_description":" 参数错误 "})"}, "飞书扫码注册失败: 参数错误"},
      {{200, R"({"device_code":"d","verification_uri_complete":"no address"})"},
       "解析飞书扫码地址失败: 不是完整的地址"},
  };
  for (const auto& c : cases) {
    accounts_.SetBegin(c.answer);
    auto start = client_.Begin(Context::Background(), "n", "");
    ASSERT_FALSE(start) << c.answer.body;
    EXPECT_EQ(start.error().message, c.error);
  }
}

TEST_F(RegistrationTest, PollStates) {
  const std::string feishu = accounts_.URL();
  const std::string lark = accounts_.LarkURL();
  // Used for two cases. The brand "lark" received from the Feishu server means that polling must
  // move to the Lark server, and the same answer received there completes the registration.
  const Json lark_creds = {{"client_id", "cli_new"},
                           {"client_secret", "sec"},
                           {"user_info", {{"open_id", "ou_owner"}, {"tenant_brand", "lark"}}}};
  // An empty base means the Feishu server. Status 400 is a normal carrier of states, so its
  // "error" code is read: pending keeps the interval and slow_down adds 5 s, 3 s becoming 8 s. For
  // a 502 the JSON is parsed first, so plain text gives a parse error, while a readable body still
  // fails on the status even if it says pending. A blank error code and description give "未知错误".
  struct Case {
    const char* name;
    FeishuAccounts::Answer answer;
    std::string base;
    std::string status;  // empty: an error
    std::string message;
    std::string next_base;
    std::chrono::seconds interval;
  } cases[] = {
      {"pending by 400", {400, R"({"error":"authorization_pending"})"}, feishu, "pending", "等待扫码确认", feishu, 3s},
      {"nothing yet", {200, "{}"}, "", "pending", "等待扫码确认", feishu, 3s},
      {"slow down", {400, R"({"error":"slow_down"})"}, feishu, "slow_down", "请求较频繁，已自动降低查询频率", feishu, 8s},
      {"lark first", {200, json::Dump(lark_creds)}, feishu, "domain_switched", "已切换到 Lark，正在继续连接", lark, 3s},
      {"lark authorised", {200, json::Dump(lark_creds)}, lark, "authorized", "飞书应用创建成功", lark, 3s},
      {"denied", {400, R"({"error":"access_denied"})"}, feishu, "", "用户取消了飞书应用授权", "", 0s},
      {"expired", {400, R"({"error":"expired_token"})"}, feishu, "", "飞书扫码二维码已过期", "", 0s},
      {"unknown code", {400, R"({"error":"weird"})"}, feishu, "", "飞书扫码注册失败: weird", "", 0s},
      {"no reason", {400, R"({"error":" ","error_description":""})"}, feishu, "", "飞书扫码注册失败: 未知错误", "", 0s},
      {"502 json", {502, R"({"error":"authorization_pending"})"}, feishu, "", "飞书扫码注册服务返回 502 Bad Gateway", "", 0s},
      {"502 text", {502, "upstream down"}, feishu, "", "解析飞书扫码注册响应失败", "", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One answer is queued for one poll, so a case that sent no request or more than one would put
    // the later cases out of step.
    accounts_.QueuePoll(c.answer);
    auto status = Poll(c.base);
    if (c.status.empty()) {
      ASSERT_FALSE(status);
      EXPECT_TRUE(status.error().message.starts_with(c.message)) << status.error().message;
      continue;
    }
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->status, c.status);
    EXPECT_EQ(status->message, c.message);
    EXPECT_EQ(status->base_url, c.next_base);
    EXPECT_EQ(status->interval, c.interval);
    // The credentials may appear only with the final state. The switch to Lark had them in its
    // answer too, yet the status must leave them empty.
    const bool authorized = c.status == "authorized";
    EXPECT_EQ(status->app_id, authorized ? "cli_new" : "");
    EXPECT_EQ(status->app_secret, authorized ? "sec" : "");
    EXPECT_EQ(status->owner_open_id, authorized ? "ou_owner" : "");
  }
  const auto polls = accounts_.Polls();
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0].form, (std::map<std::string, std::string>{{"action", "poll"}, {"device_code", "device-1"}}));
  // Index 4 is the "lark authorised" case, the first one sent to the Lark base. Adding a case
  // above it in the table shifts this index.
  EXPECT_EQ(polls[4].path, "/larksuite/oauth/v1/app/registration");

  // Two slow-downs in a row, from 3 s: 8 s, then 13 s.
  accounts_.QueuePoll({400, R"({"error":"slow_down"})"});
  accounts_.QueuePoll({400, R"({"error":"slow_down"})"});
  auto first = Poll(feishu, 3s);
  // Passes on the base and interval of the first status, which is how the delay grows: 3 + 5 = 8,
  // then 8 + 5 = 13. Starting again from 3 s would give 8 s twice.
  auto second = Poll(first->base_url, first->interval);
  EXPECT_EQ(second->interval, 13s);
}

TEST_F(RegistrationTest, ConfigureApplication) {
  const auto config_path = std::string("/open-apis/application/v7/applications/") + FeishuOpenPlatform::kAppID + "/config";
  // The redirect address is padded with spaces, and the body checked below must hold it trimmed.
  auto ok = client_.ConfigureApplication(Context::Background(), FeishuOpenPlatform::kAppID,
                                         FeishuOpenPlatform::kAppSecret, accounts_.URL(),
                                         " http://127.0.0.1:8005/api/agent/feishu/oauth/callback ");
  ASSERT_TRUE(ok) << ok.error().message;
  auto patches = feishu_open_.CallsTo(config_path);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].method, "PATCH");
  // The token has to be the one this fake issued, which shows that the client got a tenant token
  // with the app's id and secret before it sent the PATCH.
  EXPECT_EQ(patches[0].headers.at("authorization"), "Bearer " + feishu_open_.IssuedTokens().at(0));
  EXPECT_EQ(json::SortedKeys(patches[0].json),
            json::SortedKeys(Json{{"event", {{"subscription_type", "websocket"}, {"add_events", {"im.message.receive_v1"}}}},
                                  {"callback", {{"callback_type", "websocket"}, {"add_callbacks", {"card.action.trigger"}}}},
                                  {"security",
                                   {{"add", {{"redirect_urls", {"http://127.0.0.1:8005/api/agent/feishu/oauth/callback"}}}},
                                    {"allow_refresh_token", true}}}}));

  // A registration base that names the Lark domain, in capitals too, configures on Lark; no
  // redirect sends no "security".
  ok = client_.ConfigureApplication(Context::Background(), FeishuOpenPlatform::kAppID, FeishuOpenPlatform::kAppSecret,
                                    "https://accounts.LARKSUITE.com", "");
  ASSERT_TRUE(ok) << ok.error().message;
  auto lark_patches = lark_open_.CallsTo(config_path);
  ASSERT_EQ(lark_patches.size(), 1u);
  EXPECT_FALSE(lark_patches[0].json.contains("security"));
  EXPECT_EQ(feishu_open_.CallsTo(config_path).size(), 1u);

  // Failures: blank credentials send nothing; a refused answer names its code.
  auto blank = client_.ConfigureApplication(Context::Background(), "cli", "   ", accounts_.URL(), "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "配置飞书应用失败: app_id 或 app_secret 为空");
  // The HTTP status is 200, so the refusal shows only in the body's "code". A non-zero code must
  // become an error.
  feishu_open_.Script("PATCH", config_path, {200, R"({"code":99991672,"msg":"no permission"})", {}});
  auto refused = client_.ConfigureApplication(Context::Background(), FeishuOpenPlatform::kAppID,
                                              FeishuOpenPlatform::kAppSecret, accounts_.URL(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "配置飞书应用失败: code=99991672 msg=no permission");
  // The two calls are the first success and the refused one. The blank credentials added none, and
  // the refusal was not tried again.
  EXPECT_EQ(feishu_open_.CallsTo(config_path).size(), 2u);
}

}  // namespace
}  // namespace orv::agent::feishuapi
