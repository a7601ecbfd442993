#include "common/identity/user.h"

#include "common/record/json_text.h"

namespace orv::identity {

Json Role::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["name"] = name;
  j["code"] = code;
  j["description"] = description;
  j["is_system"] = is_system;
  j["is_active"] = is_active;
  Json list = Json::array();
  for (const auto& p : permissions) list.push_back(p.ToJson());
  j["permissions"] = std::move(list);
  return j;
}

const db::Model<Role>& RoleModel() {
  static const auto m = db::Model<Role>("roles")
      .Standard(&Role::id, &Role::created_at, &Role::updated_at)
      .Col("name", &Role::name, {.sql_type = "varchar(64)", .not_null = true})
      .Col("code", &Role::code, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true})
      .Col("description", &Role::description, {.sql_type = "varchar(255)"})
      .Col("is_system", &Role::is_system, {.default_sql = "false"})
      .Col("is_active", &Role::is_active, {.default_sql = "true"});
  return m;
}

Json Permission::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["name"] = name;
  j["code"] = code;
  j["description"] = description;
  j["module"] = module;
  j["action"] = action;
  j["is_active"] = is_active;
  j["sort_order"] = sort_order;
  Json list = Json::array();
  for (const auto& r : roles) list.push_back(r.ToJson());
  j["roles"] = std::move(list);
  return j;
}

const db::Model<Permission>& PermissionModel() {
  using P = Permission;
  static const auto m = db::Model<P>("permissions")
      .Standard(&P::id, &P::created_at, &P::updated_at)
      .Col("name", &P::name, {.sql_type = "varchar(64)", .not_null = true})
      .Col("code", &P::code, {.sql_type = "varchar(128)", .not_null = true, .unique_index = true})
      .Col("description", &P::description, {.sql_type = "varchar(255)"})
      .Col("module", &P::module, {.sql_type = "varchar(64)"})
      .Col("action", &P::action, {.sql_type = "varchar(64)"})
      .Col("is_active", &P::is_active, {.default_sql = "true"})
      .Col("sort_order", &P::sort_order, {.default_sql = "0"});
  return m;
}

Json User::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["username"] = username;
  j["employee_number"] = employee_number;
  j["email"] = email;
  j["phone"] = phone;
  j["real_name"] = real_name;
  j["avatar"] = avatar;
  j["gender"] = gender;
  j["birth_date"] = json::OrNull(birth_date);
  j["hire_date"] = json::OrNull(hire_date);
  j["department_id"] = json::OrNull(department_id);
  j["supervisor_id"] = json::OrNull(supervisor_id);
  j["is_active"] = is_active;
  j["last_login"] = json::OrNull(last_login);
  j["newapi_user_id"] = json::OrNull(newapi_user_id);
  j["newapi_token_key"] = newapi_token_key;
  j["newapi_remain_quota"] = json::OrNull(newapi_remain_quota);
  j["newapi_used_quota"] = json::OrNull(newapi_used_quota);
  j["newapi_quota_updated_at"] = json::OrNull(newapi_quota_updated_at);
  j["personal_memory_enabled"] = personal_memory_enabled;
  j["wecom_userid"] = json::OrNull(wecom_userid);
  j["feishu_open_id"] = json::OrNull(feishu_open_id);
  Json list = Json::array();
  for (const auto& r : roles) list.push_back(r.ToJson());
  j["roles"] = std::move(list);
  return j;
}

const db::Model<User>& UserModel() {
  using U = User;
  static const auto m = db::Model<U>("users")
      .Standard(&U::id, &U::created_at, &U::updated_at)
      .Col("username", &U::username, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true})
      .Col("employee_number", &U::employee_number, {.sql_type = "varchar(64)"})
      .Col("email", &U::email, {.sql_type = "varchar(128)"})
      .Col("phone", &U::phone, {.sql_type = "varchar(32)"})
      .Col("real_name", &U::real_name, {.sql_type = "varchar(64)"})
      .Col("password_hash", &U::password_hash, {.sql_type = "varchar(255)", .not_null = true})
      .Col("avatar", &U::avatar, {.sql_type = "varchar(512)"})
      .Col("gender", &U::gender, {.sql_type = "varchar(16)"})
      .Col("birth_date", &U::birth_date)
      .Col("hire_date", &U::hire_date)
      .Col("department_id", &U::department_id)
      .Col("supervisor_id", &U::supervisor_id)
      .Col("is_active", &U::is_active, {.default_sql = "true"})
      .Col("last_login", &U::last_login)
      .Col("newapi_user_id", &U::newapi_user_id)
      .Col("newapi_token_key", &U::newapi_token_key, {.sql_type = "varchar(255)"})
      .Col("newapi_password", &U::newapi_password, {.sql_type = "varchar(255)"})
      .Col("newapi_remain_quota", &U::newapi_remain_quota)
      .Col("newapi_used_quota", &U::newapi_used_quota)
      .Col("newapi_quota_updated_at", &U::newapi_quota_updated_at)
      .Col("personal_memory_enabled", &U::personal_memory_enabled, {.not_null = true, .default_sql = "true"})
      .Col("wecom_userid", &U::wecom_userid, {.sql_type = "varchar(100)", .unique_index = true})
      .Col("feishu_open_id", &U::feishu_open_id, {.sql_type = "varchar(100)", .unique_index = true})
      // Sign-in looks a user up by name, phone or e-mail in any letter case.
      .Index("idx_users_phone", {"phone"})
      .Index("idx_users_email_lower", {"lower(email)"});
  return m;
}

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

Result<std::vector<Role>> LoadUserRoles(db::Executor& ex, int64_t user_id) {
  return db::Query(ex, RoleModel())
      .Where("\"id\" IN (SELECT \"role_id\" FROM \"user_roles\" WHERE \"user_id\" = ?)", {db::V(user_id)})
      .Order("\"id\"")
      .All();
}

}  // namespace orv::identity
