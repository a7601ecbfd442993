#include "modules/base/mount/mount.h"

#include "modules/base/config/config.h"
#include "modules/base/login/login.h"

namespace orv::base {

void Register(http::Router& router, const db::DB& db, const config::Settings& settings) {
  // One group per administration module, in this order. Every route resolves its user through
  // auth::CurrentUser, except the open sign-in, code, registration and reset routes of /api/auth.
  login::Register(router.Route("/api/auth"), db, settings);
  // "/api/users"            user administration
  // "/api/roles"            administrative roles
  // "/api/permissions"      permissions
  // "/api/departments"      departments
  // "/api/dictionary"       dictionaries
  sysconfig::Register(router.Route("/api/config"), db, settings);
  // "/api/file"             uploaded files
  // "/api/scheduled-tasks"  scheduled-job records and logs
}

}  // namespace orv::base
