/*
 * Settles which provider, key and model a run uses. ChooseRunModel gathers the session's config
 * and the payload into a Wish, then tries the sources in a fixed order: the default source when
 * nothing is asked for, the remote platform, the gateway, the configured record, a provider
 * offering the model, and last a fallback. An empty optional from a step lets the search go on,
 * while an error inside it ends the search. Stored providers pass through Local, which opens their
 * key; claimed ones are taken as they come by FromClaim.
 */
#include "modules/agent/runtime/zede/model_choice.h"

#include <cmath>

#include "common/auth/auth.h"
#include "common/secret/secret.h"
#include "modules/agent/hybrid/hybrid.h"
#include "modules/agent/modelsource/modelsource.h"
#include "modules/agent/provider/provider.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::zede {

using model::ModelConfig;
using model::Provider;
using model::Session;

namespace {

// Usable providers: enabled, with an address that is not empty text.
constexpr std::string_view kUsable = "\"is_enabled\" = ? AND \"base_url\" <> ''";

Error ChoiceError(std::string_view text, ErrorCode code = ErrorCode::kInvalid) { return Error{0, std::string(text), code}; }

// A number cut toward zero to an unsigned id; anything else (and below 1) is no id.
uint64_t ConfigID(const Json& config) {
  auto it = config.find("model_config_id");
  if (it == config.end() || !it->is_number()) return 0;
  // Tested before is_number_integer, which is true for unsigned numbers as well; ids above the
  // signed range would otherwise turn negative and be lost.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return it->get<int64_t>() > 0 ? static_cast<uint64_t>(it->get<int64_t>()) : 0;
  const double v = it->get<double>();
  // The upper bound keeps the cast defined, as a double beyond the range of uint64_t has no valid
  // conversion. 7.9 gives 7, while 0.5 and NaN give 0.
  return v >= 1 && v < 1.8e19 ? static_cast<uint64_t>(std::trunc(v)) : 0;
}

// What the session and the payload ask for.
struct Wish {
  std::string model;
  uint64_t config_id = 0;
  std::string source;  // "local", "remote" or anything else
};

Wish WishOf(const Session& session, const Json& payload) {
  const Json config = session.Config();
  Wish w;
  w.model = payload.is_object() ? json::GetString(payload, "model") : std::string();
  // The session's model is read only when the payload names none; there "model_name" takes
  // precedence over "model_id".
  if (w.model.empty()) {
    w.model = json::GetString(config, "model_id");
    if (json::HasString(config, "model_name")) w.model = json::GetString(config, "model_name");
  }
  w.config_id = ConfigID(config);
  // Normalized because the source is compared with lower-case words later: " Remote " counts as
  // "remote".
  w.source = str::ToLower(str::Trim(json::GetString(config, "model_source")));
  return w;
}

Result<Session> LoadSession(db::Executor& ex, const std::string& session_id) {
  auto found = db::Query(ex, model::SessionModel()).Where("\"session_id\" = ?", {db::V(session_id)}).Take();
  // A failed query and a missing row are reported alike, as not found.
  if (!found || !*found) return Fail(ChoiceError(kNoSession, ErrorCode::kNotFound));
  return std::move(**found);
}

// A stored provider as the run uses it: its key opened.
Result<RunRecord> Local(const ::orv::contract::ModuleContext& mc, Session session, Provider provider, std::string model) {
  auto key = provider::OpenAPIKey(mc.Service<secret::KeyCache>(), provider);
  if (!key) return Fail(key.error());
  provider.api_key = std::move(*key);
  return RunRecord{std::move(session), std::move(provider), std::move(model)};
}

Result<RunRecord> FromClaim(Session session, Result<ClaimedProvider> claim) {
  if (!claim) return Fail(claim.error());
  return RunRecord{std::move(session), std::move(claim->provider), std::move(claim->model)};
}

// The usable provider with the lowest id that also meets the extra condition, with its models.
std::optional<Provider> UsableProvider(db::Executor& ex, std::string_view extra = "", db::Args args = {}) {
  std::string where(kUsable);
  if (!extra.empty()) where += " AND " + std::string(extra);
  // The first placeholder belongs to "is_enabled" in kUsable, so true must stand ahead of the
  // caller's values: for an "id" condition the arguments become true, id.
  args.insert(args.begin(), db::V(true));
  auto p = model::FirstProviderWithModels(ex, std::move(where), std::move(args));
  if (!p) return std::nullopt;
  return std::move(*p);
}

// A configured model record: its provider when usable, else any usable provider offering its
// model id. nullopt when no record has the id.
std::optional<Result<RunRecord>> ByModelRecord(const ::orv::contract::ModuleContext& mc, const Session& session, uint64_t id) {
  auto& ex = *mc.db;
  auto record = db::Query(ex, model::ModelConfigModel()).Where("\"id\" = ?", {db::V(static_cast<int64_t>(id))}).Take();
  if (!record || !*record) return std::nullopt;
  const ModelConfig& m = **record;
  auto provider = UsableProvider(ex, "\"id\" = ?", {db::V(m.provider_id)});
  if (!provider) provider = ProviderForModel(ex, m.model_id);
  // The record exists, so the choice was explicit: an error, unlike nullopt, keeps the caller from
  // quietly moving on to another model.
  if (!provider) return Result<RunRecord>(Fail(ChoiceError(kChosenProviderDisabled)));
  return Local(mc, session, std::move(*provider), m.model_id);
}

// The default usable provider, else the usable one with the lowest id.
std::optional<Provider> FallbackProvider(db::Executor& ex) {
  // kUsable applies here too, so a disabled default provider is passed over.
  if (auto p = UsableProvider(ex, "\"is_default\" = ?", {db::V(true)})) return p;
  return UsableProvider(ex);
}

}  // namespace

std::optional<Provider> ProviderForModel(db::Executor& ex, const std::string& model_id) {
  if (str::Trim(model_id).empty()) return std::nullopt;
  // Finds providers having a config row with exactly this model_id, the default one first and then
  // by lowest id. If provider 3 and the default provider 7 both offer it, 7 is taken.
  auto rows = db::Query(ex, model::ProviderModel())
                  .Where(std::string(kUsable) +
                             " AND EXISTS (SELECT 1 FROM \"agent_model_configs\" c WHERE c.\"provider_id\" = "
                             "\"agent_model_providers\".\"id\" AND c.\"model_id\" = ?)",
                         {db::V(true), db::V(model_id)})
                  .Order("\"is_default\" DESC, \"id\" ASC")
                  .Limit(1)
                  .All();
  if (!rows || rows->empty()) return std::nullopt;
  Provider p = std::move(rows->front());
  // A provider whose models cannot be loaded counts as not found.
  if (!model::LoadModels(ex, p)) return std::nullopt;
  return p;
}

// Has three outcomes: nullopt without a remote address, which lets other sources try; an error
// once the address is set but the token, model or key is missing; otherwise a provider ready for
// use.
Claim RemotePlatformProvider(const ::orv::contract::ModuleContext& mc, const ContextPtr& ctx, int64_t user_id,
                             const std::string& model, const Json& payload) {
  const std::string base_url = hybrid::AIBaseURL(mc.settings);
  if (base_url.empty()) return std::nullopt;
  // A token sent with the payload wins; the one held for user_id is looked up only when that is
  // blank.
  std::string token = payload.is_object() ? str::Trim(json::GetString(payload, "_hybrid_remote_authorization")) : "";
  if (token.empty()) token = auth::HybridRemoteAuthorization(mc, user_id);
  if (token.empty()) return Result<ClaimedProvider>(Fail(ChoiceError(kNoRemoteToken, ErrorCode::kUnauthorized)));
  if (model.empty()) return Result<ClaimedProvider>(Fail(ChoiceError(kNoRemoteModel)));
  auto key = hybrid::ResolveAIKey(mc.settings, ctx, token);
  if (!key) return Result<ClaimedProvider>(Fail(key.error()));

  // Built in memory for the claim rather than read from the database, with the requested model as
  // its single, default entry.
  Provider p;
  p.name = "Remote Platform";
  p.provider_type = "openai";
  p.is_default = true;
  p.is_enabled = true;
  p.base_url = base_url;  // AIBaseURL ends without "/"
  p.api_key = std::move(*key);
  ModelConfig m;
  m.name = model;
  m.model_id = model;
  m.is_default = true;
  p.models.push_back(std::move(m));
  return ClaimedProvider{std::move(p), model};
}

Result<RunRecord> ChooseRunModel(const ::orv::contract::ModuleContext& mc, const ContextPtr& ctx, const std::string& session_id,
                                 const Json& payload) {
  auto& ex = *mc.db;
  auto session = LoadSession(ex, session_id);
  if (!session) return Fail(session.error());
  Wish wish = WishOf(*session, payload);

  // Nothing chosen at all: the default model source decides, and may send the run to the
  // remote platform.
  if (wish.model.empty() && wish.config_id == 0 && wish.source.empty()) {
    if (auto p = modelsource::DefaultProvider(ex)) {
      wish.model = modelsource::DefaultModel(*p);
      // A remote-managed default only sets the wish, and the remote step below does the rest.
      // Another default with a model ends the search here; one without a model lets it go on.
      if (modelsource::IsRemoteManaged(*p)) {
        wish.source = "remote";
      } else if (!wish.model.empty()) {
        return Local(mc, std::move(*session), std::move(*p), wish.model);
      }
    }
  }

  // A record id or the source "local" skips the remote platform and the gateway. An empty or
  // unknown source still tries both before the stored providers.
  if (wish.config_id == 0 && wish.source != "local") {
    // A claim holding an error is still a claim: FromClaim returns that error, and no later source
    // is tried.
    if (Claim remote = RemotePlatformProvider(mc, ctx, session->user_id, wish.model, payload))
      return FromClaim(std::move(*session), std::move(*remote));
    // The model gateway's place in the order.
    if (GatewayStep gateway = mc.Service<ModelGatewaySlot>().Step()) {
      if (Claim claimed = gateway(ctx, *session, wish.model)) return FromClaim(std::move(*session), std::move(*claimed));
    }
    // An explicit wish for the remote source must not end up on a stored provider; other wishes
    // continue below.
    if (wish.source == "remote") return Fail(ChoiceError(kRemoteUnavailable));
  }

  if (wish.config_id != 0) {
    // A record decides the model too, by its own model_id in place of wish.model. If the record no
    // longer exists, the search continues by model name.
    if (auto chosen = ByModelRecord(mc, *session, wish.config_id)) return std::move(*chosen);
  }

  if (!wish.model.empty()) {
    if (auto p = ProviderForModel(ex, wish.model)) return Local(mc, std::move(*session), std::move(*p), wish.model);
  }

  // Also reached when a model was named but no usable provider lists it; the fallback provider is
  // then asked for that name unchanged.
  auto provider = FallbackProvider(ex);
  if (!provider) return Fail(ChoiceError(kNoProvider));
  if (wish.model.empty()) wish.model = modelsource::DefaultModel(*provider);
  if (wish.model.empty()) return Fail(ChoiceError(kNoModel));
  // kUsable rules out only the empty string, so an address made of spaces gets this far and is
  // stopped here.
  if (str::Trim(provider->base_url).empty()) return Fail(ChoiceError(kBlankBaseURL));
  return Local(mc, std::move(*session), std::move(*provider), wish.model);
}

}  // namespace orv::agent::zede
