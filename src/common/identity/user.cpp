/*
 * Defines the tables behind users, roles and permissions, and the queries that link and load them.
 * Models and column settings are function-local statics, built on the first call and then shared
 * by reference. The link tables stand apart: their models name the columns by hand, and their
 * CREATE statements declare the primary keys that the insert helpers rely on. The loaders go from
 * users through user_roles to roles, and a failed query comes back as the Result's error.
 */
#include "common/identity/user.h"

namespace orv::identity {

// Members without an entry, such as id and the timestamps, have no settings here. The unique index
// on code lets "admin" name at most one role.
const db::RecordFields<Role>& Fields(const Role*) {
  static const db::RecordFields<Role> f = {
      {&Role::name, {.sql_type = "varchar(64)", .not_null = true}},
      {&Role::code, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true}},
      {&Role::description, {.sql_type = "varchar(255)"}},
      {&Role::is_system, {.has_default = true}},
      {&Role::is_active, {.has_default = true}},
  };
  return f;
}

const db::Model<Role>& RoleModel() {
  static const auto m = db::Model<Role>::Described("roles");
  return m;
}

const db::RecordFields<Permission>& Fields(const Permission*) {
  using P = Permission;
  static const db::RecordFields<P> f = {
      {&P::name, {.sql_type = "varchar(64)", .not_null = true}},
      {&P::code, {.sql_type = "varchar(128)", .not_null = true, .unique_index = true}},
      {&P::description, {.sql_type = "varchar(255)"}},
      {&P::module, {.sql_type = "varchar(64)"}},
      {&P::action, {.sql_type = "varchar(64)"}},
      {&P::is_active, {.has_default = true}},
      {&P::sort_order, {.has_default = true}},
  };
  return f;
}

const db::Model<Permission>& PermissionModel() {
  static const auto m = db::Model<Permission>::Described("permissions");
  return m;
}

// Hidden members are skipped by record::ToJson and record::Schema, so removing kHidden would put
// them into answers. wecom_userid and feishu_open_id are optionals under unique indexes: such an
// index admits many NULLs but only one empty text.
const db::RecordFields<User>& Fields(const User*) {
  using U = User;
  static const db::RecordFields<U> f = {
      {&U::username, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true}},
      {&U::employee_number, {.sql_type = "varchar(64)"}},
      {&U::email, {.sql_type = "varchar(128)"}},
      {&U::phone, {.sql_type = "varchar(32)"}},
      {&U::real_name, {.sql_type = "varchar(64)"}},
      {&U::password_hash, {.sql_type = "varchar(255)", .not_null = true, .json = db::JsonAs::kHidden}},
      {&U::avatar, {.sql_type = "varchar(512)"}},
      {&U::gender, {.sql_type = "varchar(16)"}},
      {&U::is_active, {.has_default = true}},
      {&U::newapi_token_key, {.sql_type = "varchar(255)"}},
      {&U::newapi_password, {.sql_type = "varchar(255)", .json = db::JsonAs::kHidden}},
      {&U::personal_memory_enabled, {.not_null = true, .has_default = true}},
      {&U::wecom_userid, {.sql_type = "varchar(100)", .unique_index = true}},
      {&U::feishu_open_id, {.sql_type = "varchar(100)", .unique_index = true}},
      {&U::tokens_revoked_at, {.json = db::JsonAs::kHidden}},
      {&U::token_generation, {.not_null = true, .has_default = true, .json = db::JsonAs::kHidden}},
  };
  return f;
}

const db::Model<User>& UserModel() {
  static const auto m = db::Model<User>::Described("users");
  return m;
}

// The column names must match UserRolesCreateSQL and the "user_id" that LoadRolesOfUsers filters
// on.
const db::Model<UserRole>& UserRoleModel() {
  static const auto m = db::Model<UserRole>("user_roles")
      .Col("user_id", &UserRole::user_id)
      .Col("role_id", &UserRole::role_id);
  return m;
}

const db::Model<RolePermission>& RolePermissionModel() {
  static const auto m = db::Model<RolePermission>("role_permissions")
      .Col("role_id", &RolePermission::role_id)
      .Col("permission_id", &RolePermission::permission_id);
  return m;
}

// IF NOT EXISTS leaves an existing table as it is, so an edit to this text reaches new databases
// only. The primary key is what AddUserRole's ON CONFLICT meets on a repeated pair.
std::string_view UserRolesCreateSQL() {
  return "CREATE TABLE IF NOT EXISTS \"user_roles\" (\"user_id\" integer,\"role_id\" integer,"
         "PRIMARY KEY (\"user_id\",\"role_id\"),"
         "CONSTRAINT \"fk_user_roles_user\" FOREIGN KEY (\"user_id\") REFERENCES \"users\"(\"id\"),"
         "CONSTRAINT \"fk_user_roles_role\" FOREIGN KEY (\"role_id\") REFERENCES \"roles\"(\"id\"))";
}

std::string_view RolePermissionsCreateSQL() {
  return "CREATE TABLE IF NOT EXISTS \"role_permissions\" (\"role_id\" integer,\"permission_id\" integer,"
         "PRIMARY KEY (\"role_id\",\"permission_id\"),"
         "CONSTRAINT \"fk_role_permissions_role\" FOREIGN KEY (\"role_id\") REFERENCES \"roles\"(\"id\"),"
         "CONSTRAINT \"fk_role_permissions_permission\" FOREIGN KEY (\"permission_id\") "
         "REFERENCES \"permissions\"(\"id\"))";
}

// Success means the link is there, not that this call added it. ON CONFLICT covers the duplicate
// pair, not a broken foreign key, which is still an error where the database enforces them.
Result<> AddUserRole(db::Executor& ex, int64_t user_id, int64_t role_id) {
  auto r = ex.Exec("INSERT INTO \"user_roles\" (\"user_id\",\"role_id\") VALUES (?,?) ON CONFLICT DO NOTHING",
                   {db::V(user_id), db::V(role_id)});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<> AddRolePermission(db::Executor& ex, int64_t role_id, int64_t permission_id) {
  auto r = ex.Exec(
      "INSERT INTO \"role_permissions\" (\"role_id\",\"permission_id\") VALUES (?,?) ON CONFLICT DO NOTHING",
      {db::V(role_id), db::V(permission_id)});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Links (user 7, role 1), (7, 2) and (9, 1) give users_of_role {1: [7, 9], 2: [7]}; the roles then
// fan out to {7: [1, 2], 9: [1]}. Disabled roles are included, so callers check is_active
// themselves.
Result<std::map<int64_t, std::vector<Role>>> LoadRolesOfUsers(db::Executor& ex, const std::vector<int64_t>& user_ids) {
  std::map<int64_t, std::vector<Role>> out;
  db::Args ids;
  for (int64_t id : user_ids) ids.push_back(db::V(id));
  auto links = db::Query(ex, UserRoleModel()).WhereIn("user_id", ids).All();
  if (!links) return Fail(links.error());
  std::map<int64_t, std::vector<int64_t>> users_of_role;
  db::Args role_ids;
  for (const auto& link : *links) {
    // The lookup creates an empty list at a role's first link, so its id is queued once however
    // many users share it.
    if (users_of_role[link.role_id].empty()) role_ids.push_back(db::V(link.role_id));
    users_of_role[link.role_id].push_back(link.user_id);
  }
  if (role_ids.empty()) return out;
  auto roles = db::Query(ex, RoleModel()).WhereIn("id", role_ids).Order("\"id\"").All();
  if (!roles) return Fail(roles.error());
  // Roles come in id order, so each user's list does too.
  for (const auto& role : *roles)
    for (int64_t user : users_of_role[role.id]) out[user].push_back(role);
  return out;
}

// A missing account and a disabled one both give false; only a failed query is an error. Callers
// must read the bool inside the Result, not just test that the call succeeded.
Result<bool> AccountActive(db::Executor& ex, int64_t user_id) {
  auto rows = ex.Query("SELECT is_active FROM users WHERE id = ?", {db::V(user_id)});
  if (!rows) return Fail(rows.error());
  return !rows->empty() && rows->front().Int("is_active") != 0;
}

// The single-user counterpart of LoadRolesOfUsers, in one query; it too returns disabled roles.
Result<std::vector<Role>> LoadUserRoles(db::Executor& ex, int64_t user_id) {
  return db::Query(ex, RoleModel())
      .Where("\"id\" IN (SELECT \"role_id\" FROM \"user_roles\" WHERE \"user_id\" = ?)", {db::V(user_id)})
      .Order("\"id\"")
      .All();
}

}  // namespace orv::identity
