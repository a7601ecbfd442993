/*
 * Describes the system_configs table to the database mapper: the rules for its key and JSON
 * columns, and one model that is built on the first call and then shared.
 */
#include "common/settings_group/system_config.h"

namespace orv::settings_group {

const db::RecordFields<SystemConfig>& Fields(const SystemConfig*) {
  using C = SystemConfig;
  static const db::RecordFields<C> f = {
      {&C::key, {.sql_type = "varchar(100)", .not_null = true, .unique_index = true}},
      {&C::value_json, {.sql_type = "text", .not_null = true, .json = db::JsonAs::kObject}},
  };
  return f;
}

const db::Model<SystemConfig>& SystemConfigModel() {
  static const auto m = db::Model<SystemConfig>::Described("system_configs");
  return m;
}

}  // namespace orv::settings_group
