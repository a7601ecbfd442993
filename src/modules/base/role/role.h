#pragma once
// Administrative roles under /api/roles: pages, records and their permission sets.
#include <optional>
#include <vector>

#include "config/settings.h"
#include "common/identity/user.h"
#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/json/json_fwd.h"

namespace orv::base::role {

void Register(http::Router::Group group, const db::DB& db, const config::Settings& settings);

// {"id", "name", "code", "description", "is_active", "created_at", "updated_at"}
Json ToResponse(const identity::Role& role);
// {"id", "name", "code"}: a role inside the user answers.
Json ToSimple(const identity::Role& role);

// The permissions linked to a role, by ascending id.
Result<std::vector<identity::Permission>> LoadPermissions(db::Executor& ex, int64_t role_id);

// Links the role to exactly the permissions among ids that exist (an id given twice counts
// once); nullopt changes nothing, an empty list removes every link.
Result<> SyncPermissions(db::Database& db, int64_t role_id, const std::optional<std::vector<int64_t>>& ids);

}  // namespace orv::base::role
