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
  // Called inside the transaction that deletes or disables the account, just before it
  // commits: ends the user's agent turns (a turn waiting for an answer takes it as refused) and
  // starts none of theirs until resume_user. A turn storing its reply waits for that commit and
  // then finds itself ended, so nothing is stored for an owner that is gone. Touches no
  // database (the transaction holds the writer) and leaves what the ends set off (a command's
  // processes killed) to go on beside the commit: the function it returns waits for that, and
  // is called once the transaction is over.
  std::function<std::function<void()>(int64_t user_id)> end_runs_of_user;
  // Once the delete or disable committed: ends the rest of the user's work (the external agent
  // processes of their sessions); a deleted user's scheduled tasks go as well.
  std::function<void(int64_t user_id, bool deleted)> end_work_of_user;
  // The account is enabled again, or the delete or disable that ended its runs did not commit:
  // the user's turns may start again.
  std::function<void(int64_t user_id)> resume_user;
};

}  // namespace orv::base::user
