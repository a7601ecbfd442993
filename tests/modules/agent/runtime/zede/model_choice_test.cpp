/*
 * Checks how a run picks its provider and model, using a seeded database and a fake remote
 * platform. A test first writes provider, model and session rows and any settings, then Choose
 * passes the session id and the run's payload to ChooseRunModel. Outcome shortens the result to
 * "provider/model" or the error text, so one table can hold successes and failures. Together the
 * tests fix the order of the steps: a usable model record first, then the remote platform, then
 * the gateway, then the local providers. The local source skips both the remote platform and the
 * gateway.
 */
#include "modules/agent/runtime/zede/model_choice.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/auth/auth.h"
#include "common/contract/context.h"
#include "common/secret/secret.h"
#include "fakes/remote_platform.h"
#include "modules/agent/model/provider.h"
#include "modules/agent/model/session.h"
#include "modules/agent/runtime/zede/turn.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"
#include "run_context_fixture.h"
#include "support/seeded_db.h"
#include "support/test_support.h"

namespace orv::test {
namespace {

namespace zede = agent::zede;
using agent::model::ModelConfig;
using agent::model::Provider;

constexpr char kKeyPath[] = "/api/agent/newapi/syncdata";
constexpr char kGateway[] = "http://gw.example/v1";

// Hybrid mode stays off unless a test turns it on.
class ModelChoiceTest : public RunContextTest {
 protected:
  // The tests call this before choosing a run, as the choice reads these settings. The key in the
  // answer has blanks around it, so expecting it without them also checks the trimming.
  void HybridOn() {
    mc_.settings.Sys.Extra["remote_platform_url"] = remote_.URL();
    mc_.settings.Sys.Extra["ai_gateway_url"] = kGateway;
    remote_.Answer(kKeyPath, 200, R"({"data":{"newapi_token_key":" sk-remote "}})");
  }

  // A provider row with its models ("id*" marks a default model); its key stored sealed.
  Provider AddProvider(const std::string& name, const std::string& base_url, bool is_default, bool enabled,
                       const std::vector<std::string>& models, const std::string& catalog_id = "") {
    Provider p;
    p.catalog_id = catalog_id;
    p.name = name;
    p.base_url = base_url;
    // Sealed with the key cache of the same context that ChooseRunModel receives, so it can be
    // opened again there. The key contains the provider's name, which shows whose key a run ended
    // up with.
    p.api_key = *secret::Seal(mc_.Service<secret::KeyCache>(), "sk-" + name);
    p.provider_type = "openai-compatible";
    p.is_default = is_default;
    p.is_enabled = enabled;
    // The insert has to fill p.id, since the model rows below refer to it.
    EXPECT_TRUE(db::InsertColumns(DB(), agent::model::ProviderModel(), p,
                                  {"catalog_id", "name", "base_url", "api_key", "provider_type", "is_default",
                                   "is_enabled"}));
    // The id is taken by value because the marker is cut off before storing: "b2*" becomes model
    // b2 with is_default set.
    for (std::string id : models) {
      ModelConfig m;
      m.provider_id = p.id;
      m.is_default = id.ends_with("*");
      if (m.is_default) id.pop_back();
      m.name = id;
      m.model_id = id;
      EXPECT_TRUE(db::InsertColumns(DB(), agent::model::ModelConfigModel(), m,
                                    {"provider_id", "name", "model_id", "is_default"}));
      // Added after the insert, so the copy carries the row id that ModelRecordID looks up later.
      p.models.push_back(m);
    }
    return p;
  }

  int64_t ModelRecordID(const Provider& p, const std::string& model_id) {
    for (const auto& m : p.models)
      if (m.model_id == model_id) return m.id;
    // An unknown model marks the test as failed and returns 0 instead of stopping it.
    ADD_FAILURE() << "no model " << model_id;
    return 0;
  }

  std::string AddSession(const Json& config, int64_t user_id = 7) {
    agent::model::Session s;
    // The counter gives each session of a test its own id, so Outcome can be called many times
    // against the same database.
    s.session_id = "s" + std::to_string(++sessions_);
    s.user_id = user_id;
    s.config_json = json::Dump(config);
    EXPECT_TRUE(agent::model::InsertSession(DB(), s));
    return s.session_id;
  }

  Result<zede::RunRecord> Choose(const std::string& session_id, const Json& payload = Json::object()) {
    return zede::ChooseRunModel(mc_, Context::Background(), session_id, payload);
  }

  // "provider/model", or the error text.
  std::string Outcome(const Json& config, const Json& payload = Json::object()) {
    // Each call stores a new session, so the config of one case cannot affect the next.
    auto run = Choose(AddSession(config), payload);
    if (!run) return run.error().message;
    return run->provider.name + "/" + run->model;
  }

  fakes::RemotePlatform remote_;
  int sessions_ = 0;
};

TEST_F(ModelChoiceTest, LocalRulesFollowTheSessionConfigAndThePayload) {
  // Three of the four providers offer "shared". Alpha has a lower id than beta but beta is the
  // default, so getting beta for that model shows that the default flag counts before the id.
  const Provider alpha = AddProvider("alpha", "http://127.0.0.1:9/v1", false, true, {"a1*", "shared"});
  const Provider beta = AddProvider("beta", "http://127.0.0.1:9/v1", true, true, {"b1", "shared", "b2*"});
  // This provider is disabled and the next one has no base URL, so neither can serve a run. Their
  // models are there to show where the choice goes instead.
  const Provider off = AddProvider("off", "http://127.0.0.1:9/v1", false, false, {"c1*", "shared"});
  const Provider blank = AddProvider("blank", "", false, true, {"d1*"});

  struct Case {
    const char* name;
    Json config;
    Json payload;
    std::string want;
  };
  // The requested model comes from the payload if it is text, else from model_name if that key is
  // present, else from model_id. An empty model_name still hides model_id "a1", so no model is
  // requested and beta's default b2 is used. The record id with 0.7 added must be cut to the whole
  // number and find alpha's a1. An id given as text is ignored, while a number without a row falls
  // through to the model name.
  const Case cases[] = {
      {"nothing chosen: the default provider's default model", Json::object(), Json::object(), "beta/b2"},
      {"model id offered by one provider", {{"model_id", "a1"}}, Json::object(), "alpha/a1"},
      {"model_name replaces model_id; the default provider wins a shared model",
       {{"model_id", "a1"}, {"model_name", "shared"}}, Json::object(), "beta/shared"},
      {"an empty model_name replaces model_id too", {{"model_id", "a1"}, {"model_name", ""}}, Json::object(),
       "beta/b2"},
      {"the requested model beats the config", {{"model_name", "b1"}}, {{"model", "a1"}}, "alpha/a1"},
      {"a non-text requested model counts as none", {{"model_name", "b1"}}, {{"model", 5}}, "beta/b1"},
      {"a model record wins over the request and the remote source",
       {{"model_config_id", ModelRecordID(alpha, "a1") + 0.7}, {"model_source", " Remote "}},
       {{"model", "b1"}}, "alpha/a1"},
      {"a record of a disabled provider falls to another offering its model",
       {{"model_config_id", ModelRecordID(off, "shared")}}, Json::object(), "beta/shared"},
      {"a record of a disabled provider that nobody else offers",
       {{"model_config_id", ModelRecordID(off, "c1")}}, Json::object(), "所选模型供应商未启用"},
      {"a record of a provider without base URL", {{"model_config_id", ModelRecordID(blank, "d1")}},
       Json::object(), "所选模型供应商未启用"},
      {"a missing record falls through to the model", {{"model_config_id", 99999}, {"model_id", "a1"}},
       Json::object(), "alpha/a1"},
      {"a record id given as text is no id", {{"model_config_id", "1"}, {"model_source", "local"}}, Json::object(),
       "beta/b2"},
      {"local source: an unknown model goes to the default provider as requested",
       {{"model_source", "LOCAL"}, {"model_id", "nowhere"}}, Json::object(), "beta/nowhere"},
      {"no source: an unknown model goes to the default provider too", {{"model_id", "nowhere"}}, Json::object(),
       "beta/nowhere"},
      {"a disabled provider's model is not found by id", {{"model_id", "c1"}}, Json::object(), "beta/c1"},
      {"remote source without the remote platform", {{"model_source", "remote"}}, Json::object(),
       "远程模型供应商不可用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(c.config, c.payload), c.want);
  }
  // With the remote platform off, no key is requested, not even for the remote source, which fails
  // before that point.
  EXPECT_EQ(remote_.Count(kKeyPath), 0);
}

TEST_F(ModelChoiceTest, FallbackProviderAndItsFailures) {
  struct Case {
    const char* name;
    // Run inside the loop after the tables are cleared, so the rows of a case exist only for that
    // case.
    std::function<void()> setup;
    Json config;
    std::string want;
  };
  // The fallback takes the default provider, or else the lowest id, and then its default model, or
  // else its first one. Providers that are disabled or have an empty address are not candidates at
  // all. An address of blanks does pass that selection and fails later with its own message, so
  // the two cases expect different errors.
  const Case cases[] = {
      {"no provider at all", [] {}, Json::object(), "请先配置模型供应商"},
      {"only disabled or address-less providers",
       [&] {
         AddProvider("off", "http://127.0.0.1:9/v1", true, false, {"m*"});
         AddProvider("blank", "", false, true, {"m*"});
       },
       Json::object(), "请先配置模型供应商"},
      {"no default: the lowest id",
       [&] {
         AddProvider("first", "http://127.0.0.1:9/v1", false, true, {"f1", "f2*"});
         AddProvider("second", "http://127.0.0.1:9/v1", false, true, {"s1*"});
       },
       Json::object(), "first/f2"},
      {"no default model: the first model",
       [&] { AddProvider("first", "http://127.0.0.1:9/v1", false, true, {"f1", "f2"}); }, Json::object(),
       "first/f1"},
      {"equal providers offering one model: the lower id",
       [&] {
         AddProvider("first", "http://127.0.0.1:9/v1", false, true, {"x"});
         AddProvider("second", "http://127.0.0.1:9/v1", false, true, {"x"});
       },
       {{"model_id", "x"}}, "first/x"},
      {"a provider without models", [&] { AddProvider("empty", "http://127.0.0.1:9/v1", true, true, {}); },
       {{"model_source", "local"}}, "请先配置模型"},
      {"a base URL of blanks", [&] { AddProvider("spaces", "   ", true, true, {"m*"}); }, {{"model_source", "local"}},
       "模型供应商 Base URL 为空，请在模型配置中填写 Base URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A default provider left over from the case before would win over the rows of the next one.
    ASSERT_TRUE(DB().Exec("DELETE FROM agent_model_configs"));
    ASSERT_TRUE(DB().Exec("DELETE FROM agent_model_providers"));
    c.setup();
    EXPECT_EQ(Outcome(c.config), c.want);
  }
}

TEST_F(ModelChoiceTest, RecordCarriesTheSessionTheOpenedKeyAndAllModels) {
  AddProvider("beta", "http://127.0.0.1:9/v1/", true, true, {"b1", "b2*"}, "deepseek");
  // A key stored before sealing existed is used as it is.
  ASSERT_TRUE(DB().Exec("UPDATE agent_model_providers SET api_key = 'sk-plain' WHERE name = 'beta'"));
  // The default model is b2, so getting b1 shows that the config was followed.
  const std::string id = AddSession({{"model_id", "b1"}});
  auto run = Choose(id);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->session.session_id, id);
  EXPECT_EQ(run->session.user_id, 7);
  EXPECT_EQ(run->provider.catalog_id, "deepseek");
  EXPECT_EQ(run->provider.api_key, "sk-plain");
  // The record holds all models of the provider and not just the chosen one; the request extras
  // later search this list for the settings of the run's model.
  EXPECT_EQ(run->provider.models.size(), 2u);
  EXPECT_EQ(run->model, "b1");

  ASSERT_TRUE(DB().Exec("DELETE FROM agent_model_providers"));
  // The earlier run read a plain key. This one is stored sealed, and the record must carry it
  // opened, ready for use.
  AddProvider("sealed", "http://127.0.0.1:9/v1", true, true, {"m*"});
  run = Choose(id, {{"model", "m"}});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->provider.api_key, "sk-sealed");

  // A session id without a row gives an error, not an empty record.
  EXPECT_EQ(Choose("nope").error().message, "会话不存在");
}

TEST_F(ModelChoiceTest, RemotePlatformServesRunsUnlessTheSourceIsLocal) {
  HybridOn();
  // The local provider offers b1 as well, so a remote result shows that the remote platform is
  // asked first.
  AddProvider("beta", "http://127.0.0.1:9/v1", true, true, {"b1*"});
  const std::string sid = AddSession({{"model_id", "b1"}});

  // The token in the payload is trimmed before it is sent on, as the last header seen by the fake
  // shows.
  auto run = Choose(sid, {{"_hybrid_remote_authorization", "  Bearer from-payload "}});
  ASSERT_TRUE(run) << run.error().message;
  const Provider& p = run->provider;
  EXPECT_EQ(p.name, "Remote Platform");
  EXPECT_EQ(p.provider_type, "openai");
  EXPECT_EQ(p.base_url, kGateway);
  EXPECT_EQ(p.api_key, "sk-remote");
  // This provider is built in memory and not read from a row, so it has id 0, no catalogue id and
  // just the one requested model.
  EXPECT_EQ(p.catalog_id, "");
  EXPECT_EQ(p.id, 0);
  EXPECT_TRUE(p.is_default && p.is_enabled);
  ASSERT_EQ(p.models.size(), 1u);
  EXPECT_EQ(p.models[0].model_id, "b1");
  EXPECT_EQ(p.models[0].name, "b1");
  EXPECT_TRUE(p.models[0].is_default);
  EXPECT_EQ(run->model, "b1");
  EXPECT_EQ(remote_.Seen().back(), "Bearer from-payload");

  // Without a token in the payload, the one remembered for the session's user.
  mc_.Service<auth::RemoteAuthorizations>().Put(7, "Bearer remembered");
  // AddSession uses user 7 by default, the user the token was stored for. A payload token of
  // blanks counts as none, so the remembered one is sent.
  ASSERT_TRUE(Choose(sid, {{"_hybrid_remote_authorization", "  "}}));
  EXPECT_EQ(remote_.Seen().back(), "Bearer remembered");

  // With the local source the remote platform is never asked.
  const int asked = remote_.Count(kKeyPath);
  EXPECT_EQ(Outcome({{"model_source", "local"}, {"model_id", "b1"}}), "beta/b1");
  EXPECT_EQ(remote_.Count(kKeyPath), asked);
}

TEST_F(ModelChoiceTest, RemotePlatformFailuresEndTheChoice) {
  HybridOn();
  // This provider could serve b1, yet the failing cases must not fall back to it: once the remote
  // platform is in charge, its error ends the choice.
  AddProvider("beta", "http://127.0.0.1:9/v1", true, true, {"b1*"});
  struct Case {
    const char* name;
    Json config;
    Json payload;
    std::string want;
  };
  // A missing token is an error even when the session names no source. Only the explicit local
  // source reaches beta.
  const Case cases[] = {
      {"remote source without a token", {{"model_source", "remote"}, {"model_id", "b1"}}, Json::object(),
       "远程平台登录令牌为空，请重新登录"},
      {"a model and no source without a token", {{"model_id", "b1"}}, Json::object(),
       "远程平台登录令牌为空，请重新登录"},
      {"a token but no model", {{"model_source", "remote"}}, {{"_hybrid_remote_authorization", "Bearer t"}},
       "远程模型不能为空，请先选择可用模型"},
      {"local source uses the local providers", {{"model_source", "local"}}, Json::object(), "beta/b1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(c.config, c.payload), c.want);
  }

  // Replaces the answer set by HybridOn, so the next run has a token but is refused.
  remote_.Answer(kKeyPath, 401, R"({"detail":"Invalid token"})");
  auto refused = Outcome({{"model_id", "b1"}}, {{"_hybrid_remote_authorization", "Bearer t"}});
  // Only the start is compared, which leaves the rest of the message open.
  EXPECT_TRUE(refused.starts_with("获取远程 AI Token 失败")) << refused;
}

TEST_F(ModelChoiceTest, RemoteManagedDefaultProviderGoesToTheRemotePlatform) {
  AddProvider("beta", "http://127.0.0.1:9/v1", false, true, {"b1*"});
  // The default provider has no base URL of its own and is recognised as managed by the remote
  // platform. An error is expected although beta is enabled and could serve.
  AddProvider("OrvaneAI", "", true, true, {"r1", "r2*"}, "tobrin-ai");
  // Without the remote platform (and no gateway) the remote-managed default cannot serve.
  EXPECT_EQ(Outcome(Json::object()), "远程模型供应商不可用");

  HybridOn();
  // Nothing was requested, so the default model r2 of the managed provider becomes the model asked
  // of the remote platform.
  EXPECT_EQ(Outcome(Json::object(), {{"_hybrid_remote_authorization", "Bearer t"}}), "Remote Platform/r2");
}

TEST_F(ModelChoiceTest, GatewayStepComesAfterTheRemotePlatformAndBeforeLocalProviders) {
  AddProvider("beta", "http://127.0.0.1:9/v1", true, true, {"b1*"});
  std::atomic<int> asked = 0;
  zede::Claim answer;  // what the fake gateway says next
  // The gateway reads the answer by reference, so assigning a new answer changes the next run
  // without installing it again. It refers to locals of this test, so no run may be chosen after
  // the test body ends.
  mc_.Service<zede::ModelGatewaySlot>().Install(
      [&](const ContextPtr&, const agent::model::Session& s, const std::string& model) -> zede::Claim {
        ++asked;
        EXPECT_EQ(s.user_id, 7);
        EXPECT_EQ(model, "b1");
        return answer;
      });
  const Json config = {{"model_id", "b1"}};

  // A default-built claim means that the gateway passes, and the choice goes on to the local
  // providers.
  EXPECT_EQ(Outcome(config), "beta/b1");  // the gateway does not serve this run
  Provider gw;
  gw.name = "NewAPI";
  // A claimed provider is used together with the model name from the claim, which may differ from
  // the requested b1.
  answer = zede::ClaimedProvider{gw, "gw-model"};
  EXPECT_EQ(Outcome(config), "NewAPI/gw-model");
  // A claim that holds an error ends the choice with that message; beta is not tried.
  answer = Result<zede::ClaimedProvider>(Fail("NewAPI 用户令牌为空"));
  EXPECT_EQ(Outcome(config), "NewAPI 用户令牌为空");
  // One question for each of the three runs so far. The count must stay at 3 to the end, since the
  // later runs are settled without the gateway.
  EXPECT_EQ(asked, 3);

  // Never asked for the local source or a model record, nor when the remote platform serves.
  EXPECT_EQ(Outcome({{"model_id", "b1"}, {"model_source", "local"}}), "beta/b1");
  HybridOn();
  EXPECT_EQ(Outcome(config, {{"_hybrid_remote_authorization", "Bearer t"}}), "Remote Platform/b1");
  EXPECT_EQ(asked, 3);
}

TEST(ModelChoiceURLTest, ChatCompletionsAddressOfABaseURL) {
  // Trailing slashes are removed first, then the path is added unless the address already ends
  // with it. That order matters for the last case: checked with its slash still on, it would get
  // the path twice.
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/v1", "http://h/v1/chat/completions"},
      {"http://h/v1///", "http://h/v1/chat/completions"},
      {"http://h/v1/chat/completions", "http://h/v1/chat/completions"},
      {"http://h/v1/chat/completions/", "http://h/v1/chat/completions"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(zede::ChatCompletionsURL(base), want) << base;
}

}  // namespace
}  // namespace orv::test
