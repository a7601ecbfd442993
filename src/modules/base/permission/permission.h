#pragma once
// The permission catalogue under /api/permissions.
#include "config/settings.h"
#include "common/identity/user.h"
#include "platform/db/db.h"
#include "common/contract/routes.h"
#include "platform/json/json.h"

namespace orv::base::permission {

void Register(contract::Group group, const contract::ModuleContext& ctx);

// {"id", "name", "code", "description", "module", "action", "is_active", "sort_order",
//  "created_at", "updated_at"}
Json ToResponse(const identity::Permission& p);

}  // namespace orv::base::permission
