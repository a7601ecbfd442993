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

// The first step alone, inside the caller's transaction (which removes more of its own with
// it); FinishRemovalsAfter then takes the later steps, once that transaction is committed.
Result<> TakeSessionAway(db::Tx& tx, int64_t id, const std::string& session_id);
void FinishRemovalsAfter(db::Database& db, const std::string& session_id);

// Deletes the rows of `table` (whose key is `id`) that `where` (with `args`) selects, a batch per
// transaction, each sized to hold the writer some tens of milliseconds; the later steps of a
// removal, for rows of the caller's own too.
Result<> DeleteInSteps(db::Database& db, std::string_view table, std::string_view where, const db::Args& args);

// A message left behind by a delete not yet finished gives up its external key, so that a
// message of a live session may take it (a key is unique among all messages): with the key
// still held, a push into a session of the same id would be taken for one already stored.
Result<> FreeKeyOfLeftover(db::Tx& tx, const std::string& external_key);

// Finishes the removals that an earlier run of the server left noted.
Result<> FinishSessionRemovals(db::Database& db);
// Finishes what a delete of this session id left noted, if anything: before a session takes
// the id again (a LAN conversation's copy made anew), which would otherwise show the old messages.
Result<> FinishRemovalOf(db::Database& db, const std::string& session_id);

}  // namespace orv::agent::model
