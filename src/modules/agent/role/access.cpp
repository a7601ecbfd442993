#include "common/auth/auth.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/role/role.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::role {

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

bool CanUseRole(const model::Role& role, int64_t user_id) {
  if (role.is_system || role.is_preset || role.is_public || role.is_shared) return true;
  return role.created_by && *role.created_by == user_id;
}

Result<std::optional<model::Role>> FindUsableRole(db::Executor& ex, int64_t user_id, std::string_view role_id) {
  if (!IsValidRoleId(role_id)) return std::optional<model::Role>{};
  auto found = db::Query(ex, model::RoleModel()).Where("\"role_id\" = ?", {db::V(std::string(role_id))}).Take();
  if (!found) return Fail(found.error());
  if (!*found || !CanUseRole(**found, user_id)) return std::optional<model::Role>{};
  return found;
}

bool CanEditRole(const model::Role& role, const identity::User& user) {
  if (role.is_system || role.is_preset) return auth::IsAdmin(user);
  return role.created_by && *role.created_by == user.id;
}

Json RoleResponse(const model::Role& role, int64_t user_id) {
  Json j = Json::object();
  j["id"] = role.id;
  j["role_id"] = role.role_id;
  j["name"] = role.name;
  j["description"] = role.description;
  j["prompt"] = role.prompt;
  j["avatar_url"] = role.avatar_url;
  j["color"] = role.color;
  j["runtime"] = role.runtime.empty() ? std::string(model::kDefaultRuntime) : role.runtime;
  j["voice_id"] = role.voice_id;
  j["enabled_skills"] = record::JsonTextArray(role.enabled_skills_json);
  j["is_system"] = role.is_system;
  j["is_preset"] = role.is_preset;
  j["is_public"] = role.is_public;
  j["is_shared"] = role.is_shared;
  j["is_active"] = role.is_active;
  j["created_by"] = json::OrNull(role.created_by);
  j["is_owned"] = role.created_by && *role.created_by == user_id;
  j["created_at"] = record::TimeJson(role.created_at);
  j["updated_at"] = record::TimeJson(role.updated_at);
  return j;
}

}  // namespace orv::agent::role
