#pragma once
// The link tables of the back office: a user's roles, a role's permissions.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/handler/record.h"
#include "platform/db/mapper.h"

namespace orv::handler {

// How the links of one owner are stored: the statement that deletes them all (the owner's id
// its one argument) and the function that adds one.
struct LinkTable {
  std::string_view clear_sql;
  Result<> (*add)(db::Executor& ex, int64_t owner_id, int64_t target_id);
};

// Replaces the owner's links by links to those of the ids that name a row of target, inside
// the caller's transaction; ids that name no row are passed over. nullopt leaves the links as
// they are.
template <class T>
Result<> ReplaceLinksIn(db::Executor& tx, const LinkTable& links, int64_t owner_id, const db::Model<T>& target,
                        const std::optional<std::vector<int64_t>>& ids, db::Loc loc = db::Loc::current()) {
  if (!ids) return Ok();
  std::vector<T> found;
  if (!ids->empty()) {
    auto rows = db::Query(tx, target).WhereIn("id", IdArgs(*ids)).Order("\"id\"").All(loc);
    if (!rows) return Fail(rows.error());
    found = std::move(*rows);
  }
  auto cleared = tx.Exec(links.clear_sql, {db::V(owner_id)}, loc);
  if (!cleared) return Fail(cleared.error());
  for (const auto& row : found) {
    if (auto added = links.add(tx, owner_id, row.id); !added) return added;
  }
  return Ok();
}

// The same in a transaction of its own.
template <class T>
Result<> ReplaceLinks(db::Database& db, const LinkTable& links, int64_t owner_id, const db::Model<T>& target,
                      const std::optional<std::vector<int64_t>>& ids, db::Loc loc = db::Loc::current()) {
  if (!ids) return Ok();
  return db.Transaction([&](db::Tx& tx) { return ReplaceLinksIn(tx, links, owner_id, target, ids, loc); }, loc);
}

}  // namespace orv::handler
