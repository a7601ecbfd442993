#include "common/handler/administrators.h"

#include <string>

#include "common/identity/user.h"
#include "common/response/response.h"

namespace orv::handler {
namespace {

// Whether an enabled user holds the active administrator role. Walked from the role to its
// holders, so the check costs what the administrators are, not every stored user.
Result<bool> AnEnabledAdministrator(db::Executor& ex) {
  auto rows = ex.Query(
      "SELECT EXISTS (SELECT 1 FROM \"roles\" AS r JOIN \"user_roles\" AS ur ON ur.\"role_id\" = r.\"id\" "
      "JOIN \"users\" AS u ON u.\"id\" = ur.\"user_id\" WHERE r.\"code\" = ? AND r.\"is_active\" = 1 AND "
      "u.\"is_active\" = 1) AS n",
      {db::V(std::string(identity::kAdminRoleCode))});
  if (!rows) return Fail(rows.error());
  return !rows->empty() && rows->front().Int("n") != 0;
}

}  // namespace

Result<> KeepingAnAdministrator(db::Database& db, const std::function<Result<>(db::Tx&)>& change,
                                const std::function<void()>& before_commit) {
  return db.ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto before = AnEnabledAdministrator(tx);
    if (!before) return Fail(before.error());
    if (auto changed = change(tx); !changed) return changed;
    auto after = AnEnabledAdministrator(tx);
    if (!after) return Fail(after.error());
    if (*before && !*after) return Fail(response::HTTPError(409, std::string(kLastAdministrator)));
    if (before_commit) before_commit();
    return Ok();
  });
}

}  // namespace orv::handler
