#pragma once
// How many times the database was opened for writing, kept in a table of its own and counted at
// every opening once its checks have passed. It tells a -wal older than its database: the file
// alone, as the last checkpoint left it, has counted more openings than the file read with that
// -wal, whose frames would overwrite what was checkpointed since.
#include <cstdint>
#include <optional>

#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::database {

// Makes the table when it is missing: before the migrations, so that their stamp covers it.
Result<> MakeOpeningCount(db::Database& db);

// Adds one opening.
Result<> CountOpening(db::Database& db);

// The openings counted; none when the table is missing (a database that a program without the
// count wrote, or one never opened for writing).
Result<std::optional<int64_t>> OpeningCount(db::Database& db);

}  // namespace orv::database
