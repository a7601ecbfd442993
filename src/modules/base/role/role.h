#pragma once
// Administrative roles under /api/roles: pages, records and their permission sets.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "common/identity/user.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "common/contract/routes.h"
#include "platform/json/json.h"

namespace orv::base::role {

void Register(contract::Group group, const contract::ModuleContext& ctx);

// {"id", "name", "code", "description", "is_active", "created_at", "updated_at"}
Json ToResponse(const identity::Role& role);
// {"id", "name", "code"}: a role inside the user answers.
struct RoleBrief {
  int64_t id = 0;
  std::string name, code;
};
BOOST_DESCRIBE_STRUCT(RoleBrief, (), (id, name, code))
Json ToSimple(const identity::Role& role);


// Links the role to exactly the permissions among ids that exist (an id given twice counts
// once); nullopt changes nothing, an empty list removes every link.
Result<> SyncPermissions(db::Database& db, int64_t role_id, const std::optional<std::vector<int64_t>>& ids);
// The same inside the caller's transaction.
Result<> SyncPermissionsIn(db::Executor& tx, int64_t role_id, const std::optional<std::vector<int64_t>>& ids);

}  // namespace orv::base::role
