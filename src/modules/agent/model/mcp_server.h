#pragma once
// agent_mcp_servers.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/time.h"
#include "platform/db/mapper.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::model {

struct McpServer {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::optional<int64_t> user_id;
  std::string name;
  std::string description;
  std::string server_type;
  std::string command;
  std::string args_json;  // launch arguments
  std::string env_json;   // launch environment
  std::string url;
  bool is_enabled = true;

  Json ToJson() const;
};
const db::Model<McpServer>& McpServerModel();

}  // namespace orv::agent::model
