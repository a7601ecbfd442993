#pragma once
// system_configs: one group of system settings as a JSON object under a unique key.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/time.h"
#include "platform/db/mapper.h"
#include "platform/json/json_fwd.h"

namespace orv::base::model {

struct SystemConfig {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string key;
  std::string value_json;  // JSON object text
  std::optional<int64_t> updated_by;

  // The stored object; {} when empty or invalid.
  Json ValueObject() const;
  Json ToJson() const;
};
const db::Model<SystemConfig>& SystemConfigModel();

}  // namespace orv::base::model
