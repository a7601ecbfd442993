/*
 * Declares the records for roles and for each user's runtime preferences, with the accessors the
 * mapper reads them through. The structs carry the values and the describe macros make their
 * members visible to the mapper.
 */
#pragma once
// agent_roles and agent_runtime_role_preferences.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::agent::model {

inline constexpr std::string_view kDefaultRoleColor = "#3b82f6";
// Also the column default of a session's runtime in session.cpp, so a change here reaches both
// tables.
inline constexpr std::string_view kDefaultRuntime = "zede";

// An AI persona.
struct Role {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  // The unique text key of a role, apart from the numeric row id; sessions store a role_id of the
  // same width.
  std::string role_id;
  std::string name;
  std::string description;
  std::string prompt;
  std::string avatar_url;
  std::string color;
  std::string runtime;
  std::string voice_id;
  std::string enabled_skills_json;  // array of skill names
  bool is_system = false;
  bool is_preset = false;
  bool is_public = false;
  bool is_shared = false;
  bool is_active = true;
  // Empty is kept apart from any user id, 0 included.
  std::optional<int64_t> created_by;
};
// A member left out of this list is invisible to reflection, so a new field has to be added here
// as well.
BOOST_DESCRIBE_STRUCT(Role, (),
                      (id, created_at, updated_at, role_id, name, description, prompt, avatar_url, color, runtime,
                      voice_id, enabled_skills_json, is_system, is_preset, is_public, is_shared, is_active, created_by))
const db::RecordFields<Role>& Fields(const Role*);
const db::Model<Role>& RoleModel();

// Whether a user shows the role of a runtime.
struct RuntimeRolePreference {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  int64_t user_id = 0;
  std::string runtime_id;
  bool visible = false;
};
BOOST_DESCRIBE_STRUCT(RuntimeRolePreference, (), (id, created_at, updated_at, user_id, runtime_id, visible))
const db::RecordFields<RuntimeRolePreference>& Fields(const RuntimeRolePreference*);
const db::Model<RuntimeRolePreference>& RuntimeRolePreferenceModel();

}  // namespace orv::agent::model
