#pragma once
// Opening the one database of the process, and the index checks and repairs that the table
// migrations use.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/db/pool_size.h"

namespace orv::database {

// Appended to the database path as its query, with the page cache of a connection after it.
// The -wal grows while a reader keeps an old snapshot (its frames cannot be copied back); once
// every reader has left, the next checkpoint starts it again from its beginning and the file is
// cut back to 8 MiB (twice what the automatic checkpoint lets it reach between two of them).
inline constexpr std::string_view kConnectionOptions =
    "_txlock=immediate&_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)&_pragma=journal_size_limit(8388608)";
// One page-cache budget for all the connections of the database (the writer and its readers),
// shared evenly: each connection keeps its pages for good, so a budget per connection would
// grow with the pool (nine connections of 8 MiB held 72 MiB after a busy hour). 6 MiB in all
// still holds the hot pages of a long session list; the rest comes from the system's file cache.
inline constexpr int64_t kPageCacheBudgetKiB = 6 * 1024;
inline constexpr int64_t kPageCacheKiBPerConnection =
    kPageCacheBudgetKiB / static_cast<int64_t>(db::kReaderConnections + 1);

// The path with the connection options after "?", or after "&" when it already has a query.
// A busy timeout the path already names is kept (a test's short wait for a held write lock).
std::string WithConnectionOptions(std::string_view path);

// What an opening step is. A check only reads: it runs before anything is written, on a view of
// the database that changes nothing (a refused start leaves the file, its -wal and its -shm as
// they were). A table migration only brings the tables to this program's shape. A seed runs at
// every opening.
enum class StepKind { kSeed, kMigration, kCheck };

// One step run on an opened database. A failing step fails the opening as "<context>: <cause>",
// or with its own error when context is empty.
struct OpenStep {
  std::string_view context;
  std::function<Result<>(db::Database&)> run;
  StepKind kind = StepKind::kSeed;
};

// Creates the folder of settings.Sys.DB, opens the database with the connection options, then
// runs the steps in order (the application's tables and seeds: app/schema.h).
//
// A database file that is a link is used where it leads, as SQLite does (its -wal and -shm lie
// beside that file); the file and its companions must be files this process may read and write.
// Before the database is opened for writing, an existing file is read as it stands, through
// SQLite's immutable read-only mode (no lock, no -shm made, no checkpoint), or, with a -wal or
// rollback journal beside it, on a copy of the file and its journal in a private folder beside
// it, where the journal is replayed: the file must be a database, read with its journal it must
// pass SQLite's integrity check, it must hold tables when install_mark is given, and the checks
// must pass. When the migrations are due, they run first on such a copy, and the checks read the
// migrated copy: a check meets the tables and columns this program uses, also in a database
// from before they existed. A failure there changes nothing and names the file; only then is the
// database opened for writing, and the migrations and seeds run on it.
//
// A -wal that is not the one the file was last written with is refused: one older than the file,
// one of another install, one of another copy of this install opened on its own since
// (database/opening_count.h). Each opening records itself once its steps ran.
//
// Once the migrations have all succeeded, the database is stamped (its user_version) with this
// program's build id and the schema as it then is. An opening that finds its own stamp, with
// no table, index or trigger changed since, skips the migrations: an up-to-date database costs
// one look at its stamp. A database without the stamp (older programs wrote none), with another
// program's, or changed since migrates as before.
//
// install_mark names a file that an earlier start left in the data folder (a key), when there
// is one: the folder is then an existing install, and a database file that is missing, empty
// or without tables is refused with an error naming it, since a new one would start that
// install as a fresh one. Empty for a fresh data folder.
Result<db::DB> Open(const config::Settings& settings, std::span<const OpenStep> steps,
                    std::string_view install_mark = "");

// A value beginning with a prefix, and where it is ("table.column").
struct Holding {
  std::string where;
  std::string value;
};
// The first value beginning with prefix in a text column of any table (virtual tables aside:
// they show what other tables hold); nothing when none does. The tables named in `first` are
// looked through before the others: where such values usually are, one query finds one
// whatever else the file holds. Without one, a pass over every table: for rare checks only.
Result<std::optional<Holding>> FirstValueHolding(db::Executor& ex, std::string_view prefix,
                                                 std::span<const std::string_view> first = {});

// Whether the table exists and has an index of that name that is unique.
Result<bool> SqliteIndexIsUnique(db::Executor& ex, std::string_view table, std::string_view index);
// The columns of the index in key order; empty when there is no such index.
Result<std::vector<std::string>> SqliteIndexColumns(db::Executor& ex, std::string_view index);

// Before the agent tables migrate: drops a unique "idx_agent_channels_role_id" so that the
// migration re-creates it as a plain index.
Result<> RepairChannelRoleIndex(db::Executor& ex);

}  // namespace orv::database
