#pragma once
// No request leaves the install without an enabled administrator: a change of users, roles or
// their links that would take away the last enabled user holding an active "admin" role is
// refused whole.
#include <functional>

#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/db/mapper.h"

namespace orv::handler {

inline constexpr std::string_view kLastAdministrator = "操作会使系统没有可用的管理员：请先为另一位启用的用户授予管理员角色";

// Runs change in one immediate transaction and commits it unless the install had an enabled
// administrator before and has none after: then nothing is written and the answer is 409.
// before_commit, when given, runs inside the transaction once the change is allowed, just
// before the commit (what must end with the change while nothing else can write); it holds the
// one writer, so it only marks: slow work (a process killed) goes on elsewhere or after.
Result<> KeepingAnAdministrator(db::Database& db, const std::function<Result<>(db::Tx&)>& change,
                                const std::function<void()>& before_commit = {});

// Deletes the record of that id (a user, a role) the same way; a missing one is no error.
template <class T>
Result<> DeleteKeepingAnAdministrator(db::Database& db, const db::Model<T>& model, int64_t id) {
  return KeepingAnAdministrator(db, [&](db::Tx& tx) -> Result<> {
    auto n = db::DeleteWhere(tx, model, "\"id\" = ?", {db::V(id)});
    if (!n) return Fail(n.error());
    return Ok();
  });
}

}  // namespace orv::handler
