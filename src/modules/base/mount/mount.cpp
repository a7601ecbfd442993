/*
 * Splits the administration API into route groups: each module's Register receives a subgroup with
 * its path prefix and OpenAPI tag, then adds its own routes relative to it. The same context is
 * passed on to each of them.
 */
#include "modules/base/mount/mount.h"

#include "modules/base/config/config.h"
#include "modules/base/department/department.h"
#include "modules/base/dictionary/dictionary.h"
#include "modules/base/file/file.h"
#include "modules/base/login/login.h"
#include "modules/base/permission/permission.h"
#include "modules/base/role/role.h"
#include "modules/base/scheduled_task/scheduled_task.h"
#include "modules/base/user/user.h"

namespace orv::base {

// Access is not set on the groups: a module names the level of each route when it registers it, as
// permission and role do with Access::kSignedIn and Access::kAdmin.
void Register(contract::Group root, const contract::ModuleContext& ctx) {
  // One group per administration module, in this order, each with its OpenAPI tag. Every route
  // needs a signed-in user, except the open sign-in, code, registration and reset routes of
  // /api/auth.
  login::Register(root.Sub("/api/auth", {"认证", "Sign-in, token refresh, profile, password, e-mail codes, registration and password reset"}), ctx);
  user::Register(root.Sub("/api/users", {"用户管理", "User accounts, kept by administrators"}), ctx);
  role::Register(root.Sub("/api/roles", {"角色管理", "Administrative roles and the permissions they grant"}), ctx);
  // Paths join here: the module's "/{permission_id}" is served as
  // /api/permissions/{permission_id}.
  permission::Register(root.Sub("/api/permissions", {"权限管理", "The permissions roles grant: menus and actions, as a tree"}), ctx);
  department::Register(root.Sub("/api/departments", {"部门管理", "Departments, as a tree"}), ctx);
  dictionary::Register(root.Sub("/api/dictionary", {"字典管理", "Dictionaries: named lists of values and their items"}), ctx);
  sysconfig::Register(root.Sub("/api/config", {"系统配置", "System settings groups (mail, storage, ...), secrets kept sealed"}), ctx);
  file::Register(root.Sub("/api/file", {"文件管理", "Uploaded files and their records"}), ctx);
  scheduled_task::Register(root.Sub("/api/scheduled-tasks", {"定时任务", "Records of scheduled jobs and their logs, kept by administrators (nothing runs)"}), ctx);
}

}  // namespace orv::base
