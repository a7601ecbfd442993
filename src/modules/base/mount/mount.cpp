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

void Register(contract::Group root, const contract::ModuleContext& ctx) {
  // One group per administration module, in this order, each with its OpenAPI tag. Every route
  // needs a signed-in user, except the open sign-in, code, registration and reset routes of
  // /api/auth.
  login::Register(root.Sub("/api/auth", "认证"), ctx);
  user::Register(root.Sub("/api/users", "用户管理"), ctx);
  role::Register(root.Sub("/api/roles", "角色管理"), ctx);
  permission::Register(root.Sub("/api/permissions", "权限管理"), ctx);
  department::Register(root.Sub("/api/departments", "部门管理"), ctx);
  dictionary::Register(root.Sub("/api/dictionary", "字典管理"), ctx);
  sysconfig::Register(root.Sub("/api/config", "系统配置"), ctx);
  file::Register(root.Sub("/api/file", "文件管理"), ctx);
  scheduled_task::Register(root.Sub("/api/scheduled-tasks", "定时任务"), ctx);
}

}  // namespace orv::base
