#pragma once
// system_configs: one group of system settings as a JSON object under a unique key.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::settings_group {

struct SystemConfig {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string key;
  std::string value_json;  // JSON object text
  std::optional<int64_t> updated_by;
};
BOOST_DESCRIBE_STRUCT(SystemConfig, (), (id, created_at, updated_at, key, value_json, updated_by))
const db::RecordFields<SystemConfig>& Fields(const SystemConfig*);
const db::Model<SystemConfig>& SystemConfigModel();

}  // namespace orv::settings_group
