/*
 * Describes the agent_mcp_servers table to the database mapper: column options for the record's
 * members, then a model that adds the index serving lookups of one user's enabled servers.
 */
#include "modules/agent/model/mcp_server.h"

namespace orv::agent::model {

// The pointer is never read; its type alone picks this overload.
const db::RecordFields<McpServer>& Fields(const McpServer*) {
  // Built once, on the first call, and shared by reference afterwards. The varchar lengths are
  // declarations: SQLite itself neither cuts nor refuses longer text.
  static const db::RecordFields<McpServer> f = {
      {&McpServer::user_id, {.index = true}},
      {&McpServer::name, {.sql_type = "varchar(100)", .not_null = true}},
      {&McpServer::description, {.sql_type = "varchar(500)"}},
      {&McpServer::server_type, {.sql_type = "varchar(20)", .default_sql = "'stdio'"}},
      {&McpServer::command, {.sql_type = "varchar(500)"}},
      {&McpServer::args_json, {.sql_type = "text", .json = db::JsonAs::kArray}},
      {&McpServer::env_json, {.sql_type = "text", .json = db::JsonAs::kObject}},
      {&McpServer::url, {.sql_type = "varchar(500)"}},
      {&McpServer::is_enabled, {.has_default = true}},
  };
  return f;
}

const db::Model<McpServer>& McpServerModel() {
  // Every turn asks for the owner's enabled servers by name: found without walking the
  // disabled ones.
  static const auto m = db::Model<McpServer>::Described("agent_mcp_servers")
      .Index("idx_agent_mcp_servers_user_enabled", {"user_id", "is_enabled", "name"});
  return m;
}

}  // namespace orv::agent::model
