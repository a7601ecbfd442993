#pragma once
// users, roles, permissions and their link tables user_roles and role_permissions.
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::identity {

inline constexpr std::string_view kAdminRoleCode = "admin";

struct Permission;

// An administrative role; the code "admin" marks an administrator.
struct Role {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string name;
  std::string code;
  std::string description;
  bool is_system = false;
  bool is_active = true;
  // Not a column: the permissions held, when loaded.
  std::vector<Permission> permissions;
};
const db::Model<Role>& RoleModel();

struct Permission {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string name;
  std::string code;
  std::string description;
  std::string module;
  std::string action;
  bool is_active = true;
  int64_t sort_order = 0;
  // Not a column: the roles holding it, when loaded.
  std::vector<Role> roles;
};
BOOST_DESCRIBE_STRUCT(Role, (), (id, created_at, updated_at, name, code, description, is_system, is_active, permissions))
BOOST_DESCRIBE_STRUCT(Permission, (),
                      (id, created_at, updated_at, name, code, description, module, action, is_active, sort_order,
                       roles))
const db::RecordFields<Role>& Fields(const Role*);
const db::RecordFields<Permission>& Fields(const Permission*);
const db::Model<Permission>& PermissionModel();

struct User {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string username;
  std::string employee_number;
  std::string email;
  std::string phone;
  std::string real_name;
  std::string password_hash;  // bcrypt; never sent
  std::string avatar;
  std::string gender;
  std::optional<Time> birth_date;
  std::optional<Time> hire_date;
  std::optional<int64_t> department_id;
  std::optional<int64_t> supervisor_id;
  bool is_active = true;
  std::optional<Time> last_login;
  // The model-gateway account, written only by the gateway account service.
  std::optional<int64_t> newapi_user_id;
  std::string newapi_token_key;
  std::string newapi_password;  // a gateway secret; never sent
  std::optional<double> newapi_remain_quota;
  std::optional<double> newapi_used_quota;
  std::optional<Time> newapi_quota_updated_at;
  bool personal_memory_enabled = true;
  std::optional<std::string> wecom_userid;
  std::optional<std::string> feishu_open_id;
  // Local access tokens issued before the end of this second are refused (common/auth).
  std::optional<Time> tokens_revoked_at;
  // Counts the ends of the user's tokens; a token carries the count of the row it was issued
  // from and is refused once the count moved on (common/auth).
  int64_t token_generation = 0;
  // Not a column: the roles through user_roles, when loaded.
  std::vector<Role> roles;
};
BOOST_DESCRIBE_STRUCT(User, (),
                      (id, created_at, updated_at, username, employee_number, email, phone, real_name, password_hash,
                       avatar, gender, birth_date, hire_date, department_id, supervisor_id, is_active, last_login,
                       newapi_user_id, newapi_token_key, newapi_password, newapi_remain_quota, newapi_used_quota,
                       newapi_quota_updated_at, personal_memory_enabled, wecom_userid, feishu_open_id,
                       tokens_revoked_at, token_generation, roles))
const db::RecordFields<User>& Fields(const User*);
const db::Model<User>& UserModel();

// Link rows: no id, no timestamps, primary key over both columns.
struct UserRole {
  int64_t user_id = 0;
  int64_t role_id = 0;
};
const db::Model<UserRole>& UserRoleModel();

struct RolePermission {
  int64_t role_id = 0;
  int64_t permission_id = 0;
};
const db::Model<RolePermission>& RolePermissionModel();

// CREATE TABLE statements of the link tables (composite primary keys, declared foreign keys).
std::string_view UserRolesCreateSQL();
std::string_view RolePermissionsCreateSQL();

// Links that already exist are left alone.
Result<> AddUserRole(db::Executor& ex, int64_t user_id, int64_t role_id);
Result<> AddRolePermission(db::Executor& ex, int64_t role_id, int64_t permission_id);
// Whether the account exists and is enabled: work that no sign-in started (a chat bot's turn)
// starts only for such an owner.
Result<bool> AccountActive(db::Executor& ex, int64_t user_id);
// The roles of a user through user_roles, by role id.
Result<std::vector<Role>> LoadUserRoles(db::Executor& ex, int64_t user_id);
// The roles of each of the users, in id order, with two queries for the whole list; a user
// without roles has no entry.
Result<std::map<int64_t, std::vector<Role>>> LoadRolesOfUsers(db::Executor& ex, const std::vector<int64_t>& user_ids);

}  // namespace orv::identity
