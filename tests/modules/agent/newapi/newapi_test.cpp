// The gateway account service, its routes, the sign-in step and the model-choice step, against
// a fake gateway on loopback.
#include <gtest/gtest.h>

#include <chrono>

#include "common/identity/user.h"
#include "fakes/newapi_gateway.h"
#include "modules/agent/model/billing.h"
#include "modules/agent/model/session.h"
#include "modules/agent/newapi/newapi.h"
#include "modules/agent/kit/model_gateway.h"
#include "platform/db/mapper.h"
#include "support/backoffice_fixture.h"

namespace orv::agent::newapi {
namespace {

using test::HttpResponse;

// Runs the account service inside a real test server while a fake gateway on loopback counts the
// requests it gets, so a scenario can check both what the server answered or stored and what it
// sent out. The fixture writes the gateway settings through the config route; sign-in, the
// administrator routes, the model-choice step and credits then act on them. Order matters: the
// gateway must be enabled before an account can open, and models must be synced before the step
// can choose one. Name, token and password rules are checked as plain functions, without a server.
Json Model(const std::string& name) {
  Json m = Json::object();
  m["model_name"] = name;
  m["type"] = "chat";
  m["vendor_name"] = "vendor";
  m["tags"] = Json::array({"t"});
  return m;
}

class NewAPITest : public test::BackofficeTest {
 protected:
  void SetUp() override {
    BackofficeTest::SetUp();
    // Limits of half a second and one and a half seconds keep the hanging-gateway test short: it
    // expects an answer in under 4 seconds from a gateway that stalls for 5.
    server_.server().Services().Emplace<CallLimits>(CallLimits{std::chrono::milliseconds(500),
                                                               std::chrono::milliseconds(1500)});
  }

  // A complete settings group with the fake gateway's real administrator login, so a test changes
  // just the field it is about. The default quota is in whole units: 10 here arrives at the
  // gateway as 10 * 500000.
  Json Group(bool enabled, const std::string& base_url) {
    Json g = Json::object();
    g["enabled"] = enabled;
    g["base_url"] = base_url;
    g["admin_username"] = gateway_.AdminName();
    g["admin_password"] = gateway_.AdminPassword();
    g["default_quota"] = 10;
    g["default_model"] = "";
    return g;
  }
  // Goes through the config route instead of the database, so a test's settings pass the same
  // checks as an administrator's.
  void Configure(const Json& group) {
    Json body = Json::object();
    body["value"] = group;
    Ok("PUT", "/api/config/newapi_service", body);
  }
  // The trailing slash is deliberate. Sign-in reports the address exactly as entered, slash
  // included, while the provider address built from it must not end up with a double slash before
  // "v1".
  void Enable() { Configure(Group(true, gateway_.URL() + "/")); }

  HttpResponse SignIn(const std::string& name, const std::string& password) {
    Json body = {{"username", name}, {"password", password}};
    return test::PostJSON(server_.URL("/api/auth/login"), json::Dump(body));
  }
  // Reads the row anew on each call, because the server writes the account fields there and a copy
  // held by the test would be stale. A missing row fails at value().
  identity::User StoredUser(int64_t id) { return db::FindById(DB(), identity::UserModel(), id).value(); }
  Env TestEnv() { return EnvOf(server_.server().Context()); }
  // Repeats the naming rule without its cut. "kuv_", "_" and "plain" take 10 bytes, so this
  // matches the 18-byte limit for ids of up to 8 digits.
  std::string GatewayName() { return "kuv_" + std::to_string(user_id_) + "_plain"; }

  fakes::NewAPIGateway gateway_;
};

// The prefix and id count towards the 18 bytes. "kuv_12345_" takes 10 and leaves 8, hence
// "administ". "kuv_12_" takes 7 and each Chinese character 3, so three characters end at byte 16;
// a plain byte cut would split the fourth and leave invalid UTF-8.
TEST(GatewayNames, CutAtEighteenBytesOnACharacterBoundary) {
  struct Case {
    int64_t id;
    std::string username;
    std::string want;
  } cases[] = {
      {7, "demo", "kuv_7_demo"},
      {12345, "administrator", "kuv_12345_administ"},
      {12, "数据分析师", "kuv_12_数据分"},  // the fourth character would end at byte 19
  };
  for (const auto& c : cases) {
    identity::User u;
    u.id = c.id;
    u.username = c.username;
    EXPECT_EQ(GatewayUserName(u), c.want) << c.username;
  }
}

// Blanks are trimmed before the prefix is looked at, so "  sk-abc " does not gain a second "sk-".
// A token with asterisks is a masked display value and becomes empty, which the sign-in test
// relies on to force a new set-up.
TEST(GatewayTokens, NormalForm) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {{"abc", "sk-abc"}, {"  sk-abc ", "sk-abc"}, {"", ""}, {"   ", ""}, {"sk-ab**cd", ""}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeToken(c.in), c.want) << "[" << c.in << "]";
}

TEST(GatewayPasswords, SixteenCharactersOfTheAlphabet) {
  auto a = RandomPassword();
  auto b = RandomPassword();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  // The alphabet leaves out I, O, l, 0 and 1, which are easily misread.
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST_F(NewAPITest, SignInOpensTheAccountOnceAndReLinkingKeepsItsQuota) {
  Enable();
  // The models are sent in reverse name order, so the default "m-a" expected below cannot simply
  // be the first one received.
  gateway_.SetModels(Json::array({Model("m-b"), Model("m-a")}));
  ASSERT_EQ(json::GetInt(Ok("POST", "/api/agent/newapi/admin/sync-models")["data"], "count"), 2);

  auto first = SignIn("plain", "secret123");
  ASSERT_EQ(first.status, 200) << first.body;
  const Json answer = Parse(first);
  ASSERT_EQ(gateway_.TokenKeys().size(), 1u);
  // The gateway keeps the key without its prefix; the answer carries the normal form with "sk-".
  EXPECT_EQ(json::GetString(answer, "newapi_token_key"), "sk-" + gateway_.TokenKeys()[0]);
  EXPECT_EQ(answer["newapi_models"].size(), 2u);
  EXPECT_EQ(json::GetString(answer, "newapi_default_model"), "m-a");
  auto account = gateway_.Find(GatewayName());
  ASSERT_TRUE(account);
  // 10 units at 500000 each make 5000000, given in the single quota request checked next.
  EXPECT_EQ(account->quota, 10 * 500000);
  ASSERT_EQ(gateway_.QuotaAdds().size(), 1u);

  // The account's secrets are sealed on the user row.
  identity::User stored = StoredUser(user_id_);
  EXPECT_EQ(stored.newapi_user_id, account->id);
  EXPECT_TRUE(secret::IsSealed(stored.newapi_token_key));
  EXPECT_TRUE(secret::IsSealed(stored.newapi_password));
  // The fake gateway sees the password in the clear, which shows that a generated one of 16
  // characters was sent and not the sealed text.
  EXPECT_EQ(account->password.size(), 16u);

  // Linked with a usable token: the next sign-in sends nothing.
  const int logins = gateway_.Count("POST /api/user/login");
  ASSERT_EQ(SignIn("plain", "secret123").status, 200);
  EXPECT_EQ(gateway_.Count("POST /api/user/login"), logins);

  // A masked stored token sends the set-up again: the existing account is found, keeps what it
  // holds (also what it spent down to), and gets a new token.
  ASSERT_TRUE(db::UpdateById(DB(), identity::UserModel(), user_id_, {{"newapi_token_key", db::V("sk-****")}}));
  auto again = SignIn("plain", "secret123");
  ASSERT_EQ(again.status, 200);
  ASSERT_EQ(gateway_.TokenKeys().size(), 2u);
  EXPECT_EQ(json::GetString(Parse(again), "newapi_token_key"), "sk-" + gateway_.TokenKeys()[1]);
  // A second default quota would show here as 20 * 500000.
  EXPECT_EQ(gateway_.Find(GatewayName())->quota, 10 * 500000);
  EXPECT_EQ(gateway_.QuotaAdds().size(), 1u);
  EXPECT_EQ(gateway_.Find(GatewayName())->password, account->password);  // the stored one is reused

  // The user's own sync data shows the token.
  auto sync = Call("GET", "/api/agent/newapi/syncdata", user_);
  EXPECT_EQ(json::GetString(Parse(sync)["data"], "newapi_token_key"), "sk-" + gateway_.TokenKeys()[1]);
}

TEST_F(NewAPITest, AHangingGatewayDoesNotHoldSignIn) {
  Enable();
  gateway_.HangFor(std::chrono::seconds(5));
  const auto start = std::chrono::steady_clock::now();
  auto r = SignIn("plain", "secret123");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 200) << r.body;
  // The gateway stalls for 5 seconds, so finishing under 4 proves that the server gave up by its
  // own limits and did not wait for the reply.
  EXPECT_LT(took, std::chrono::seconds(4));
  const Json answer = Parse(r);
  // Sign-in still succeeds and names the gateway address, but carries no token, and the user row
  // stays unlinked.
  EXPECT_FALSE(answer.contains("newapi_token_key"));
  EXPECT_EQ(json::GetString(answer, "newapi_base_url"), gateway_.URL() + "/");
  EXPECT_FALSE(StoredUser(user_id_).newapi_user_id);
}

TEST_F(NewAPITest, SetUpStopsAtTheFirstFailingStep) {
  // A wrong administrator password: the login error, nothing written.
  Json group = Group(true, gateway_.URL());
  group["admin_password"] = "wrong";
  Configure(group);
  auto r = Call("POST", "/api/agent/newapi/admin/ensure-user/" + std::to_string(user_id_), admin_);
  EXPECT_EQ(json::GetString(Parse(r), "message"), "NewAPI 登录失败: 用户名或密码错误");
  EXPECT_FALSE(StoredUser(user_id_).newapi_user_id);

  // A gateway that refuses the default quota of a new account: the set-up fails.
  Enable();
  gateway_.RefuseQuota(true);
  // The administrator login is right this time, so the failure comes from the quota step. The
  // gateway user id must not be stored for a half-finished set-up.
  r = Call("POST", "/api/agent/newapi/admin/ensure-user/" + std::to_string(user_id_), admin_);
  EXPECT_FALSE(json::GetBool(Parse(r), "success"));
  EXPECT_FALSE(StoredUser(user_id_).newapi_user_id);
}

TEST_F(NewAPITest, AdministratorRoutesRefuseOtherUsers) {
  Enable();
  for (const std::string path : {"/api/agent/newapi/admin/sync-models", "/api/agent/newapi/admin/reset-token/1",
                                 "/api/agent/newapi/admin/ensure-user/1"}) {
    auto r = Call("POST", path, user_);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(Detail(r), "仅管理员可执行此操作") << path;
  }
  // Three different refusals: a user that does not exist is 404, an id that is no number is 400,
  // and an existing user without a gateway account gets a message in the body.
  EXPECT_EQ(Call("POST", "/api/agent/newapi/admin/reset-token/999", admin_).status, 404);
  EXPECT_EQ(Call("POST", "/api/agent/newapi/admin/ensure-user/x", admin_).status, 400);
  auto no_account = Call("POST", "/api/agent/newapi/admin/reset-token/" + std::to_string(user_id_), admin_);
  EXPECT_EQ(json::GetString(Parse(no_account), "message"), "重置失败，请检查 NewAPI 配置");
}

TEST_F(NewAPITest, ModelMirrorKeepsOneRecordPerNameAndMarksTheMissing) {
  Enable();
  // Four entries make two records: the repeated "m-a" counts once and the blank name is dropped.
  gateway_.SetModels(Json::array({Model("m-a"), Model("m-a"), Model(" "), Model("m-b")}));
  EXPECT_EQ(json::GetInt(Ok("POST", "/api/agent/newapi/admin/sync-models")["data"], "count"), 2);
  gateway_.SetModels(Json::array({Model("m-b")}));
  auto synced = Ok("POST", "/api/agent/newapi/admin/sync-models");
  EXPECT_EQ(json::GetString(synced, "message"), "同步完成，共 1 个模型");

  auto stored = db::Query(DB(), model::NewAPIModelModel()).Order("\"model_name\"").All().value();
  ASSERT_EQ(stored.size(), 2u);
  // Ordering by name puts "m-a" first. Its record is kept but marked unavailable, and the users'
  // list below leaves it out.
  EXPECT_FALSE(stored[0].available);
  EXPECT_TRUE(stored[1].available);
  auto listed = Parse(Call("GET", "/api/agent/newapi/models", user_));
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(json::GetString(listed["data"][0], "model_name"), "m-b");
  EXPECT_EQ(listed["data"][0]["tags"], Json::array({"t"}));
}

TEST_F(NewAPITest, RunsGoThroughTheGatewayWithTheUsersToken) {
  auto step = server_.server().Services().Get<kit::ModelGatewaySlot>().Step();
  ASSERT_TRUE(step);
  model::Session session;
  session.user_id = user_id_;
  // The step's answer has two layers. An empty optional means the run is not claimed; a claimed
  // run holds either a provider with its model or an error.
  EXPECT_FALSE(step(nullptr, session, "m-a")) << "a disabled gateway leaves the run to the stored providers";

  Enable();
  auto none = step(nullptr, session, "m-a");
  ASSERT_TRUE(none && !*none);
  EXPECT_EQ(none->error().message, "NewAPI 未同步可用模型");

  gateway_.SetModels(Json::array({Model("m-b"), Model("m-a")}));
  Ok("POST", "/api/agent/newapi/admin/sync-models");
  auto linked = step(nullptr, session, "m-a");  // opens the account
  ASSERT_TRUE(linked && *linked) << (linked && !*linked ? linked->error().message : "not claimed");
  EXPECT_EQ((*linked)->provider.base_url, gateway_.URL() + "/v1");
  EXPECT_EQ(gateway_.Count("POST /api/token/"), 1);

  // Linked: the address only shapes the provider's.
  struct Case {
    std::string base_url;
    std::string wanted;
    std::string want_base;
    std::string want_model;
  } cases[] = {
      {gateway_.URL() + "/V1/", "m-b", gateway_.URL() + "/V1", "m-b"},
      {gateway_.URL() + "/api", "unknown", gateway_.URL() + "/api/v1", "m-a"},
  };
  // "/V1/" loses its slash and gains no second version part, as the suffix is recognised in upper
  // case too; "/api" gains "/v1". A model that was not synced falls back to "m-a".
  for (const auto& c : cases) {
    Json group = Group(true, c.base_url);
    Configure(group);
    auto chosen = step(nullptr, session, c.wanted);
    ASSERT_TRUE(chosen && *chosen) << (chosen && !*chosen ? chosen->error().message : "not claimed");
    EXPECT_EQ((*chosen)->provider.base_url, c.want_base);
    EXPECT_EQ((*chosen)->model, c.want_model);
    // The token from the first linking is still used after the address changed.
    EXPECT_EQ((*chosen)->provider.api_key, "sk-" + gateway_.TokenKeys().front());
  }
}

TEST_F(NewAPITest, CreditsAddWholeUnitsAndReportTheBalances) {
  Enable();
  identity::User user = StoredUser(user_id_);
  Env env = TestEnv();
  // Crediting opens the missing account first. The default 10 units and the credited 0.5 make
  // 10.5, sent as two quota requests; the second is 0.5 * 500000 = 250000.
  Credit c = CreditUser(env, user, 0.5);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.before, 0);  // no account yet
  EXPECT_DOUBLE_EQ(c.after, 10.5);
  ASSERT_EQ(gateway_.QuotaAdds().size(), 2u);
  EXPECT_EQ(gateway_.QuotaAdds()[1].value, 250000);

  auto quota = Parse(Call("GET", "/api/agent/newapi/quota", user_));
  EXPECT_DOUBLE_EQ(json::GetDouble(quota["data"], "remain_quota"), 10.5);

  gateway_.RefuseQuota(true);
  // Crediting linked the account on the server side, so the row is read again before the next
  // credit.
  user = StoredUser(user_id_);
  Credit refused = CreditUser(env, user, 3);
  EXPECT_FALSE(refused.ok);
  EXPECT_DOUBLE_EQ(refused.after, refused.before);
}

TEST_F(NewAPITest, SyncDataOfADisabledGatewayOpensNoAccount) {
  Configure(Group(false, gateway_.URL()));
  auto r = Parse(Call("GET", "/api/agent/newapi/syncdata", user_));
  EXPECT_EQ(json::GetString(r["data"], "newapi_base_url"), gateway_.URL());
  EXPECT_EQ(json::GetString(r["data"], "newapi_token_key"), "");
  EXPECT_EQ(r["data"]["newapi_models"], Json::array());
  // Reading the sync data must not even log in to the gateway while it is disabled.
  EXPECT_EQ(gateway_.Count("POST /api/user/login"), 0);
}

TEST_F(NewAPITest, AChangedAddressNeedsThePasswordAgain) {
  Configure(Group(true, gateway_.URL()));
  Json masked = Group(true, "http://elsewhere.invalid");
  // The mask stands for "keep the stored password". Accepting it together with a new address would
  // send the stored password to another host.
  masked["admin_password"] = "********";
  Json body = Json::object();
  body["value"] = masked;
  auto refused = Call("PUT", "/api/config/newapi_service", admin_, body);
  EXPECT_EQ(refused.status, 400);

  // A trailing slash alone is no change of address, so the mask is accepted.
  masked["base_url"] = gateway_.URL() + "/";  // the same address
  body["value"] = masked;
  EXPECT_EQ(Call("PUT", "/api/config/newapi_service", admin_, body).status, 200);

  // With the password typed again the new address is saved, although a name under ".invalid" never
  // resolves: saving does not depend on reaching the gateway.
  Json retyped = Group(true, "http://elsewhere.invalid");
  body["value"] = retyped;
  EXPECT_EQ(Call("PUT", "/api/config/newapi_service", admin_, body).status, 200);
}

}  // namespace
}  // namespace orv::agent::newapi
