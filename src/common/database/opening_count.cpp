#include "common/database/opening_count.h"

#include "platform/db/mapper.h"

namespace orv::database {

Result<> MakeOpeningCount(db::Database& db) {
  auto made = db.Exec(
      "CREATE TABLE IF NOT EXISTS database_openings (id INTEGER PRIMARY KEY CHECK (id = 1), count INTEGER NOT NULL)");
  if (!made) return Fail(Wrap("make the count of openings", made.error()));
  return Ok();
}

Result<> CountOpening(db::Database& db) {
  auto counted = db.Exec(
      "INSERT INTO database_openings (id, count) VALUES (1, 1) ON CONFLICT (id) DO UPDATE SET count = count + 1");
  if (!counted) return Fail(Wrap("count this opening", counted.error()));
  return Ok();
}

Result<std::optional<int64_t>> OpeningCount(db::Database& db) {
  auto table = db::Exists(db, "table", "database_openings");
  if (!table) return Fail(table.error());
  if (!*table) return std::optional<int64_t>();
  auto rows = db.Query("SELECT count FROM database_openings WHERE id = 1");
  if (!rows) return Fail(rows.error());
  return std::optional<int64_t>(rows->empty() ? 0 : rows->front().Int("count"));
}

}  // namespace orv::database
