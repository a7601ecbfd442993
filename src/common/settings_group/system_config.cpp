#include "common/settings_group/system_config.h"

#include "common/record/json_text.h"

namespace orv::base::model {

Json SystemConfig::ValueObject() const { return record::JsonTextObject(value_json); }

Json SystemConfig::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["key"] = key;
  j["value"] = ValueObject();
  j["updated_by"] = json::OrNull(updated_by);
  return j;
}

const db::Model<SystemConfig>& SystemConfigModel() {
  using C = SystemConfig;
  static const auto m = db::Model<C>("system_configs")
      .Standard(&C::id, &C::created_at, &C::updated_at)
      .Col("key", &C::key, {.sql_type = "varchar(100)", .not_null = true, .unique_index = true})
      .Col("value_json", &C::value_json, {.sql_type = "text", .not_null = true})
      .Col("updated_by", &C::updated_by);
  return m;
}

}  // namespace orv::base::model
