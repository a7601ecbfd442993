#include "modules/agent/model/mcp_server.h"

#include "common/record/json_text.h"

namespace orv::agent::model {

Json McpServer::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["user_id"] = json::OrNull(user_id);
  j["name"] = name;
  j["description"] = description;
  j["server_type"] = server_type;
  j["command"] = command;
  j["args"] = record::JsonTextArray(args_json);
  j["env"] = record::JsonTextObject(env_json);
  j["url"] = url;
  j["is_enabled"] = is_enabled;
  return j;
}

const db::Model<McpServer>& McpServerModel() {
  static const auto m = db::Model<McpServer>("agent_mcp_servers")
      .Standard(&McpServer::id, &McpServer::created_at, &McpServer::updated_at)
      .Col("user_id", &McpServer::user_id, {.index = true})
      .Col("name", &McpServer::name, {.sql_type = "varchar(100)", .not_null = true})
      .Col("description", &McpServer::description, {.sql_type = "varchar(500)"})
      .Col("server_type", &McpServer::server_type, {.sql_type = "varchar(20)", .default_sql = "'stdio'"})
      .Col("command", &McpServer::command, {.sql_type = "varchar(500)"})
      .Col("args_json", &McpServer::args_json, {.sql_type = "text"})
      .Col("env_json", &McpServer::env_json, {.sql_type = "text"})
      .Col("url", &McpServer::url, {.sql_type = "varchar(500)"})
      .Col("is_enabled", &McpServer::is_enabled, {.default_sql = "true"});
  return m;
}

}  // namespace orv::agent::model
