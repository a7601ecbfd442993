#pragma once
// Each opening of the database for writing, kept in one row of a table of its own once the
// opening's checks have passed: a count, and a random id for each of the latest openings. Both
// sit on one page, so that a copy of the page holds both as they were together.
//
// They tell a -wal that is not the one of its database file. The file alone, as the last
// checkpoint left it, names its latest opening; a -wal written by this database since holds that
// opening in the file read with it. A -wal of another install, or of another copy of this one
// opened on its own since the copy, holds other ids. A -wal older than the file counts fewer
// openings than the file alone (all that databases from before the ids can tell).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::database {

// The ids of this many latest openings are kept: a -wal whose frames span more openings than
// that (a run of starts that each ended in a kill, without a checkpoint between) is told by its
// count alone.
inline constexpr size_t kOpeningIdsKept = 64;

struct Openings {
  int64_t count = 0;
  // Oldest first; empty for a database from before the ids.
  std::vector<std::string> ids;
};

// Makes the table, or its column of ids, when missing: before the migrations, so that their
// stamp covers them.
Result<> MakeOpeningCount(db::Database& db);

// Adds one opening: counts it and records a new random id for it.
Result<> CountOpening(db::Database& db);

// The openings recorded; none when the table is missing (a database that a program without the
// count wrote, or one never opened for writing).
Result<std::optional<Openings>> ReadOpenings(db::Database& db);

}  // namespace orv::database
