#pragma once
// agent_model_providers and agent_model_configs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::agent::model {

// One model of a provider.
struct ModelConfig {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  int64_t provider_id = 0;
  std::string name;
  std::string model_id;
  bool is_default = false;
  std::string extra_json;  // extra request fields, an object
};
BOOST_DESCRIBE_STRUCT(ModelConfig, (),
                      (id, created_at, updated_at, provider_id, name, model_id, is_default, extra_json))
const db::RecordFields<ModelConfig>& Fields(const ModelConfig*);
const db::Model<ModelConfig>& ModelConfigModel();

struct Provider {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string catalog_id;
  std::string name;
  std::string base_url;
  std::string api_key;
  std::string provider_type;
  bool is_default = false;
  bool is_enabled = true;
  // Not a column: the agent_model_configs rows of this provider, when loaded.
  std::vector<ModelConfig> models;
};
BOOST_DESCRIBE_STRUCT(Provider, (),
                      (id, created_at, updated_at, catalog_id, name, base_url, api_key, provider_type, is_default,
                      is_enabled, models))
const db::RecordFields<Provider>& Fields(const Provider*);
const db::Model<Provider>& ProviderModel();

// Fills provider.models with its rows, in id order.
Result<> LoadModels(db::Executor& ex, Provider& provider);
// The first provider (lowest id) matching the condition, with its models; none is no error.
Result<std::optional<Provider>> FirstProviderWithModels(db::Executor& ex, std::string where, db::Args args);
// Clears the default flag on every provider but keep_id.
Result<> ClearOtherDefaultProviders(db::Executor& ex, int64_t keep_id);
// Clears the default flag on every model of the provider and sets it on those with model_id.
Result<> MarkDefaultModel(db::Executor& ex, int64_t provider_id, std::string_view model_id);

}  // namespace orv::agent::model
