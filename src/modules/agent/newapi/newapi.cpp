/*
 * Answers the gateway routes and carries the gateway into sign-in, runs and recharges. A route
 * handler builds an Env from the module context, calls the account and model functions on it and
 * turns the outcome into a described record, with gateway trouble as an ordinary answer and a
 * wrong caller or unknown user as an error. Register mounts the routes, then installs two steps in
 * shared services, through which sign-in reaches LoginInfo and a run reaches RuntimeProvider.
 * Missing accounts are opened through EnsureUser, which writes the new account's fields into the
 * user it is given, so callers holding a const user pass a copy.
 */
#include "modules/agent/newapi/newapi.h"

#include <fmt/format.h>

#include "common/auth/auth.h"
#include "common/auth/request.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/record/schema.h"
#include "common/response/envelope.h"
#include "common/response/response.h"
#include "modules/agent/kit/model_gateway.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::newapi {
namespace {

using orv::contract::Access;
using orv::contract::ModuleContext;
using identity::User;

// For gateway trouble that the route answers as a normal value; a refused caller or an unknown
// user goes out through Fail instead.
Json Failure(std::string_view message) { return response::ApiResponse(false, message); }

// The answers of the gateway routes. A failure is answered {"success": false, "message"}.
struct ModelList {
  bool success = true;
  Json data;  // the gateway's models as mirrored
  std::string default_model;
};
BOOST_DESCRIBE_STRUCT(ModelList, (), (success, data, default_model))
struct GatewayData {
  // The key here is the opened token the client can use, while the user column of the same name
  // holds sealed text.
  std::string newapi_token_key, newapi_base_url;
  Json newapi_models;
  std::string newapi_default_model;
};
BOOST_DESCRIBE_STRUCT(GatewayData, (), (newapi_token_key, newapi_base_url, newapi_models, newapi_default_model))
struct SyncAnswer {
  bool success = true;
  GatewayData data;
};
BOOST_DESCRIBE_STRUCT(SyncAnswer, (), (success, data))
struct QuotaData {
  // Both in yuan: UserQuota has already divided the gateway's units.
  double used_quota = 0, remain_quota = 0;
};
BOOST_DESCRIBE_STRUCT(QuotaData, (), (used_quota, remain_quota))
struct QuotaAnswer {
  bool success = true;
  QuotaData data;
};
BOOST_DESCRIBE_STRUCT(QuotaAnswer, (), (success, data))
struct Count {
  int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(Count, (), (count))

// An answer that is either the route's success or the failure {"success": false, "message"}:
// a failure of the gateway is answered 200 as well.
template <db::DescribedRecord Success>
Json SuccessOrFailure(record::Components& out) {
  return {{"anyOf", Json::array({record::SchemaRef<Success>(out, record::Purpose::kAnswer),
                                 record::SchemaRef<record::Message>(out, record::Purpose::kAnswer)})}};
}

// The admin routes are mounted with Access::kSignedIn like the rest, so this check is what keeps
// them to administrators. Each admin handler calls it before it reads the target user or contacts
// the gateway.
Result<> RequireGatewayAdmin(const User& user) {
  if (!auth::IsAdmin(user)) return Fail(response::Forbidden(std::string(kAdminOnly)));
  return Ok();
}

// The user named by "{user_id}"; 404 "用户不存在" when there is none.
Result<User> TargetUser(db::Executor& ex, const http::Request& r) {
  auto id = auth::PathID(r, "user_id");
  if (!id) return Fail(id.error());
  auto user = db::Query(ex, identity::UserModel()).Where("\"id\" = ?", {db::V(static_cast<int64_t>(*id))}).Take();
  // The outer result fails when the query does; an empty inner value means no row has the id, and
  // that is the 404.
  if (!user) return Fail(user.error());
  if (!*user) return Fail(response::NotFound("用户不存在"));
  return std::move(**user);
}

// The configured default is taken without checking that it is among models; a blank one gives way
// to the first model. With models a and b, a blank default gives "a" and a default of "x" gives
// "x". ResolveModel is the stricter choice made for a run.
std::string DefaultModelOf(const Json& group, const Json& models) {
  std::string model = ConfigText(group, "default_model");
  if (model.empty() && models.is_array() && !models.empty()) model = json::GetString(models.front(), "model_name");
  return model;
}

Result<Json> Models(const ModuleContext& ctx, http::Request&, const User&) {
  const Env env = EnvOf(ctx);
  ModelList out;
  // Read from the stored mirror without a gateway request, so the list is answered even while the
  // gateway is disabled; default_model is then blank because Config gives nothing.
  out.data = AvailableModels(env.ex);
  auto cfg = Config(env);
  out.default_model = cfg ? ConfigText(*cfg, "default_model") : "";
  return record::ToJson(out);
}

Result<Json> SyncData(const ModuleContext& ctx, http::Request&, const User& caller) {
  const Env env = EnvOf(ctx);
  User user = caller;
  // The raw group, not Config, so the address and default model are answered for a disabled
  // gateway too.
  const Json group = RawConfig(env);
  std::string token = StoredToken(env, user);
  // A missing key is made on the way, provided an address is configured. A failed set-up, or the
  // empty account of a disabled gateway, leaves the key blank and the answer a success.
  if (token.empty() && !ConfigText(group, "base_url").empty()) {
    if (auto account = EnsureUser(env, user)) token = account->token;
  }
  const Json models = AvailableModels(env.ex);
  return record::ToJson(
      SyncAnswer{true, GatewayData{token, ConfigText(group, "base_url"), models, DefaultModelOf(group, models)}});
}

Result<Json> QuotaRoute(const ModuleContext& ctx, http::Request&, const User& caller) {
  User user = caller;
  auto quota = UserQuota(EnvOf(ctx), user);
  if (!quota) return Failure("无法获取额度信息");
  return record::ToJson(QuotaAnswer{true, QuotaData{quota->used, quota->remain}});
}

Result<Json> AdminSyncModels(const ModuleContext& ctx, http::Request&, const User& caller) {
  if (auto ok = RequireGatewayAdmin(caller); !ok) return Fail(ok.error());
  auto count = SyncModels(EnvOf(ctx));
  if (!count) return Failure(count.error().message);
  // The count covers the distinct names the gateway offered, stored before or not: repeating a
  // sync of 12 models answers 12 again.
  return record::ToJson(record::MessageWith<Count>{true, fmt::format("同步完成，共 {} 个模型", *count), {*count}});
}

Result<Json> AdminResetToken(const ModuleContext& ctx, http::Request& r, const User& caller) {
  if (auto ok = RequireGatewayAdmin(caller); !ok) return Fail(ok.error());
  const Env env = EnvOf(ctx);
  auto user = TargetUser(env.ex, r);
  if (!user) return Fail(user.error());
  auto token = ResetToken(env, *user);
  // A failure and an empty token get the same answer, but just the failure has an error to log.
  if (!token || token->empty()) {
    if (!token) log::Printf("[NewAPI] 重置令牌失败 user_id={}: {}", user->id, token.error().message);
    return Failure("重置失败，请检查 NewAPI 配置");
  }
  return response::ApiResponse(true, "令牌已重置");
}

Result<Json> AdminEnsureUser(const ModuleContext& ctx, http::Request& r, const User& caller) {
  if (auto ok = RequireGatewayAdmin(caller); !ok) return Fail(ok.error());
  const Env env = EnvOf(ctx);
  auto user = TargetUser(env.ex, r);
  if (!user) return Fail(user.error());
  auto account = EnsureUser(env, *user);
  if (!account) return Failure(account.error().message);
  // EnsureUser returns an account without an id, and no error, when the gateway is disabled, so
  // that case has to be told apart here.
  if (!account->id) return Failure("创建失败，请检查 NewAPI 配置");
  return response::ApiResponse(true, "NewAPI 账号已创建");
}

// Installs the sign-in step and the model-choice step. The steps hold the services weakly:
// they live inside those same services.
void InstallSteps(const ModuleContext& ctx) {
  std::weak_ptr<orv::contract::Services> services = ctx.services;
  // The settings and mode are copied into the steps, which run long after this call and must not
  // depend on the ctx reference.
  const config::Settings settings = ctx.settings;
  const bool local_mode = ctx.local_mode;
  auto context_of = [services, settings, local_mode](db::DB db) -> std::optional<ModuleContext> {
    // Locking fails once the services are gone, and the step then does nothing. Otherwise the
    // context built here holds them alive while the step works.
    auto held = services.lock();
    if (!held) return std::nullopt;
    return ModuleContext{std::move(db), settings, local_mode, std::move(held)};
  };
  ctx.Service<base::login::SignInHooks>().gateway_login = [context_of](const db::DB& db, const User& user) {
    auto mc = context_of(db);
    if (!mc) return base::login::GatewayLogin{};
    return LoginInfo(EnvOf(*mc), user);
  };
  // Sign-in hands its step a database; the model-choice step receives none and keeps this one.
  db::DB db = ctx.db;
  ctx.Service<kit::ModelGatewaySlot>().Install(
      [context_of, db](const ContextPtr&, const model::Session& session, const std::string& wanted) -> kit::Claim {
        auto mc = context_of(db);
        if (!mc) return std::nullopt;
        auto chosen = RuntimeProvider(EnvOf(*mc), session.user_id, wanted);
        // Nothing means the gateway does not claim the run and the stored providers serve it. An
        // error below is still a claim: the run fails instead of falling back to another provider.
        if (!chosen) return std::nullopt;
        if (!*chosen) return Result<kit::ClaimedProvider>(Fail(chosen->error()));
        return kit::ClaimedProvider{std::move((*chosen)->provider), std::move((*chosen)->model)};
      });
}

}  // namespace

void Register(orv::contract::Group group, const ModuleContext& ctx) {
  group.Get("/newapi/models", Access::kSignedIn, Models)
      .Does("Models", "The models the gateway account may use")
      .Answers<ModelList>();
  group.Get("/newapi/syncdata", Access::kSignedIn, SyncData)
      .Does("SyncData", "The caller's gateway account: its key and the models, made when missing")
      .Answers<SyncAnswer>();
  group.Get("/newapi/quota", Access::kSignedIn, QuotaRoute)
      .Does("Quota", "The caller's gateway balance and usage; {\"success\": false, \"message\"} without either")
      .AnswersComponent("agent.newapi.QuotaOrFailure", SuccessOrFailure<QuotaAnswer>);
  group.Post("/newapi/admin/sync-models", Access::kSignedIn, AdminSyncModels)
      .Does("SyncModels",
            "Copies the gateway's models into the remote-managed provider; {\"success\": false, \"message\"} when "
            "the gateway is off or fails")
      .TakesNothing()
      .AnswersComponent("agent.newapi.SyncModelsOrFailure", SuccessOrFailure<record::MessageWith<Count>>);
  // Success and failure share the shape of record::Message here, so one record documents both; the
  // quota and model-sync routes carry data on success and need the two-way schema.
  group.Post("/newapi/admin/reset-token/{user_id}", Access::kSignedIn, AdminResetToken)
      .Does("ResetToken", "Gives a user a new gateway key")
      .TakesNothing()
      .Answers<record::Message>();
  group.Post("/newapi/admin/ensure-user/{user_id}", Access::kSignedIn, AdminEnsureUser)
      .Does("EnsureUser", "Makes a user's gateway account when missing")
      .TakesNothing()
      .Answers<record::Message>();
  InstallSteps(ctx);
}

base::login::GatewayLogin LoginInfo(const Env& env, const identity::User& signed_in) {
  base::login::GatewayLogin out;
  const Json group = RawConfig(env);
  out.base_url = ConfigText(group, "base_url");
  out.default_model = ConfigText(group, "default_model");
  // Leaving here spares sign-in any gateway request while the gateway is disabled; the address and
  // default model already read still go back.
  if (!Config(env)) return out;
  User user = signed_in;
  auto account = EnsureUser(env, user);
  if (!account) {
    // Sign-in is not failed by the gateway: the error travels in the answer, with the key and
    // models left empty.
    out.error = account.error().message;
    return out;
  }
  out.token_key = account->token;
  out.models = AvailableModels(env.ex);
  if (out.default_model.empty()) out.default_model = DefaultModelOf(group, out.models);
  return out;
}

std::optional<std::string> ResolveModel(const Env& env, const std::string& wanted) {
  auto cfg = Config(env);
  if (!cfg) return std::nullopt;
  const Json models = AvailableModels(env.ex);
  auto offered = [&](const std::string& name) {
    if (name.empty()) return false;
    for (const auto& m : models)
      if (json::GetString(m, "model_name") == name) return true;
    return false;
  };
  // With models a and b on offer and b as default, " a " gives "a" and "x" gives "b"; were the
  // default "y", which is not offered, "x" would give "a".
  if (std::string w = str::Trim(wanted); offered(w)) return w;
  if (std::string d = ConfigText(*cfg, "default_model"); offered(d)) return d;
  // An empty string says the gateway is enabled but has no model to offer, which RuntimeProvider
  // reports as an error, unlike nullopt.
  return models.empty() ? std::string() : json::GetString(models.front(), "model_name");
}

std::optional<Result<GatewayProvider>> RuntimeProvider(const Env& env, int64_t user_id, const std::string& wanted) {
  using Out = Result<GatewayProvider>;
  // The model is settled first because that needs stored data alone, while EnsureUser may have to
  // contact the gateway.
  auto chosen = ResolveModel(env, wanted);
  if (!chosen) return std::nullopt;
  if (chosen->empty()) return Out(Fail("NewAPI 未同步可用模型"));
  auto user = db::Query(env.ex, identity::UserModel()).Where("\"id\" = ?", {db::V(user_id)}).Take();
  if (!user) return Out(Fail(user.error()));
  if (!*user) return Out(Fail("会话用户不存在"));
  auto account = EnsureUser(env, **user);
  if (!account) return Out(Fail(Wrap("获取 NewAPI 用户令牌失败", account.error())));
  if (account->token.empty()) return Out(Fail("NewAPI 用户令牌为空"));
  // Read again, since opening an account above can take several requests and the settings may have
  // changed during them.
  auto cfg = Config(env);
  if (!cfg) return std::nullopt;  // switched off meanwhile

  std::string base = BaseURL(*cfg);
  // The check ignores case: a base ending in "/V1" stays as it is, one ending in "/api" becomes
  // "/api/v1".
  if (!str::ToLower(base).ends_with("/v1")) base += "/v1";
  GatewayProvider out;
  // This provider is put together for the run and not stored. It holds the chosen model alone,
  // marked default, so a lookup of the default model finds it.
  out.provider.name = "NewAPI";
  out.provider.provider_type = "openai";
  out.provider.base_url = base;
  out.provider.api_key = account->token;
  out.provider.is_default = true;
  out.provider.is_enabled = true;
  model::ModelConfig m;
  m.name = *chosen;
  m.model_id = *chosen;
  m.is_default = true;
  out.provider.models.push_back(std::move(m));
  out.model = *chosen;
  return Out(std::move(out));
}

Credit CreditUser(const Env& env, identity::User& user, double yuan) {
  Credit out;
  if (auto q = UserQuota(env, user)) out.before = q->remain;
  // Until the credit succeeds both balances are equal, so an early return shows no change; both
  // are 0 when no balance was known.
  out.after = out.before;
  auto account = EnsureUser(env, user);
  if (!account || !account->id || !AddQuota(env, user, yuan)) return out;
  User reloaded = user;
  // EnsureUser and AddQuota may have run against an older copy of the user, so the row is read
  // again for the balance query; if that fails, the caller's copy serves.
  if (auto fresh = db::Query(env.ex, identity::UserModel()).Where("\"id\" = ?", {db::V(user.id)}).Take(); fresh && *fresh)
    reloaded = std::move(**fresh);
  // A stale stored balance would misstate the bill: without a fresh read, before + amount.
  auto q = UserQuota(env, reloaded, false);
  out.ok = true;
  // With 12 yuan before and 50 credited, a failed fresh read gives 62.
  out.after = q ? q->remain : out.before + yuan;
  user.newapi_user_id = reloaded.newapi_user_id;
  return out;
}

}  // namespace orv::agent::newapi
