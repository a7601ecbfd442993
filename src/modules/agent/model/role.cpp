/*
 * Gives the mapper the column options of the role and role preference tables and builds one model
 * object for each. The field lists and models are function-local statics, made on first use and
 * shared by every later call, so references and pointers to them stay valid while the program
 * runs.
 */
#include "modules/agent/model/role.h"

namespace orv::agent::model {

const db::RecordFields<Role>& Fields(const Role*) {
  // Only members that need options are listed; created_by, for one, appears just in the
  // BOOST_DESCRIBE_STRUCT list of the header.
  static const db::RecordFields<Role> f = {
      {&Role::role_id, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true}},
      {&Role::name, {.sql_type = "varchar(100)", .not_null = true}},
      {&Role::description, {.sql_type = "varchar(500)"}},
      {&Role::prompt, {.sql_type = "text", .not_null = true}},
      {&Role::avatar_url, {.sql_type = "varchar(500)"}},
      {&Role::color, {.sql_type = "varchar(20)", .default_sql = std::string(kDefaultRoleColor)}},
      {&Role::runtime, {.sql_type = "varchar(80)", .default_sql = std::string(kDefaultRuntime), .index = true}},
      {&Role::voice_id, {.sql_type = "varchar(200)"}},
      {&Role::enabled_skills_json, {.sql_type = "text", .json = db::JsonAs::kArray}},
      {&Role::is_system, {.has_default = true}},
      {&Role::is_preset, {.has_default = true, .index = true}},
      {&Role::is_public, {.has_default = true}},
      {&Role::is_shared, {.has_default = true}},
      {&Role::is_active, {.has_default = true}},
  };
  return f;
}

const db::Model<Role>& RoleModel() {
  static const auto m = db::Model<Role>::Described("agent_roles");
  return m;
}

const db::RecordFields<RuntimeRolePreference>& Fields(const RuntimeRolePreference*) {
  using P = RuntimeRolePreference;
  static const db::RecordFields<P> f = {
      {&P::user_id, {.not_null = true}},
      {&P::runtime_id, {.sql_type = "varchar(80)", .not_null = true}},
      {&P::visible, {.not_null = true, .has_default = true}},
  };
  return f;
}

const db::Model<RuntimeRolePreference>& RuntimeRolePreferenceModel() {
  // One row per user and runtime: user 5 may have a row for each of two runtimes but not two for
  // the same one. Both columns are not null because SQLite counts NULLs as distinct in a unique
  // index.
  static const auto m = db::Model<RuntimeRolePreference>::Described("agent_runtime_role_preferences")
      .Index("uq_runtime_role_preference", {"user_id", "runtime_id"}, true);
  return m;
}

}  // namespace orv::agent::model
