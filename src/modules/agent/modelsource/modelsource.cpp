/*
 * Keeps the remote-managed provider and its model rows in step with a list of names, and works out
 * which catalogue entry a configuration means. Both changing functions hand their work to
 * ChangeAndReload, which runs it in one transaction and reads the provider back there. The lookups
 * behind ModelCatalogRef treat a failed query like a missing row and move on to the next source.
 * ApplyThinkingDefaults builds on that answer and fills in only the keys a configuration lacks.
 */
#include "modules/agent/modelsource/modelsource.h"

#include <cmath>
#include <functional>
#include <set>
#include <unordered_map>

#include "modules/agent/modelcatalog/catalog.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::modelsource {

using model::ModelConfig;
using model::Provider;

namespace {

const std::string kRemoteWhere = "\"catalog_id\" = ?";

// Keeps the first of equal names in the order given: " a", "b", "a", "" becomes "a", "b". The
// order matters, as SyncModels may make the first name the default.
std::vector<std::string> UniqueNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : names) {
    std::string name = str::Trim(raw);
    if (!name.empty() && seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

// Two layers: an error means the query failed, an empty optional that the provider has not been
// created yet.
Result<std::optional<Provider>> LoadRemoteManaged(db::Executor& ex) {
  return model::FirstProviderWithModels(ex, kRemoteWhere, {db::V(kRemoteManagedCatalogID)});
}

// Runs change in one transaction and answers the provider it names, read back before commit.
Result<Provider> ChangeAndReload(db::Database& db, const std::function<Result<int64_t>(db::Tx&)>& change) {
  Provider out;
  auto done = db.Transaction([&](db::Tx& tx) -> Result<> {
    auto id = change(tx);
    if (!id) return Fail(id.error());
    // Read through tx, so it sees the rows that change has just written.
    auto p = model::FirstProviderWithModels(tx, "\"id\" = ?", {db::V(*id)});
    if (!p) return Fail(p.error());
    if (!*p) return Fail(db::NotFoundError());
    out = std::move(**p);
    return {};
  });
  // out may be filled although the transaction then fails, so it is returned only after this
  // check.
  if (!done) return Fail(done.error());
  return out;
}

// Whether another provider is already usable as the default: enabled, marked default, keyed.
Result<bool> AnotherDefaultInUse(db::Executor& ex) {
  // In SQLite "IS NOT" also holds for a row whose catalog_id is NULL, where "<>" would silently
  // skip it.
  auto n = db::Query(ex, model::ProviderModel())
               .Where("\"catalog_id\" IS NOT ? AND \"is_default\" = ? AND \"is_enabled\" = ? AND \"api_key\" <> ''",
                      {db::V(kRemoteManagedCatalogID), db::V(true), db::V(true)})
               .Count();
  if (!n) return Fail(n.error());
  return *n > 0;
}

Result<Provider> CreateRemoteManaged(db::Executor& ex) {
  auto in_use = AnotherDefaultInUse(ex);
  if (!in_use) return Fail(in_use.error());
  Provider p;
  p.catalog_id = kRemoteManagedCatalogID;
  p.name = kRemoteManagedName;
  p.provider_type = kRemoteManagedType;
  p.is_enabled = true;
  // Becomes the default only if no other provider can already serve as one, so a first sync does
  // not take over a working choice.
  p.is_default = !*in_use;
  auto ok = db::InsertColumns(ex, model::ProviderModel(), p,
                              {"catalog_id", "name", "base_url", "api_key", "provider_type", "is_default", "is_enabled"});
  if (!ok) return Fail(ok.error());
  return p;
}

// The default flag, base URL and key are not among the columns written, so they survive a sync.
// The enabled flag does not: each sync of an existing provider turns it on again.
Result<> RefreshRemoteManaged(db::Executor& ex, const Provider& p) {
  auto ok = db::UpdateById(ex, model::ProviderModel(), p.id,
                           {{"name", db::V(kRemoteManagedName)},
                            {"provider_type", db::V(kRemoteManagedType)},
                            {"is_enabled", db::V(true)}});
  if (!ok) return Fail(ok.error());
  return {};
}

Result<> InsertModel(db::Executor& ex, int64_t provider_id, const std::string& name, bool is_default) {
  ModelConfig m;
  m.provider_id = provider_id;
  m.name = name;
  m.model_id = name;
  m.is_default = is_default;
  return db::InsertColumns(ex, model::ModelConfigModel(), m, {"provider_id", "name", "model_id", "is_default"});
}

// Expects names trimmed and free of duplicates: existing is not extended in the loop, so a
// repeated new name would be inserted twice.
Result<> SyncModels(db::Executor& ex, const Provider& p, bool created, const std::vector<std::string>& names,
                    const std::string& initial_default) {
  std::set<std::string> existing;
  for (const auto& m : p.models) existing.insert(m.model_id);
  for (const auto& name : names) {
    // A model already there keeps its row, and with it its id and default flag.
    if (existing.contains(name)) continue;
    // The wished default is set at insertion only for a provider made in this run; for an older
    // one it counts only if no default is left below.
    if (auto ok = InsertModel(ex, p.id, name, created && name == initial_default); !ok) return ok;
  }
  const std::set<std::string> wanted(names.begin(), names.end());
  // p.models is the list from before the inserts, so the new rows are not looked at here.
  for (const auto& m : p.models) {
    if (wanted.contains(m.model_id)) continue;
    auto gone = db::DeleteWhere(ex, model::ModelConfigModel(), "\"id\" = ?", {db::V(m.id)});
    if (!gone) return Fail(gone.error());
  }
  if (names.empty()) return {};
  // Counted after the deletions, because the default may have been among the rows removed.
  auto defaults = db::Query(ex, model::ModelConfigModel())
                      .Where("\"provider_id\" = ? AND \"is_default\" = ?", {db::V(p.id), db::V(true)})
                      .Count();
  if (!defaults) return Fail(defaults.error());
  if (*defaults > 0) return {};
  // For names a, b, c a wished default of "b" is taken, while "z" or an empty one falls back to
  // "a". names is not empty here, so front() is valid.
  const std::string& pick = !initial_default.empty() && wanted.contains(initial_default) ? initial_default : names.front();
  return model::MarkDefaultModel(ex, p.id, pick);
}

// A positive number of the configuration, fraction cut off; anything else is absent.
uint64_t UintValue(const Json& config, std::string_view key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  // Written as a negation so that NaN is refused along with zero, negatives and fractions below 1.
  if (!(v >= 1)) return 0;
  // Integers are read again as integers, since a double cannot hold each one above 2^53. Only true
  // fractions reach the floor: 3.7 becomes 3.
  if (it->is_number_integer()) return it->is_number_unsigned() ? it->get<uint64_t>() : static_cast<uint64_t>(it->get<int64_t>());
  return static_cast<uint64_t>(std::floor(v));
}

std::string StringValue(const Json& config, std::string_view key) {
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? str::Trim(it->get<std::string>()) : std::string();
}

// A failed query or a missing provider gives an empty id, with which the catalogue search goes by
// the model id alone.
std::string CatalogIDOf(db::Executor& ex, int64_t provider_id) {
  auto p = db::Query(ex, model::ProviderModel()).Where("\"id\" = ?", {db::V(provider_id)}).Take();
  return p && *p ? (*p)->catalog_id : std::string();
}

// Takes the row whether or not its provider is enabled, unlike the lookup by name below.
std::optional<ModelRef> RefByModelConfigID(db::Executor& ex, uint64_t id) {
  auto m = db::Query(ex, model::ModelConfigModel()).Where("\"id\" = ?", {db::V(id)}).Take();
  if (!m || !*m) return std::nullopt;
  return ModelRef{CatalogIDOf(ex, (*m)->provider_id), (*m)->model_id};
}

// When several enabled providers offer the model, a default provider comes first, then the lowest
// row id: row 9 of the default provider beats row 3 of another.
std::optional<ModelRef> RefByEnabledModel(db::Executor& ex, const std::string& model_id) {
  auto rows = ex.Query(
      "SELECT p.\"catalog_id\" AS catalog_id, c.\"model_id\" AS model_id FROM \"agent_model_configs\" c "
      "JOIN \"agent_model_providers\" p ON p.\"id\" = c.\"provider_id\" "
      "WHERE c.\"model_id\" = ? AND p.\"is_enabled\" = ? ORDER BY p.\"is_default\" DESC, c.\"id\" ASC LIMIT 1",
      {db::V(model_id), db::V(true)});
  if (!rows || rows->empty()) return std::nullopt;
  return ModelRef{rows->front().Text("catalog_id"), rows->front().Text("model_id")};
}

}  // namespace

bool IsRemoteManaged(const Provider& p) { return p.catalog_id == kRemoteManagedCatalogID; }

Result<Provider> SyncRemoteManaged(db::Database& db, const std::vector<std::string>& names,
                                   std::string_view initial_default_model) {
  const auto cleaned = UniqueNames(names);
  const std::string initial_default = str::Trim(initial_default_model);
  return ChangeAndReload(db, [&](db::Tx& tx) -> Result<int64_t> {
    auto found = LoadRemoteManaged(tx);
    if (!found) return Fail(found.error());
    const bool created = !*found;
    Provider p;
    if (created) {
      auto made = CreateRemoteManaged(tx);
      if (!made) return Fail(made.error());
      p = std::move(*made);
    } else {
      // Comes with its models loaded, which SyncModels compares the names against; a provider just
      // created has none, so each name is inserted.
      p = std::move(**found);
      if (auto ok = RefreshRemoteManaged(tx, p); !ok) return Fail(ok.error());
    }
    if (auto ok = SyncModels(tx, p, created, cleaned, initial_default); !ok) return Fail(ok.error());
    return p.id;
  });
}

Result<Provider> SetRemoteManagedDefaults(db::Database& db, std::optional<bool> make_default,
                                          std::string_view default_model) {
  const std::string model_id = str::Trim(default_model);
  return ChangeAndReload(db, [&](db::Tx& tx) -> Result<int64_t> {
    auto found = LoadRemoteManaged(tx);
    if (!found) return Fail(found.error());
    if (!*found) return Fail(std::string(kNotSynced), ErrorCode::kNotFound);
    const Provider& p = **found;
    // An absent value leaves the flag alone. True first clears the flag of the other providers;
    // false clears only this one and picks no successor.
    if (make_default) {
      if (*make_default) {
        if (auto ok = model::ClearOtherDefaultProviders(tx, p.id); !ok) return Fail(ok.error());
      }
      auto set = db::UpdateById(tx, model::ProviderModel(), p.id, {{"is_default", db::V(*make_default)}});
      if (!set) return Fail(set.error());
    }
    if (!model_id.empty()) {
      bool held = false;
      // Checked against the loaded models first, so an unknown name ends as not found and never
      // reaches MarkDefaultModel.
      for (const auto& m : p.models) held = held || m.model_id == model_id;
      if (!held) return Fail(std::string(kNoSuchRemoteModel), ErrorCode::kNotFound);
      if (auto ok = model::MarkDefaultModel(tx, p.id, model_id); !ok) return Fail(ok.error());
    }
    return p.id;
  });
}

// A failed query and no matching provider look the same to the caller.
std::optional<Provider> DefaultProvider(db::Executor& ex) {
  auto p = model::FirstProviderWithModels(ex, "\"is_default\" = ? AND \"is_enabled\" = ?", {db::V(true), db::V(true)});
  if (!p) return std::nullopt;
  return std::move(*p);
}

// Without a marked model the first one loaded stands in; only a provider without models gives an
// empty string.
std::string DefaultModel(const Provider& p) {
  for (const auto& m : p.models) {
    if (m.is_default) return m.model_id;
  }
  return p.models.empty() ? std::string() : p.models.front().model_id;
}

// Tries the configured row id, then the name, then the default provider. An id whose row is gone
// does not end the search.
ModelRef ModelCatalogRef(db::Executor& ex, const Json& config) {
  if (const uint64_t id = UintValue(config, "model_config_id"); id > 0) {
    if (auto ref = RefByModelConfigID(ex, id)) return *ref;
  }
  std::string given = StringValue(config, "model_name");
  if (given.empty()) given = StringValue(config, "model_id");
  if (!given.empty()) {
    // A remote name skips the local tables, so an equally named local model cannot lend it its
    // provider; it goes out with an empty provider id.
    const bool remote = str::ToLower(StringValue(config, "model_source")) == "remote";
    if (!remote) {
      if (auto ref = RefByEnabledModel(ex, given)) return *ref;
    }
    return ModelRef{"", given};
  }
  auto p = DefaultProvider(ex);
  if (!p) return {};
  return ModelRef{p->catalog_id, DefaultModel(*p)};
}

void ApplyThinkingDefaults(db::Executor& ex, Json& config) {
  // Anything but an object has no keys to fill and is left as it is.
  if (!config.is_object()) return;
  const ModelRef ref = ModelCatalogRef(ex, config);
  if (ref.model.empty()) return;
  const Json defaults = modelcatalog::ThinkingDefaults(ref.provider, ref.model);
  for (auto it = defaults.begin(); it != defaults.end(); ++it) {
    // A key that is present counts as set, even when false or null: "thinking_enabled": false
    // stays, though a missing effort or budget may still be added.
    if (!config.contains(it.key())) config[it.key()] = it.value();
  }
}

}  // namespace orv::agent::modelsource
