/*
 * Brings a database to the state where an administrator can sign in, and can run again on one
 * already set up. The role is found or inserted first, because a new account is linked to its id.
 * Only when the account is missing is a password obtained, from the settings or a private file,
 * then hashed and stored together with the role link. An existing account gets at most its display
 * name changed.
 */
#include "modules/base/bootstrap/bootstrap.h"

#include <array>

#include "common/auth/password/password.h"
#include "common/identity/user.h"
#include "config/paths.h"
#include "config/private_file.h"
#include "platform/core/logf.h"
#include "platform/crypto/crypto.h"
#include "platform/core/strings.h"

namespace orv::base::bootstrap {

using identity::Role;
using identity::User;

namespace {

constexpr std::string_view kAdminUsername = "admin";
constexpr std::string_view kAdminRealName = "领航员";
constexpr std::string_view kLegacyAdminRealName = "管理员";
constexpr size_t kRandomPasswordChars = 16;

// Looked up by code, not by name, so a role whose display name was edited is still found. The
// caller reads the id of the returned role, which for a new one comes from Insert.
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

// A random password of letters and digits only, so that it survives copying from a terminal,
// and a line feed.
Result<std::string> RandomPasswordLine() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 is the largest multiple of 62 that fits a byte; higher values would favour the first letters.
  constexpr unsigned char kLimit = 248;
  // One place more than the password has characters; the last takes the line feed.
  std::array<char, kRandomPasswordChars + 1> line{};
  size_t filled = 0;
  // One draw of 32 bytes usually fills the 16 places, but refused bytes may leave some open, so it
  // draws again until all are filled. Byte 61 gives '9', 62 gives 'A' again, 247 gives '9', and
  // 248 is skipped.
  while (filled < kRandomPasswordChars) {
    auto bytes = crypto::RandomBytes(32);
    if (!bytes) return Fail(bytes.error());
    for (char c : *bytes) {
      auto b = static_cast<unsigned char>(c);
      if (b < kLimit && filled < kRandomPasswordChars) line[filled++] = kAlphabet[b % kAlphabet.size()];
    }
  }
  line.back() = '\n';
  return std::string(line.data(), line.size());
}

// The configured password, else the one of the password file (made when missing); file_path
// is set only in the second case.
Result<std::string> InitialAdminPassword(const config::Settings& settings, std::string& file_path) {
  std::string configured = settings.Sys.Setting(std::string(kAdminPasswordSetting));
  if (!configured.empty()) return configured;
  file_path = AdminPasswordPath();
  auto kept = paths::ReadOrCreatePrivateFile(file_path, RandomPasswordLine);
  if (!kept) return Fail(kept.error());
  // Trimming drops the line feed, so it never becomes part of the hashed password. A blank file is
  // an error here, which stops an account with an empty password from being created.
  std::string password = str::Trim(*kept);
  if (password.empty()) return Fail("admin password file " + file_path + " is empty");
  return password;
}

}  // namespace

std::string AdminPasswordPath() {
  return paths::Join(config::NewAppConfig().Dir(), "admin_initial_password.txt");
}

Result<> InitData(db::Database& db, const config::Settings& settings) {
  auto role = EnsureAdminRole(db);
  if (!role) return std::unexpected(role.error());

  auto found = db::Query(db, identity::UserModel()).Where("username = ?", {db::V(kAdminUsername)}).Take();
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    std::string password_file;
    auto password = InitialAdminPassword(settings, password_file);
    if (!password) return std::unexpected(password.error());
    auto hash = auth::HashPassword(*password);
    if (!hash) return std::unexpected(hash.error());
    User admin;
    admin.username = std::string(kAdminUsername);
    admin.real_name = std::string(kAdminRealName);
    admin.is_active = true;
    admin.password_hash = std::move(*hash);
    const int64_t role_id = role->id;
    // User and role link are stored together or not at all. A user left without its link would be
    // found on the next run, which then skips this branch and would never add it.
    auto created = db.Transaction([&](db::Tx& tx) -> Result<> {
      if (auto r = db::Insert(tx, identity::UserModel(), admin); !r) return r;
      return identity::AddUserRole(tx, admin.id, role_id);
    });
    // Logged only once the transaction has succeeded, and only the file's path, not the password.
    if (created && !password_file.empty()) log::Printf("admin account created; initial password in {}", password_file);
    return created;
  }

  const User& admin = **found;
  // Only the exact old default is replaced; a name someone chose stays.
  if (admin.real_name != kLegacyAdminRealName) return {};
  auto updated = db::UpdateById(db, identity::UserModel(), admin.id, {{"real_name", db::V(kAdminRealName)}});
  if (!updated) return std::unexpected(updated.error());
  return {};
}

}  // namespace orv::base::bootstrap
