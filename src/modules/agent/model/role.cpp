#include "modules/agent/model/role.h"

#include "common/record/json_text.h"

namespace orv::agent::model {

using record::JsonTextArray;

Json Role::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["role_id"] = role_id;
  j["name"] = name;
  j["description"] = description;
  j["prompt"] = prompt;
  j["avatar_url"] = avatar_url;
  j["color"] = color;
  j["runtime"] = runtime;
  j["voice_id"] = voice_id;
  j["enabled_skills"] = JsonTextArray(enabled_skills_json);
  j["is_system"] = is_system;
  j["is_preset"] = is_preset;
  j["is_public"] = is_public;
  j["is_shared"] = is_shared;
  j["is_active"] = is_active;
  j["created_by"] = json::OrNull(created_by);
  return j;
}

const db::Model<Role>& RoleModel() {
  static const auto m = db::Model<Role>("agent_roles")
      .Standard(&Role::id, &Role::created_at, &Role::updated_at)
      .Col("role_id", &Role::role_id, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true})
      .Col("name", &Role::name, {.sql_type = "varchar(100)", .not_null = true})
      .Col("description", &Role::description, {.sql_type = "varchar(500)"})
      .Col("prompt", &Role::prompt, {.sql_type = "text", .not_null = true})
      .Col("avatar_url", &Role::avatar_url, {.sql_type = "varchar(500)"})
      .Col("color", &Role::color, {.sql_type = "varchar(20)", .default_sql = "'#3b82f6'"})
      .Col("runtime", &Role::runtime, {.sql_type = "varchar(80)", .default_sql = "'zede'", .index = true})
      .Col("voice_id", &Role::voice_id, {.sql_type = "varchar(200)"})
      .Col("enabled_skills_json", &Role::enabled_skills_json, {.sql_type = "text"})
      .Col("is_system", &Role::is_system, {.default_sql = "false"})
      .Col("is_preset", &Role::is_preset, {.default_sql = "false", .index = true})
      .Col("is_public", &Role::is_public, {.default_sql = "false"})
      .Col("is_shared", &Role::is_shared, {.default_sql = "false"})
      .Col("is_active", &Role::is_active, {.default_sql = "true"})
      .Col("created_by", &Role::created_by);
  return m;
}

Json RuntimeRolePreference::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["user_id"] = user_id;
  j["runtime_id"] = runtime_id;
  j["visible"] = visible;
  return j;
}

const db::Model<RuntimeRolePreference>& RuntimeRolePreferenceModel() {
  using P = RuntimeRolePreference;
  static const auto m = db::Model<P>("agent_runtime_role_preferences")
      .Standard(&P::id, &P::created_at, &P::updated_at)
      .Col("user_id", &P::user_id, {.not_null = true})
      .Col("runtime_id", &P::runtime_id, {.sql_type = "varchar(80)", .not_null = true})
      .Col("visible", &P::visible, {.not_null = true, .default_sql = "false"})
      .Index("uq_runtime_role_preference", {"user_id", "runtime_id"}, true);
  return m;
}

}  // namespace orv::agent::model
