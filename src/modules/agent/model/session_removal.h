#pragma once
// A session's delete in steps. A session may hold a hundred thousand messages; deleting them in
// one transaction would hold the one writer for seconds while every other write waits. The first
// step takes the session away for every reader (its row, push configuration, scheduled tasks and
// newest-message entry) and notes what is left behind: its messages and stored events up to the
// largest ids at that moment. Each later step removes a batch of those in a transaction of its
// own, sized to hold the writer some tens of milliseconds, so other writes take their turns in
// between; the last one removes the note. A delete cut
// short (the server stopped or crashed, or its client went away between two steps) is finished
// by the next delete or at the next start.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::agent::model {

inline constexpr std::string_view kSessionRemovalTable = "agent_session_removals";

// Makes the table of notes; run inside the caller's transaction.
Result<> MigrateSessionRemovals(db::Executor& ex);

// Deletes the session (by its record id and session id) and everything stored under it, in
// steps, and finishes any other delete left noted. A session already gone is no error.
Result<> RemoveSessionInSteps(db::Database& db, int64_t id, const std::string& session_id);

// Finishes the removals that an earlier run of the server left noted.
Result<> FinishSessionRemovals(db::Database& db);

}  // namespace orv::agent::model
