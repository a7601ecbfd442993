#pragma once
// The order in which sessions were last active, and in which they were pinned, as the order of
// writing rather than as the stored "last_activity" and "pinned_at" times: a wall clock that
// steps back (a time correction, a laptop waking with a wrong clock) would otherwise list a
// session written now below sessions written before.
//
// Each session row holds "activity_seq", a number drawn from one counter for the whole database
// whenever the row is inserted or its last_activity is written with another instant, and
// "pin_seq", drawn likewise whenever it is pinned (0 while it is not). Triggers keep them, so
// every writer (routes, runtimes, channels, imports, LAN peers) moves them; the record types do
// not name the columns, so a whole-record write never puts back a number read before. Stored and
// shown times stay as written.
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::agent::model {

// Most recently active first; the row id decides between equals (rows of an older database
// before their first write).
inline constexpr std::string_view kByActivitySQL = "activity_seq DESC, id DESC";
// The session list's order: pinned first, most recently pinned first, then by activity as above.
inline constexpr std::string_view kPinnedThenActivitySQL = "is_pinned DESC, pin_seq DESC, activity_seq DESC, id DESC";

// Adds the columns with their indexes and triggers. An older database gets the numbers in the
// order its sessions' last activity and pin times give (the order it listed them in), the row id
// deciding between equal times. Runs after the session table migrated, inside the caller's
// transaction.
Result<> MigrateActivityOrder(db::Executor& ex);

// Runs write, which may set the session's last_activity back to an earlier stored time (the
// newest message left after a delete, the creation time after a clear), and leaves the session
// where it stood in the order of activity: taking messages away is no activity.
Result<> KeepingActivityPlace(db::Executor& ex, int64_t session_row_id, const std::function<Result<>()>& write);

}  // namespace orv::agent::model
