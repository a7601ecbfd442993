/*
 * Works out the first configuration of a session by layering defaults, the chosen model and the
 * caller's own members. The caller's object is first resolved to a ModelRef through ordered rules
 * that consult the database and the gateway; the ref then selects the thinking defaults and the
 * model member to write. The caller's members go in after those, and the model source last. A
 * failed query here counts as no match, not as an error. The skill-list helpers stand apart from
 * this path.
 */
#include "modules/agent/session/records_config.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "modules/agent/model/provider.h"
#include "modules/agent/modelcatalog/catalog.h"
#include "modules/agent/modelsource/modelsource.h"
#include "modules/agent/newapi/newapi.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"
#include "platform/json/set_members.h"

namespace orv::agent::session {

namespace {

using model::Provider;

std::string TextAt(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string LoweredSource(const Json& config) { return str::ToLower(str::Trim(TextAt(config, "model_source"))); }

uint64_t ConfigIdValue(const Json& config) {
  const double v = NumberValue(config, "model_config_id");
  if (!(v >= 1) || v >= static_cast<double>(std::numeric_limits<uint64_t>::max())) return 0;
  return static_cast<uint64_t>(v);
}

// The pointer refers into p.models, so it is valid only while p lives and its list is unchanged;
// null means the provider has no models.
const model::ModelConfig* DefaultOrFirstModel(const Provider& p) {
  for (const auto& m : p.models) {
    if (m.is_default) return &m;
  }
  return p.models.empty() ? nullptr : &p.models.front();
}

// Rule 1: a configured model of an enabled provider, by its id.
std::optional<ModelRef> RefByModelConfig(db::Executor& ex, uint64_t id) {
  auto p = model::FirstProviderWithModels(
      ex, "\"is_enabled\" = ? AND \"id\" IN (SELECT \"provider_id\" FROM \"agent_model_configs\" WHERE \"id\" = ?)",
      {db::V(true), db::V(id)});
  if (!p || !*p) return std::nullopt;
  for (const auto& m : (*p)->models) {
    if (static_cast<uint64_t>(m.id) != id) continue;
    // The id is left at 0 for a remote-managed provider, so BuildInitialConfig writes the model by
    // name rather than by row id.
    if (modelsource::IsRemoteManaged(**p)) return ModelRef{(*p)->catalog_id, m.model_id, "remote", 0};
    return ModelRef{(*p)->catalog_id, m.model_id, "local", id};
  }
  return std::nullopt;
}

// Rule 3: the first configured model with that model id among enabled local providers.
std::optional<ModelRef> RefByLocalModel(db::Executor& ex, const std::string& model_id) {
  // IS NOT compares NULL as a plain value, so a provider without a catalog_id still takes part,
  // where an ordinary inequality would drop it. If the model id is on row 4 of an ordinary
  // provider and row 9 of the default one, row 9 wins.
  auto rows = ex.Query(
      "SELECT p.\"catalog_id\" AS catalog_id, c.\"model_id\" AS model_id, c.\"id\" AS id "
      "FROM \"agent_model_configs\" c JOIN \"agent_model_providers\" p ON p.\"id\" = c.\"provider_id\" "
      "WHERE c.\"model_id\" = ? AND p.\"is_enabled\" = ? AND p.\"catalog_id\" IS NOT ? "
      "ORDER BY p.\"is_default\" DESC, c.\"id\" ASC LIMIT 1",
      {db::V(model_id), db::V(true), db::V(modelsource::kRemoteManagedCatalogID)});
  if (!rows || rows->empty()) return std::nullopt;
  const auto& row = rows->front();
  return ModelRef{row.Text("catalog_id"), row.Text("model_id"), "local", static_cast<uint64_t>(row.Int("id"))};
}

ModelRef RefOfProvider(const Provider& p) {
  const model::ModelConfig* m = DefaultOrFirstModel(p);
  if (modelsource::IsRemoteManaged(p)) return ModelRef{p.catalog_id, m ? m->model_id : "", "remote", 0};
  if (!m) return ModelRef{p.catalog_id, "", "local", 0};
  return ModelRef{p.catalog_id, m->model_id, "local", static_cast<uint64_t>(m->id)};
}

// Rule 5: the default provider, the gateway, or the first enabled provider.
ModelRef RefWithoutWantedModel(const orv::contract::ModuleContext& ctx) {
  db::Executor& ex = *ctx.db;
  if (auto p = modelsource::DefaultProvider(ex)) return RefOfProvider(*p);
  // An answer that is present but empty also ends here, with an empty model; the first enabled
  // provider is tried only when the gateway is not set up.
  if (auto resolved = ResolveGatewayModel(ctx, "")) return ModelRef{"", *resolved, "remote", 0};
  auto first = model::FirstProviderWithModels(ex, "\"is_enabled\" = ?", {db::V(true)});
  if (!first || !*first) return {};
  return RefOfProvider(**first);
}

// Whether some enabled provider with an address holds a configured model of that model id.
bool ConfiguredLocally(db::Executor& ex, const std::string& model_id) {
  auto rows = ex.Query(
      "SELECT COUNT(*) AS n FROM \"agent_model_configs\" c JOIN \"agent_model_providers\" p "
      "ON p.\"id\" = c.\"provider_id\" WHERE c.\"model_id\" = ? AND p.\"is_enabled\" = ? AND p.\"base_url\" <> ''",
      {db::V(model_id), db::V(true)});
  return rows && !rows->empty() && rows->front().Int("n") > 0;
}

}  // namespace

double NumberValue(const Json* value) {
  if (!value || !value->is_number()) return 0;
  return value->get<double>();
}

double NumberValue(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it == object.end() ? 0 : NumberValue(&*it);
}

std::vector<std::string> MergeEnabledSkills(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& list : lists) {
    for (const auto& raw : list) {
      std::string name = str::Trim(raw);
      if (!name.empty() && seen.insert(name).second) out.push_back(std::move(name));
    }
  }
  return out;
}

std::vector<std::string> SkillNames(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (!item.is_string()) continue;
    std::string name = str::Trim(item.get<std::string>());
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> SkillNamesFromText(const std::string& text) {
  auto parsed = json::Parse(text);
  return parsed ? SkillNames(*parsed) : std::vector<std::string>{};
}

std::optional<std::string> ResolveGatewayModel(const orv::contract::ModuleContext& ctx, const std::string& wanted) {
  return newapi::ResolveModel(newapi::EnvOf(ctx), wanted);
}

// Tries the rules in a fixed order: configured row id, explicit remote source, explicit local
// source, a name alone, then no name at all. An id that matches no row of an enabled provider
// falls through, so model_config_id 99 with model_name "m" is resolved by "m" when there is no row
// 99.
ModelRef ModelCatalogRefForConfig(const orv::contract::ModuleContext& ctx, const Json& config) {
  db::Executor& ex = *ctx.db;
  std::string wanted = TextAt(config, "model_name");
  // A model_name that is text wins even when empty; model_id is consulted only when model_name is
  // absent or not a string.
  if (!config.contains("model_name") || !config["model_name"].is_string()) wanted = TextAt(config, "model_id");
  const std::string source = LoweredSource(config);
  if (const uint64_t id = ConfigIdValue(config); id != 0) {
    if (auto ref = RefByModelConfig(ex, id)) return *ref;
  }
  if (source == "remote") {
    auto resolved = ResolveGatewayModel(ctx, wanted);
    return ModelRef{"", resolved ? *resolved : wanted, "remote", 0};
  }
  if (!wanted.empty() && source == "local") {
    if (auto ref = RefByLocalModel(ex, wanted)) return *ref;
    return ModelRef{"", wanted, "local", 0};
  }
  if (!wanted.empty()) {
    auto resolved = ResolveGatewayModel(ctx, wanted);
    // The gateway may answer with a substitute model, so only an exact match shows that it offers
    // the wanted one. Otherwise the source stays empty for BuildInitialConfig to settle from the
    // configured providers.
    if (resolved && *resolved == wanted) return ModelRef{"", wanted, "remote", 0};
    return ModelRef{"", wanted, "", 0};
  }
  return RefWithoutWantedModel(ctx);
}

Json BuildInitialConfig(const orv::contract::ModuleContext& ctx, Json requested) {
  Json caller = requested.is_object() ? std::move(requested) : Json::object();
  Json config = Json::object();
  config["permission_mode"] = "bypassPermissions";
  const ModelRef ref = ModelCatalogRefForConfig(ctx, caller);
  const Json thinking = modelcatalog::ThinkingDefaults(ref.catalog_provider, ref.model);
  for (auto it = thinking.begin(); it != thinking.end(); ++it) config[it.key()] = it.value();
  if (!ref.model.empty() && ref.model_config_id == 0) config["model_name"] = ref.model;
  if (ref.model_config_id != 0) config["model_config_id"] = ref.model_config_id;

  std::string source;
  if (NumberValue(caller, "model_config_id") > 0) {
    source = "local";
  } else {
    source = LoweredSource(caller);
    if (source.empty()) source = ref.source;
    if (source.empty() && !ref.model.empty()) source = ConfiguredLocally(*ctx.db, ref.model) ? "local" : "remote";
  }
  // The order matters: the caller's members replace the defaults above, and model_source is
  // written afterwards so that " Local " is stored as "local". A source other than the two known
  // ones is left as the caller sent it.
  json::SetMembers(config, std::move(caller));
  if (source == "local" || source == "remote") config["model_source"] = source;
  return config;
}

}  // namespace orv::agent::session
