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

void Register(http::Router& router, const db::DB& db, const config::Settings& settings) {
  // One group per administration module, in this order. Every route resolves its user through
  // auth::CurrentUser, except the open sign-in, code, registration and reset routes of /api/auth.
  login::Register(router.Route("/api/auth"), db, settings);
  user::Register(router.Route("/api/users"), db, settings);
  role::Register(router.Route("/api/roles"), db, settings);
  permission::Register(router.Route("/api/permissions"), db, settings);
  department::Register(router.Route("/api/departments"), db, settings);
  dictionary::Register(router.Route("/api/dictionary"), db, settings);
  sysconfig::Register(router.Route("/api/config"), db, settings);
  file::Register(router.Route("/api/file"), db, settings);
  scheduled_task::Register(router.Route("/api/scheduled-tasks"), db, settings);
}

}  // namespace orv::base
