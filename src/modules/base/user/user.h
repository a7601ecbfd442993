#pragma once
// User administration under /api/users, and the two routes with which a signed-in user changes
// the own avatar and display name.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "config/settings.h"
#include "common/identity/user.h"
#include "platform/db/db.h"
#include "common/contract/routes.h"
#include "platform/json/json.h"

namespace orv::base::user {

void Register(contract::Group group, const contract::ModuleContext& ctx);

// The full user record of the answers; the password hash and the gateway secrets stay out.
// Roles as loaded on the record.
Json ToResponse(const identity::User& user);

// Links the user to exactly the roles among ids that exist; nullopt changes nothing.
Result<> SyncRoles(db::Database& db, int64_t user_id, const std::optional<std::vector<int64_t>>& ids);
// The same inside the caller's transaction.
Result<> SyncRolesIn(db::Executor& tx, int64_t user_id, const std::optional<std::vector<int64_t>>& ids);

// The password that a reset gives: the [sys] setting "user_reset_password", "123456" when unset.
std::string ResetPassword(const config::Settings& settings);

// What ends with an account that is deleted or disabled, for work that modules mounted
// elsewhere run for the user (ctx.Service<AccountEndHooks>()). Each does nothing until its
// module sets it, while the server is assembled and before it serves.
struct AccountEndHooks {
  // Ends the user's agent turns (a turn waiting for an answer takes it as refused).
  std::function<void(int64_t user_id)> end_runs_of_user;
};

}  // namespace orv::base::user
