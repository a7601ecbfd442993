#pragma once
// The routes of the system settings groups, mounted under "/api/config". Administrators only.
#include "config/settings.h"
#include "platform/db/db.h"
#include "platform/http/router.h"

namespace orv::base::sysconfig {

void Register(http::Router::Group group, const db::DB& db, const config::Settings& settings);

}  // namespace orv::base::sysconfig
