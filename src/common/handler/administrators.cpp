#include "common/handler/administrators.h"

#include <string>

#include "common/identity/user.h"
#include "common/response/response.h"

namespace orv::handler {
namespace {

Result<int64_t> EnabledAdministrators(db::Executor& ex) {
  auto rows = ex.Query(
      "SELECT count(*) AS n FROM \"users\" AS u WHERE u.\"is_active\" = 1 AND EXISTS (SELECT 1 FROM \"user_roles\" "
      "AS ur JOIN \"roles\" AS r ON r.\"id\" = ur.\"role_id\" WHERE ur.\"user_id\" = u.\"id\" AND r.\"code\" = ? AND "
      "r.\"is_active\" = 1)",
      {db::V(std::string(identity::kAdminRoleCode))});
  if (!rows) return Fail(rows.error());
  return rows->empty() ? 0 : rows->front().Int("n");
}

}  // namespace

Result<> KeepingAnAdministrator(db::Database& db, const std::function<Result<>(db::Tx&)>& change) {
  return db.ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto before = EnabledAdministrators(tx);
    if (!before) return Fail(before.error());
    if (auto changed = change(tx); !changed) return changed;
    auto after = EnabledAdministrators(tx);
    if (!after) return Fail(after.error());
    if (*before > 0 && *after == 0) return Fail(response::HTTPError(409, std::string(kLastAdministrator)));
    return Ok();
  });
}

}  // namespace orv::handler
