/*
 * Keeps the single row that records how often the database was opened and the ids of its latest
 * openings. The table has to be made before an opening is counted, since counting inserts into it
 * without creating it. Reading works on its own against any older shape of the table, so it can
 * also look at a database that has not been migrated.
 */
#include "common/database/opening_count.h"

#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::database {

namespace {

Result<bool> HasOpeningIds(db::Database& db) {
  auto rows = db.Query("SELECT 1 FROM pragma_table_info('database_openings') WHERE name = 'opening_ids'");
  if (!rows) return Fail(rows.error());
  return !rows->empty();
}

}  // namespace

Result<> MakeOpeningCount(db::Database& db) {
  // The CHECK on id allows one row at most, so the upsert in CountOpening always meets that same
  // row.
  auto made = db.Exec(
      "CREATE TABLE IF NOT EXISTS database_openings (id INTEGER PRIMARY KEY CHECK (id = 1), count INTEGER NOT NULL, "
      "opening_ids TEXT NOT NULL DEFAULT '')");
  if (!made) return Fail(Wrap("make the count of openings", made.error()));
  auto has_ids = HasOpeningIds(db);
  if (!has_ids) return Fail(Wrap("make the count of openings", has_ids.error()));
  if (*has_ids) return Ok();
  // SQLite adds a NOT NULL column only with a non-null default; a row already there keeps its
  // count and reads as having no ids.
  made = db.Exec("ALTER TABLE database_openings ADD COLUMN opening_ids TEXT NOT NULL DEFAULT ''");
  if (!made) return Fail(Wrap("make the ids of openings", made.error()));
  return Ok();
}

Result<> CountOpening(db::Database& db) {
  auto seen = ReadOpenings(db);
  if (!seen) return Fail(Wrap("count this opening", seen.error()));
  // SQLite's randomblob draws on the system's entropy: no two openings, of this install or of
  // another, share an id.
  auto drawn = db.Query("SELECT lower(hex(randomblob(16))) AS id");
  if (!drawn || drawn->empty()) return Fail(Wrap("count this opening", drawn ? Error{0, "no id drawn"} : drawn.error()));
  // A missing table and a table without a row both start from an empty list here.
  std::vector<std::string> ids = *seen ? (*seen)->ids : std::vector<std::string>();
  ids.push_back(drawn->front().Text("id"));
  // Drops from the front, where the oldest are: with 64 ids stored, the new one makes 65 and the
  // first is erased.
  if (ids.size() > kOpeningIdsKept) ids.erase(ids.begin(), ids.end() - static_cast<ptrdiff_t>(kOpeningIdsKept));
  auto counted = db.Exec(
      "INSERT INTO database_openings (id, count, opening_ids) VALUES (1, 1, ?1) "
      "ON CONFLICT (id) DO UPDATE SET count = count + 1, opening_ids = ?1",
      {db::V(str::Join(ids, " "))});
  if (!counted) return Fail(Wrap("count this opening", counted.error()));
  return Ok();
}

Result<std::optional<Openings>> ReadOpenings(db::Database& db) {
  auto table = db::Exists(db, "table", "database_openings");
  if (!table) return Fail(table.error());
  if (!*table) return std::optional<Openings>();
  auto has_ids = HasOpeningIds(db);
  if (!has_ids) return Fail(has_ids.error());
  // The literal '' stands in under the same column name when the table has no ids yet, so the code
  // below reads both shapes alike.
  auto rows = db.Query(*has_ids ? "SELECT count, opening_ids FROM database_openings WHERE id = 1"
                                : "SELECT count, '' AS opening_ids FROM database_openings WHERE id = 1");
  if (!rows) return Fail(rows.error());
  Openings openings;
  // A table without its row gives a count of 0 and no ids, which callers can tell from the nullopt
  // of a missing table.
  if (rows->empty()) return std::optional<Openings>(openings);
  openings.count = rows->front().Int("count");
  // Skips empty pieces, so an empty column gives no ids instead of one blank id.
  for (auto& id : str::Split(rows->front().Text("opening_ids"), " "))
    if (!id.empty()) openings.ids.push_back(std::move(id));
  return std::optional<Openings>(std::move(openings));
}

}  // namespace orv::database
