/*
 * Describes the provider and model config tables to the mapper and holds the queries that span the
 * two or move a default flag. A provider is read in two steps, its own row first and then its
 * models by provider id. The default flag is a plain column on both tables with no unique index
 * behind it, so the two flag helpers are what keep it to one row. None of the helpers opens a
 * transaction; each works on the executor it is given.
 */
#include "modules/agent/model/provider.h"

namespace orv::agent::model {

const db::RecordFields<ModelConfig>& Fields(const ModelConfig*) {
  static const db::RecordFields<ModelConfig> f = {
      {&ModelConfig::provider_id, {.not_null = true, .index = true}},
      {&ModelConfig::name, {.sql_type = "varchar(100)", .not_null = true}},
      {&ModelConfig::model_id, {.sql_type = "varchar(200)", .not_null = true}},
      {&ModelConfig::is_default, {.has_default = true}},
      {&ModelConfig::extra_json, {.sql_type = "text", .json = db::JsonAs::kObject}},
  };
  return f;
}

const db::Model<ModelConfig>& ModelConfigModel() {
  // Deleting a provider takes its model configs with it through the cascade, where SQLite enforces
  // foreign keys.
  static const auto m = db::Model<ModelConfig>::Described("agent_model_configs")
      .ForeignKey({.column = "provider_id", .ref_table = "agent_model_providers", .on_delete = "CASCADE"});
  return m;
}

const db::RecordFields<Provider>& Fields(const Provider*) {
  static const db::RecordFields<Provider> f = {
      {&Provider::catalog_id, {.sql_type = "varchar(100)", .index = true}},
      {&Provider::name, {.sql_type = "varchar(100)", .not_null = true}},
      {&Provider::base_url, {.sql_type = "varchar(500)", .not_null = true}},
      {&Provider::api_key, {.sql_type = "varchar(500)", .not_null = true}},
      {&Provider::provider_type, {.sql_type = "varchar(50)", .default_sql = "'openai-compatible'"}},
      {&Provider::is_default, {.has_default = true}},
      {&Provider::is_enabled, {.has_default = true}},
  };
  return f;
}

const db::Model<Provider>& ProviderModel() {
  static const auto m = db::Model<Provider>::Described("agent_model_providers");
  return m;
}

// Needs provider.id set. The rows replace whatever provider.models held, and on a failed query the
// old contents stay.
Result<> LoadModels(db::Executor& ex, Provider& provider) {
  auto rows = db::Query(ex, ModelConfigModel()).Where("\"provider_id\" = ?", {db::V(provider.id)}).Order("\"id\" ASC").All();
  if (!rows) return Fail(rows.error());
  provider.models = std::move(*rows);
  return {};
}

// The condition is SQL text, so values belong in args behind "?" marks. No match gives an empty
// optional, while a failure to load the models fails the whole call instead of returning a
// provider without them.
Result<std::optional<Provider>> FirstProviderWithModels(db::Executor& ex, std::string where, db::Args args) {
  auto found = db::Query(ex, ProviderModel()).Where(std::move(where), std::move(args)).Order("\"id\" ASC").Take();
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<Provider>{};
  if (auto ok = LoadModels(ex, **found); !ok) return Fail(ok.error());
  return std::move(*found);
}

// Matching only rows whose flag is set leaves the others unwritten: with defaults on 3 and 7 and
// keep_id 7, only row 3 changes. The flag of keep_id itself is not set here, that is up to the
// caller.
Result<> ClearOtherDefaultProviders(db::Executor& ex, int64_t keep_id) {
  auto n = db::UpdateWhere(ex, ProviderModel(), {{"is_default", db::V(false)}}, "\"is_default\" = ? AND \"id\" <> ?",
                           {db::V(true), db::V(keep_id)});
  if (!n) return Fail(n.error());
  return {};
}

// Clearing must come first, since the first update covers the chosen model too and would wipe a
// flag set before it. Callers that need both updates or neither pass a transaction. A model_id
// that matches no row still succeeds and leaves the provider without a default model.
Result<> MarkDefaultModel(db::Executor& ex, int64_t provider_id, std::string_view model_id) {
  auto cleared = db::UpdateWhere(ex, ModelConfigModel(), {{"is_default", db::V(false)}}, "\"provider_id\" = ?",
                                 {db::V(provider_id)});
  if (!cleared) return Fail(cleared.error());
  auto set = db::UpdateWhere(ex, ModelConfigModel(), {{"is_default", db::V(true)}},
                             "\"provider_id\" = ? AND \"model_id\" = ?", {db::V(provider_id), db::V(model_id)});
  if (!set) return Fail(set.error());
  return {};
}

}  // namespace orv::agent::model
