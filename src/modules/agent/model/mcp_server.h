/*
 * Declares one stored server record and the two accessors that give the mapper its column options
 * and its table with the index.
 */
#pragma once
// agent_mcp_servers.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::agent::model {

struct McpServer {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  // The column carries no NOT NULL, so a row may have no user.
  std::optional<int64_t> user_id;
  std::string name;
  std::string description;
  std::string server_type;
  std::string command;
  std::string args_json;  // launch arguments
  std::string env_json;   // launch environment
  std::string url;
  bool is_enabled = true;
};
// A member missing from this list is invisible to Boost.Describe, so code walking the record by
// reflection skips it.
BOOST_DESCRIBE_STRUCT(McpServer, (),
                      (id, created_at, updated_at, user_id, name, description, server_type, command, args_json,
                      env_json, url, is_enabled))
const db::RecordFields<McpServer>& Fields(const McpServer*);
const db::Model<McpServer>& McpServerModel();

}  // namespace orv::agent::model
