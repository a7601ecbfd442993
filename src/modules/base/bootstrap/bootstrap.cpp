#include "modules/base/bootstrap/bootstrap.h"

#include "common/auth/password/password.h"
#include "common/identity/user.h"

namespace orv::base::bootstrap {

using identity::Role;
using identity::User;

namespace {

constexpr std::string_view kAdminUsername = "admin";
constexpr std::string_view kAdminRealName = "领航员";
constexpr std::string_view kLegacyAdminRealName = "管理员";

Result<Role> EnsureAdminRole(db::Database& db) {
  auto found = db::Query(db, identity::RoleModel()).Where("code = ?", {db::V(identity::kAdminRoleCode)}).Take();
  if (!found) return std::unexpected(found.error());
  if (*found) return std::move(**found);
  Role role;
  role.name = "管理员";
  role.code = std::string(identity::kAdminRoleCode);
  role.description = "系统管理员角色";
  role.is_system = true;
  role.is_active = true;
  if (auto r = db::Insert(db, identity::RoleModel(), role); !r) return std::unexpected(r.error());
  return role;
}

}  // namespace

std::string InitialAdminPassword(const config::Settings& settings) {
  return settings.Sys.Setting(std::string(kAdminPasswordSetting), kDefaultAdminPassword);
}

Result<> InitData(db::Database& db, const config::Settings& settings) {
  auto role = EnsureAdminRole(db);
  if (!role) return std::unexpected(role.error());

  auto found = db::Query(db, identity::UserModel()).Where("username = ?", {db::V(kAdminUsername)}).Take();
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    auto hash = auth::HashPassword(InitialAdminPassword(settings));
    if (!hash) return std::unexpected(hash.error());
    User admin;
    admin.username = std::string(kAdminUsername);
    admin.real_name = std::string(kAdminRealName);
    admin.is_active = true;
    admin.password_hash = std::move(*hash);
    const int64_t role_id = role->id;
    return db.Transaction([&](db::Tx& tx) -> Result<> {
      if (auto r = db::Insert(tx, identity::UserModel(), admin); !r) return r;
      return identity::AddUserRole(tx, admin.id, role_id);
    });
  }

  const User& admin = **found;
  if (admin.real_name != kLegacyAdminRealName) return {};
  auto updated = db::UpdateById(db, identity::UserModel(), admin.id, {{"real_name", db::V(kAdminRealName)}});
  if (!updated) return std::unexpected(updated.error());
  return {};
}

}  // namespace orv::base::bootstrap
