#pragma once
// The permission catalogue under /api/permissions.
#include "config/settings.h"
#include "common/identity/user.h"
#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/json/json_fwd.h"

namespace orv::base::permission {

void Register(http::Router::Group group, const db::DB& db, const config::Settings& settings);

// {"id", "name", "code", "description", "module", "action", "is_active", "sort_order",
//  "created_at", "updated_at"}
Json ToResponse(const identity::Permission& p);

}  // namespace orv::base::permission
