#include <gtest/gtest.h>

#include "common/auth/auth_fixture.h"
#include "common/settings_group/store.h"
#include "common/settings_group/system_config.h"

namespace orv::test {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { admin_ = Bearer(TokenOf(server_, "admin", AdminPassword(server_))); }

  HttpResponse Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Send(method, server_.URL("/api/config" + path), admin_, body);
  }
  Json GetJson(const std::string& path) { return Body(Call("GET", path)); }
  void StoreRow(const std::string& key, const std::string& text) {
    settings_group::SystemConfig row;
    row.key = key;
    row.value_json = text;
    ASSERT_TRUE(db::Insert(*server_.server().Database(), settings_group::SystemConfigModel(), row));
  }

  TestServer server_;
  Headers admin_;
};

TEST_F(ConfigTest, DefinitionsAndDefaults) {
  EXPECT_EQ(KeysOf(InOrder(Call("GET", "/definitions"))), (std::vector<std::string>{"email_notification", "newapi_service", "wechat_pay"}));

  Json email = InOrder(Call("GET", "/definitions/email_notification"));
  EXPECT_EQ(email["order"], 1);
  std::vector<std::string> fields;
  for (const auto& f : email["fields"]) fields.push_back(f["key"]);
  EXPECT_EQ(fields, (std::vector<std::string>{"smtp_host", "smtp_port", "smtp_username", "smtp_password", "sender_name",
                                              "sender_email", "use_tls", "enabled"}));
  EXPECT_EQ(email["fields"][1]["min"], 1);
  EXPECT_EQ(email["fields"][1]["max"], 65535);
  Json password = email["fields"][3];
  EXPECT_TRUE(password["sensitive"].get<bool>() && password["encrypted"].get<bool>());
  EXPECT_FALSE(password.contains("default"));
  EXPECT_FALSE(email["fields"][6].contains("required")) << "absent, not false";
  Json appid = InOrder(Call("GET", "/definitions/wechat_pay"))["fields"][1];
  EXPECT_EQ(json::Dump(appid), R"({"key":"appid","label":"AppID","type":"input","component":"el-input","required":true})");

  Json email_defaults = GetJson("/values/email_notification");
  EXPECT_EQ(KeysOf(InOrder(Call("GET", "/values/email_notification"))), (std::vector<std::string>{"enabled", "sender_name", "smtp_host", "smtp_port", "use_tls"}));
  EXPECT_EQ(email_defaults["smtp_port"], 587);
  EXPECT_EQ(email_defaults["use_tls"], true);
  EXPECT_EQ(email_defaults["enabled"], false);
  EXPECT_EQ(GetJson("/values/wechat_pay"), J(R"({"enabled":false})"));
  EXPECT_EQ(GetJson("/values/newapi_service"),
            J(R"({"base_url":"","default_model":"","default_quota":50,"enabled":false,"invite_quota_bonus":10})"));
  EXPECT_EQ(GetJson("/values/anything"), Json::object());
  EXPECT_EQ(GetJson("/anything"), J(R"({"key":"anything","value":{},"definition":null})"));
  EXPECT_EQ(Call("GET", "/definitions/anything").status, 404);
  EXPECT_EQ(GetJson("/values"), Json::object());
}

TEST_F(ConfigTest, SecretsAreMaskedAndKeptWhenTheMaskComesBack) {
  auto put = [&](const Json& body) { return Call("PUT", "/email_notification", json::Dump(body)); };
  // The group as its readers get it, the password opened.
  auto stored = [&] {
    auto value = settings_group::LoadStoredGroup(server_.server().Services().Get<secret::KeyCache>(), *server_.server().Database(),
                                                  "email_notification");
    return value && *value ? **value : Json();
  };

  auto first = put({{"value", {{"smtp_host", "mail.test"}, {"smtp_password", "s3cret"}, {"enabled", true}}}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Body(first), J(R"({"success":true,"message":"操作成功",
      "data":{"enabled":true,"smtp_host":"mail.test","smtp_password":"********"}})"));
  EXPECT_EQ(GetJson("/values/email_notification")["smtp_password"], "********");
  EXPECT_EQ(GetJson("/email_notification")["value"]["smtp_password"], "********");
  EXPECT_EQ(GetJson("/values")["email_notification"]["smtp_password"], "********");

  for (const Json& sent : {Json("********"), Json(""), Json()}) {
    Json value = {{"smtp_host", "mail2.test"}};
    if (!sent.is_null()) value["smtp_password"] = sent;
    ASSERT_EQ(put(value).status, 200);  // the whole body is the value
    EXPECT_EQ(stored()["smtp_password"], "s3cret") << json::Dump(sent);
    EXPECT_EQ(stored()["smtp_host"], "mail2.test");
  }
  ASSERT_EQ(put({{"smtp_password", "changed"}}).status, 200);
  EXPECT_EQ(stored(), J(R"({"smtp_password":"changed"})"));

  // A mask with nothing stored behind it is dropped.
  ASSERT_EQ(Call("DELETE", "/email_notification").status, 200);
  auto masked_only = put({{"smtp_password", "********"}, {"enabled", true}});
  EXPECT_EQ(Body(masked_only)["data"], J(R"({"enabled":true})"));
  EXPECT_EQ(stored(), J(R"({"enabled":true})"));
}

TEST_F(ConfigTest, StoringDeletingAndTesting) {
  ASSERT_EQ(Call("PUT", "/email_notification", R"({"enabled":true})").status, 200);
  EXPECT_EQ(GetJson("/values/email_notification"), J(R"({"enabled":true})"));
  ASSERT_EQ(Call("DELETE", "/email_notification").status, 200);
  EXPECT_EQ(GetJson("/values/email_notification")["smtp_port"], 587);
  EXPECT_EQ(Body(Call("DELETE", "/never_stored")), J(R"({"success":true,"message":"操作成功"})"));

  ASSERT_EQ(Call("PUT", "/custom", R"({"value":5})").status, 200);
  EXPECT_EQ(GetJson("/values/custom"), 5);
  ASSERT_EQ(Call("PUT", "/custom", R"({"value":null})").status, 200);
  EXPECT_TRUE(GetJson("/values/custom").is_null());
  StoreRow("broken", "not json");
  EXPECT_EQ(GetJson("/values/broken"), "not json");
  EXPECT_EQ(GetJson("/values"), J(R"({"broken":"not json","custom":null})"));

  EXPECT_EQ(Call("PUT", "/email_notification", "[1]").status, 400);
  EXPECT_EQ(Body(Call("POST", "/newapi_service/test")), J(R"({"success":true,"message":"测试成功"})"));
  EXPECT_EQ(Call("POST", "/no_definition/test").status, 200);
}

TEST_F(ConfigTest, HiddenGroupsAreNotServed) {
  StoreRow("voice_service", R"({"app_key":"k"})");
  StoreRow("lan_service", R"({"enabled":true})");
  EXPECT_EQ(GetJson("/values"), Json::object());
  for (const std::string key : {"voice_service", "lan_service"}) {
    for (auto [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", "/values/" + key, ""},
             {"GET", "/" + key, ""},
             {"GET", "/definitions/" + key, ""},
             {"PUT", "/" + key, "{}"},
             {"DELETE", "/" + key, ""},
             {"POST", "/" + key + "/test", ""}}) {
      auto r = Call(method, path, body);
      EXPECT_EQ(r.status, 404) << method << " " << path;
      EXPECT_EQ(Detail(r), "配置不存在") << method << " " << path;
    }
    EXPECT_EQ(Detail(Call("PUT", "/" + key, "not json")), "请求参数错误");
  }
}

TEST_F(ConfigTest, OnlyAdministratorsReachTheGroups) {
  CreateUser(*server_.server().Database(), {.username = "plain"});
  const Headers plain = Bearer(TokenOf(server_, "plain", "secret123"));
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/definitions"}, {"GET", "/values"}, {"GET", "/values/email_notification"},
           {"PUT", "/email_notification"}, {"DELETE", "/email_notification"}, {"POST", "/wechat_pay/test"}}) {
    auto denied = Send(method, server_.URL("/api/config" + path), plain, method == "PUT" ? "{}" : "");
    EXPECT_EQ(denied.status, 403) << method << " " << path;
    EXPECT_EQ(Detail(denied), "仅管理员可操作");
    auto anonymous = Send(method, server_.URL("/api/config" + path), {}, method == "PUT" ? "{}" : "");
    EXPECT_EQ(anonymous.status, 401) << method << " " << path;
    EXPECT_EQ(Detail(anonymous), "Missing bearer token");
  }
  EXPECT_EQ(Call("GET", "/values").status, 200);
}

}  // namespace
}  // namespace orv::test
