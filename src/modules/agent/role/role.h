#pragma once
// Agent roles: the personas sessions, groups and channels speak in. Three kinds follow from the
// flags: personal (an owner, is_system false), system (is_system, no owner) and preset
// (is_system and is_preset, one per external-agent runtime). Register mounts the role routes;
// the functions below are the checks other modules use before they take a role.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/contract/routes.h"
#include "common/identity/user.h"
#include "modules/agent/model/role.h"
#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::role {

// GET, POST /roles, POST /roles/system, PUT and DELETE /roles/{role_id}.
void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

// A role id a client may give: 1 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool IsValidRoleId(std::string_view role_id);
// 400 with the rule in its text unless IsValidRoleId.
Result<> CheckRoleId(std::string_view role_id);

// Whether a user may put the role to use (as a session's role, a group member, a knowledge
// root): system and preset roles, roles offered to everyone (public or shared) and the user's
// own. Whether the role is active is the caller's concern.
bool CanUseRole(const model::Role& role, int64_t user_id);
// The role with this role_id when the user may use it; nothing when there is no such role or it
// is another user's private one (callers answer both alike). A malformed id finds nothing; a
// failed query is an error.
Result<std::optional<model::Role>> FindUsableRole(db::Executor& ex, int64_t user_id, std::string_view role_id);

// Whether the user may change the role's fields: an administrator for system and preset roles,
// the owner for a personal one.
bool CanEditRole(const model::Role& role, const identity::User& user);

// Before a role of this id is made: when no role row holds the id, the knowledge folder an
// earlier role of it left behind (deleting a role keeps its folder) moves aside, kept under
// knowledge/roles/.deleted/<id>-<Unix nanoseconds>, so that the new role starts empty and the
// earlier owner's files reach nobody. Run in the transaction that inserts the role.
Result<> SetAsideLeftKnowledge(db::Executor& ex, std::string_view role_id);

// A role as the API shows it to the signed-in user.
Json RoleResponse(const model::Role& role, int64_t user_id);

}  // namespace orv::agent::role
