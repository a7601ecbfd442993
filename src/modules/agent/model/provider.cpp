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

}  // namespace orv::agent::model
