/*
 * Holds the rules on role ids and on who may use or edit a role, and shapes roles for the routes.
 * FindUsableRole chains the id check, the lookup and CanUseRole, while editing is judged
 * separately and more strictly by CanEditRole. The Fields tables describe the answer and the
 * request body to the record layer, and RoleResponse fills the answer for one particular caller.
 */
#include "common/auth/auth.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/role/answer.h"
#include "modules/agent/role/role.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::role {

// Works on bytes, so letters outside ASCII are refused. The refusal of dots and slashes matters
// beyond the routes: SetAsideLeftKnowledge uses the id as a folder name and relies on no id being
// ".deleted".
bool IsValidRoleId(std::string_view role_id) {
  if (role_id.empty() || role_id.size() > 64) return false;
  for (char c : role_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<> CheckRoleId(std::string_view role_id) {
  if (IsValidRoleId(role_id)) return Ok();
  return Fail(response::BadRequest("角色 ID 只能由 1 到 64 个字母、数字、下划线或短横线组成"));
}

// Any one of the four flags opens the role to every user; otherwise only its owner may use it, and
// a role without created_by matches nobody.
bool CanUseRole(const model::Role& role, int64_t user_id) {
  if (role.is_system || role.is_preset || role.is_public || role.is_shared) return true;
  return role.created_by && *role.created_by == user_id;
}

// An error means the lookup failed. An empty optional covers a malformed id, an unknown one and
// another user's private role alike, so the caller cannot reveal which it was.
Result<std::optional<model::Role>> FindUsableRole(db::Executor& ex, int64_t user_id, std::string_view role_id) {
  if (!IsValidRoleId(role_id)) return std::optional<model::Role>{};
  auto found = db::Query(ex, model::RoleModel()).Where("\"role_id\" = ?", {db::V(std::string(role_id))}).Take();
  if (!found) return Fail(found.error());
  if (!*found || !CanUseRole(**found, user_id)) return std::optional<model::Role>{};
  return found;
}

// The flags are tested before the owner: on a system or preset role created_by gives no right. An
// administrator in turn gets no right over another user's personal role, even a public one.
bool CanEditRole(const model::Role& role, const identity::User& user) {
  if (role.is_system || role.is_preset) return auth::IsAdmin(user);
  return role.created_by && *role.created_by == user.id;
}

const db::RecordFields<RoleAnswer>& Fields(const RoleAnswer*) {
  static const db::RecordFields<RoleAnswer> f = {
      {&RoleAnswer::role_id, {.doc = "the role's id in sessions and routes"}},
      {&RoleAnswer::runtime, {.doc = "the runtime its sessions use; \"zede\" is the built-in one"}},
      {&RoleAnswer::enabled_skills_json, {.json = db::JsonAs::kArray}},
      {&RoleAnswer::is_preset, {.doc = "one per external-agent runtime; never deleted"}},
      {&RoleAnswer::created_by, {.doc = "the owner of a personal role; null for system and preset roles"}},
      {&RoleAnswer::is_owned, {.doc = "the caller owns the role"}},
  };
  return f;
}

const db::RecordFields<RoleBody>& Fields(const RoleBody*) {
  using model::Role;
  // Most length limits come from the model's own columns, so the body follows when a column
  // changes; the prompt has its own constant.
  static const db::RecordFields<RoleBody> f = {
      {&RoleBody::role_id, {.doc = "on create; made from the time when absent", .max_length = db::TextLimitOf(&Role::role_id)}},
      {&RoleBody::name, {.max_length = db::TextLimitOf(&Role::name)}},
      {&RoleBody::description, {.max_length = db::TextLimitOf(&Role::description)}},
      {&RoleBody::prompt, {.max_length = kMaxPromptLength}},
      {&RoleBody::avatar_url, {.max_length = db::TextLimitOf(&Role::avatar_url)}},
      {&RoleBody::color, {.max_length = db::TextLimitOf(&Role::color)}},
      {&RoleBody::runtime,
       {.doc = "\"zede\" (the built-in runtime) when absent on create", .max_length = db::TextLimitOf(&Role::runtime)}},
      {&RoleBody::voice_id, {.max_length = db::TextLimitOf(&Role::voice_id)}},
      {&RoleBody::enabled_skills, {.doc = "a list of skill names"}},
  };
  return f;
}

Json RoleResponse(const model::Role& role, int64_t user_id) {
  RoleAnswer a = record::Project<RoleAnswer>(role);
  if (a.runtime.empty()) a.runtime = std::string(model::kDefaultRuntime);
  // Ownership depends on who asks, so it is worked out for each caller; a role without an owner is
  // owned by nobody.
  a.is_owned = role.created_by && *role.created_by == user_id;
  return record::ToJson(a);
}

}  // namespace orv::agent::role
