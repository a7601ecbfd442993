#include "modules/agent/model/provider.h"

#include "common/record/json_text.h"

namespace orv::agent::model {

Json ModelConfig::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["provider_id"] = provider_id;
  j["name"] = name;
  j["model_id"] = model_id;
  j["is_default"] = is_default;
  j["extra"] = record::JsonTextObject(extra_json);
  return j;
}

const db::Model<ModelConfig>& ModelConfigModel() {
  static const auto m = db::Model<ModelConfig>("agent_model_configs")
      .Standard(&ModelConfig::id, &ModelConfig::created_at, &ModelConfig::updated_at)
      .Col("provider_id", &ModelConfig::provider_id, {.not_null = true, .index = true})
      .Col("name", &ModelConfig::name, {.sql_type = "varchar(100)", .not_null = true})
      .Col("model_id", &ModelConfig::model_id, {.sql_type = "varchar(200)", .not_null = true})
      .Col("is_default", &ModelConfig::is_default, {.default_sql = "false"})
      .Col("extra_json", &ModelConfig::extra_json, {.sql_type = "text"})
      .ForeignKey({.column = "provider_id", .ref_table = "agent_model_providers", .on_delete = "CASCADE"});
  return m;
}

Json Provider::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["catalog_id"] = catalog_id;
  j["name"] = name;
  j["base_url"] = base_url;
  j["api_key"] = api_key;
  j["provider_type"] = provider_type;
  j["is_default"] = is_default;
  j["is_enabled"] = is_enabled;
  Json list = Json::array();
  for (const auto& mc : models) list.push_back(mc.ToJson());
  j["models"] = std::move(list);
  return j;
}

const db::Model<Provider>& ProviderModel() {
  static const auto m = db::Model<Provider>("agent_model_providers")
      .Standard(&Provider::id, &Provider::created_at, &Provider::updated_at)
      .Col("catalog_id", &Provider::catalog_id, {.sql_type = "varchar(100)", .index = true})
      .Col("name", &Provider::name, {.sql_type = "varchar(100)", .not_null = true})
      .Col("base_url", &Provider::base_url, {.sql_type = "varchar(500)", .not_null = true})
      .Col("api_key", &Provider::api_key, {.sql_type = "varchar(500)", .not_null = true})
      .Col("provider_type", &Provider::provider_type,
           {.sql_type = "varchar(50)", .default_sql = "'openai-compatible'"})
      .Col("is_default", &Provider::is_default, {.default_sql = "false"})
      .Col("is_enabled", &Provider::is_enabled, {.default_sql = "true"});
  return m;
}

}  // namespace orv::agent::model
