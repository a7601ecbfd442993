#pragma once
// Counts that the writes keep, so that an answer carrying a total or a count per day reads a few
// rows whatever is stored: the messages of each session, the messages of each session and of each
// user per quarter of an hour, the memories of each user per quarter of an hour, and the
// memories of each user by type and status. Triggers on the message, session and memory tables
// keep them, so every writer (the routes, the runtimes, imports, LAN peers, deletes of sessions
// and users) moves them; a database from before them is counted once when they are made.
//
// Times are counted in quarters of an hour since 1970 (the instant SQLite reads from the stored
// text; an unreadable text counts as 1970-01-01 00:00 UTC): every zone's local midnight falls on
// such a boundary, so a quarter lies in one local day whatever the machine's zone is or becomes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::agent::model {

inline constexpr int64_t kCountedQuarterSeconds = 900;

// Makes the tables and their triggers; fills the tables from the stored rows when they are new.
// Runs after the message, session and memory tables migrated, inside the caller's transaction.
Result<> MigrateCounters(db::Executor& ex);

// The messages of the session.
Result<int64_t> SessionMessageCount(db::Executor& ex, std::string_view session_id);

// A quarter of an hour and the messages counted in it.
struct CountedQuarter {
  int64_t quarter = 0;  // seconds since 1970 / kCountedQuarterSeconds, rounded down
  int64_t messages = 0;
};
// The session's quarters that hold messages, earliest first.
Result<std::vector<CountedQuarter>> SessionMessageQuarters(db::Executor& ex, std::string_view session_id);

// The user's memories whose status is one of statuses and, when given, whose type is entry_type.
Result<int64_t> MemoryCount(db::Executor& ex, int64_t user_id, const std::vector<std::string>& statuses,
                            const std::optional<std::string>& entry_type);

// Per local day ("YYYY-MM-DD") of [from, to) (seconds since 1970, local midnights): the messages
// of the user's sessions and the user's memories by their memory date, days with neither left out,
// earliest first.
struct ActivityCount {
  std::string day;
  int64_t messages = 0;
  int64_t memories = 0;
};
Result<std::vector<ActivityCount>> UserActivity(db::Executor& ex, int64_t user_id, int64_t from, int64_t to);

}  // namespace orv::agent::model
