#pragma once
// Personal roles made by program code: the role-creation tools of the agents and the skill
// market's installs. Errors are plain texts the callers hand on unchanged.
#include <cstdint>
#include <string>
#include <vector>

#include "modules/agent/model/role.h"
#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::role {

struct PersonalRoleInput {
  std::string role_id;  // empty: a generated "role_<unix nanoseconds>"
  std::string name;     // required
  std::string description;
  std::string prompt;  // required
  std::string avatar_url;
  std::string color;  // "#" and six hex digits; anything else gives the default colour
  std::vector<std::string> enabled_skills;
};

// Inserts a new personal role of user_id (runtime "zede", active, not shared). Fails with
// "角色名称不能为空", "角色提示词不能为空", "当前会话没有有效用户，不能创建个人角色", a role id outside the
// id rule, or the database's error (an existing role id among them).
Result<model::Role> CreatePersonalRole(db::Database& db, int64_t user_id, const PersonalRoleInput& in);
// Refreshes the user's own role of that role id, or creates it when the user has none. Another
// user's role of the same id is never touched (the create then fails on the unique id).
Result<model::Role> UpsertPersonalRole(db::Database& db, int64_t user_id, const PersonalRoleInput& in);

// The role id that a role of user_id takes in place of `preferred`: preferred itself, or, while
// another user holds it, preferred with "_2", "_3", ...: the first that is free or the user's
// own. Empty when the first 50 are all another user's.
Result<std::string> UsableRoleId(db::Executor& ex, const std::string& preferred, int64_t user_id);

// What a role-creation tool answers the model: "角色已创建：", a line break and the role as
// indented JSON with its keys in alphabetical order.
std::string PersonalRoleToolResult(const std::vector<std::string>& skills, int64_t user_id, const model::Role& role);

// The texts of a decoded JSON list, trimmed, empty ones dropped, order and duplicates kept;
// anything but a list gives none.
std::vector<std::string> StringsFromAny(const Json& value);

}  // namespace orv::agent::role
