// A user's Feishu authorisation through the real server against the fake open platform: the
// start, the browser's callback, status and refresh, who may ask for what, and the cache files.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/secret/secret.h"
#include "modules/agent/feishu/routes.h"
#include "modules/agent/feishuauth/oauth.h"
#include "modules/agent/feishuauth/token_cache.h"
#include "modules/agent/feishu/webhook_fixture.h"

namespace orv::test {
namespace {

using fakes::FeishuOpenPlatform;

constexpr int64_t T = 1'700'000'000;

class FeishuUserOAuthTest : public FeishuWebhookTest {
 protected:
  void SetUp() override {
    FeishuWebhookTest::SetUp();
    if (HasFatalFailure()) return;
    auto& services = server_.server().Services();
    services.Get<feishuauth::OAuthStates>().SetClock([this] { return now_; });
    services.Get<agent::feishu::OAuthClock>().now_unix = [this] { return now_; };
    channel_ = MakeChannel("机器人", kToken, "");
    auto made = Call("POST", "/api/agent/sessions", user_, Json{{"name", "会话"}, {"role_id", "default-assistant"}});
    ASSERT_EQ(made.status, 200) << made.body;
    session_ = Parse(made)["session_id"];
  }

  // Starts as the plain user (or as given); the state of the answer's link.
  std::string Start(const Json& body, const std::string& as = "") {
    auto r = Call("POST", "/api/agent/feishu/auth/start", as.empty() ? user_ : as, body);
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string url = json::GetString(Parse(r), "auth_url");
    const size_t at = url.find("state=");
    return at == std::string::npos ? "" : url.substr(at + 6);
  }
  // The page the browser gets back, and whether it reports success.
  std::string Callback(const std::string& query) {
    auto r = Get(server_.URL("/api/agent/feishu/oauth/callback?" + query));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    return r.body;
  }
  Json Status(const std::string& query, const std::string& as = "") {
    auto r = Call("GET", "/api/agent/feishu/auth/status?" + query, as.empty() ? user_ : as);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r);
  }
  static std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  secret::KeyCache& Keys() { return server_.server().Services().Get<secret::KeyCache>(); }

  int64_t now_ = T;
  int64_t channel_ = 0;
  std::string session_;
};

TEST_F(FeishuUserOAuthTest, StartCallbackStatusAndRefresh) {
  auto started = Call("POST", "/api/agent/feishu/auth/start", user_,
                      Json{{"app_id", FeishuOpenPlatform::kAppID}, {"app_secret", "********"}, {"session_id", session_},
                           {"feishu_user_id", "ou_ignored"}});
  ASSERT_EQ(started.status, 200) << started.body;
  const Json answer = Parse(started);
  const std::string redirect = "http://127.0.0.1:" + std::to_string(server_.port()) + "/api/agent/feishu/oauth/callback";
  EXPECT_EQ(answer["redirect_uri"], redirect);
  const std::string url = answer["auth_url"];
  EXPECT_TRUE(url.starts_with(feishu_.URL() + "/open-apis/authen/v1/authorize?app_id=cli_fake_app&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
      << url;
  const std::string state = url.substr(url.find("state=") + 6);
  EXPECT_EQ(state.size(), 43u);

  feishu_.GrantCode("code-1", "ou_a", "小王");
  EXPECT_NE(Callback("code=code-1&state=" + state).find("<h1>飞书授权成功</h1>"), std::string::npos);
  // The exchange went out with the app's tenant token: the masked secret became the stored one.
  auto exchanges = feishu_.CallsOf("POST", "/open-apis/authen/v1/oidc/access_token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].json, json::SortedKeys(Json{{"grant_type", "authorization_code"}, {"code", "code-1"}}));
  EXPECT_TRUE(exchanges[0].headers["authorization"].starts_with("Bearer t-fake-tenant-"));

  // The session's key: the file is the owner's alone and keeps no token in clear.
  const std::string path = feishuauth::TokenCachePath(FeishuOpenPlatform::kAppID, "session_" + session_);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = FileText(path);
  EXPECT_EQ(text.find("\"u-1\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"ur-1\""), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"cached_at\": 1700000000"), std::string::npos) << text;
  const Json stored = json::Parse(text).value();
  EXPECT_EQ(secret::Open(Keys(), stored["access_token"].get<std::string>()).value_or(""), "u-1");
  EXPECT_EQ(stored["scope"], "docx:document offline_access");  // the rest as it came
  EXPECT_EQ(Status("app_id=cli_fake_app&session_id=" + session_),
            json::SortedKeys(Json{{"has_token", true}, {"is_valid", true}, {"open_id", "ou_a"}, {"name", "小王"}}));

  // The same state again is spent.
  feishu_.GrantCode("code-2", "ou_a");
  EXPECT_NE(Callback("code=code-2&state=" + state).find("授权状态已失效，请回到对话中重新发起授权。"), std::string::npos);

  // Refresh replaces the file with the new data only (the name is gone).
  now_ = T + 7000;
  EXPECT_EQ(Status("app_id=cli_fake_app&session_id=" + session_)["is_valid"], false);
  auto refreshed = Call("POST", "/api/agent/feishu/auth/refresh", user_,
                        Json{{"app_id", FeishuOpenPlatform::kAppID}, {"session_id", session_}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(Parse(refreshed), json::SortedKeys(Json{{"success", true}, {"open_id", "ou_a"}, {"expires_in", 7200}}));
  EXPECT_EQ(feishu_.CallsOf("POST", "/open-apis/authen/v1/oidc/refresh_access_token")[0].json["refresh_token"], "ur-1");
  EXPECT_EQ(Status("app_id=cli_fake_app&session_id=" + session_),
            json::SortedKeys(Json{{"has_token", true}, {"is_valid", true}, {"open_id", "ou_a"}, {"name", ""}}));
  auto reloaded = feishuauth::LoadCachedToken(Keys(), FeishuOpenPlatform::kAppID, "session_" + session_);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)["access_token"], "u-2");
  EXPECT_EQ((*reloaded)["cached_at"], T + 7000);
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The agent tools read the same token.
  EXPECT_EQ(FileText(path).find("u-2"), std::string::npos);
}

TEST_F(FeishuUserOAuthTest, CallbackFailures) {
  const Json start = {{"app_id", FeishuOpenPlatform::kAppID}, {"feishu_user_id", "ou_a"}};
  // Feishu's own refusal, escaped.
  const std::string refused = Callback("error_description=%3Cb%3E%27no%27+%26+%22never%22%3C%2Fb%3E&code=x&state=y");
  EXPECT_NE(refused.find("<h1>飞书授权失败</h1>"), std::string::npos);
  EXPECT_NE(refused.find("授权未完成：&lt;b&gt;&#39;no&#39; &amp; &#34;never&#34;&lt;/b&gt;"), std::string::npos) << refused;
  EXPECT_NE(refused.find("color: #dc2626"), std::string::npos);

  // No code leaves the state as it is.
  const std::string state = Start(start);
  EXPECT_NE(Callback("state=" + state).find("缺少授权码 code。"), std::string::npos);
  // A code the platform refuses: the exchange's error on the page, nothing cached.
  const std::string rejected = Callback("code=unknown&state=" + state);
  EXPECT_NE(rejected.find("飞书 OAuth 换 token 失败: map[code:20003 msg:invalid code]"), std::string::npos) << rejected;
  EXPECT_FALSE(feishuauth::LoadCachedTokenFile(FeishuOpenPlatform::kAppID, "ou_a"));

  // A token of another Feishu user than the one the key names is refused and not kept.
  feishu_.GrantCode("code-b", "ou_b");
  EXPECT_NE(Callback("code=code-b&state=" + Start(start)).find("授权账号与发起授权的账号不一致，请重新发起授权。"),
            std::string::npos);
  EXPECT_FALSE(feishuauth::LoadCachedTokenFile(FeishuOpenPlatform::kAppID, "ou_a"));
  EXPECT_FALSE(feishuauth::LoadCachedTokenFile(FeishuOpenPlatform::kAppID, "ou_b"));

  // A state lives 600 seconds.
  feishu_.GrantCode("code-a", "ou_a");
  const std::string late = Start(start);
  now_ = T + 601;
  EXPECT_NE(Callback("code=code-a&state=" + late).find("授权状态已失效"), std::string::npos);
  EXPECT_NE(Callback("code=code-a&state=" + Start(start)).find("飞书授权成功"), std::string::npos);
  EXPECT_TRUE(feishuauth::LoadCachedTokenFile(FeishuOpenPlatform::kAppID, "ou_a"));

  // A session that changed hands before the callback keeps nothing.
  feishu_.GrantCode("code-s", "ou_a");
  const std::string for_session = Start({{"app_id", FeishuOpenPlatform::kAppID}, {"session_id", session_}});
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET user_id = ? WHERE session_id = ?", {db::V(admin_id_), db::V(session_)}));
  EXPECT_NE(Callback("code=code-s&state=" + for_session).find("授权账号与发起授权的账号不一致"), std::string::npos);
  EXPECT_FALSE(feishuauth::LoadCachedTokenFile(FeishuOpenPlatform::kAppID, "session_" + session_));
}

TEST_F(FeishuUserOAuthTest, CallersActOnlyForThemselves) {
  const int64_t other_id = InsertUser("other", "secret123");
  const std::string other = Token(other_id, "other");
  struct Case {
    const char* what;
    Json body;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"another user's session", {{"app_id", FeishuOpenPlatform::kAppID}, {"session_id", session_}}, "会话不存在"},
      {"a session that does not exist", {{"session_id", "nope"}}, "会话不存在"},
      {"another user's app", {{"app_id", FeishuOpenPlatform::kAppID}, {"feishu_user_id", "ou_a"}}, "渠道不存在"},
      {"no app at all", Json::object(), "渠道不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* route : {"/api/agent/feishu/auth/start", "/api/agent/feishu/auth/refresh"}) {
      auto r = Call("POST", route, other, c.body);
      EXPECT_EQ(r.status, 404) << route << " " << r.body;
      EXPECT_EQ(Detail(r), c.detail) << route;
    }
    std::string query;
    for (const auto& [k, v] : c.body.items()) query += k + "=" + v.get<std::string>() + "&";
    auto r = Call("GET", "/api/agent/feishu/auth/status?" + query, other);
    EXPECT_EQ(r.status, 404) << r.body;
  }
  // Without a sign-in nothing is started.
  EXPECT_EQ(Call("POST", "/api/agent/feishu/auth/start", "", Json{{"session_id", session_}}).status, 401);
  // The owner: no file yet, and nothing to refresh.
  EXPECT_EQ(Status("app_id=cli_fake_app&feishu_user_id=ou_a"),
            json::SortedKeys(Json{{"has_token", false}, {"is_valid", false}, {"open_id", ""}, {"name", ""}}));
  auto r = Call("POST", "/api/agent/feishu/auth/refresh", user_,
                Json{{"app_id", FeishuOpenPlatform::kAppID}, {"feishu_user_id", "ou_a"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Detail(r), "没有可刷新的飞书 refresh_token，请重新授权");
}

TEST(FeishuTokenCache, ValidityAndOlderClearFiles) {
  TempDir data;
  ScopedEnv env("LOCALAPPDATA", data.path().c_str());
  secret::KeyCache keys;
  struct Case {
    Json data;
    int64_t now;
    bool valid;
  };
  const std::vector<Case> cases = {
      {{{"cached_at", T}, {"expires_in", 7200}}, T, true},
      {{{"cached_at", T}, {"expires_in", 7200}}, T + 6899, true},
      {{{"cached_at", T}, {"expires_in", 7200}}, T + 6900, false},
      {{{"cached_at", T}, {"expires_in", 0}}, T, false},
      {{{"cached_at", T}}, T, false},
      {{{"cached_at", T}, {"expires_in", "7200"}}, T, false},  // a text is no number
  };
  for (const auto& c : cases) EXPECT_EQ(feishuauth::TokenValid(c.data, c.now), c.valid) << c.data << " at " << c.now;
  EXPECT_FALSE(feishuauth::TokenValid(std::nullopt, T));

  // A file written before tokens were sealed still reads.
  {
    std::ofstream out(feishuauth::TokenCachePath("cli_a", "ou_old"));
    out << R"({"access_token": "u-clear", "refresh_token": "ur-clear", "expires_in": 7200, "cached_at": 1})";
  }
  auto old = feishuauth::LoadCachedToken(keys, "cli_a", "ou_old");
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)["access_token"], "u-clear");
  EXPECT_EQ((*old)["refresh_token"], "ur-clear");
  // A save without a key goes under the data's open id, and a sealed token under another data
  // key is left out rather than handed on sealed.
  ASSERT_TRUE(feishuauth::SaveCachedToken(keys, "cli_a", {{"access_token", "u-new"}, {"open_id", "ou_new"}}, "", T));
  EXPECT_EQ((*feishuauth::LoadCachedToken(keys, "cli_a", "ou_new"))["access_token"], "u-new");
  const std::string source = feishuauth::TokenCachePath("cli_a", "ou_new");
  TempDir other_data;
  ScopedEnv moved("LOCALAPPDATA", other_data.path().c_str());
  std::filesystem::copy_file(source, feishuauth::TokenCachePath("cli_a", "ou_new"));
  secret::KeyCache other_keys;
  auto foreign = feishuauth::LoadCachedToken(other_keys, "cli_a", "ou_new");
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(foreign->contains("access_token"));
  EXPECT_EQ((*foreign)["open_id"], "ou_new");
}

}  // namespace
}  // namespace orv::test
