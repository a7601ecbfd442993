#pragma once
// A full-text index of the stored message texts (the JSON of their content, as stored), kept by
// triggers, so that a search for a text reads the messages that hold its pieces instead of every
// message. It indexes every three characters (letter case folded), which finds any text of three
// characters or more; what it finds is a superset that the caller checks with the exact match.
//
// A database from before the index gets it filled in steps at idle moments (FillMessageSearchStep);
// until the fill is done the index is not used.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/database/bounded_step.h"
#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::agent::model {

inline constexpr std::string_view kMessageSearchTable = "agent_messages_fts";

// Makes the index and its triggers; run after the message table migrated, inside the caller's
// transaction. An SQLite without full-text search leaves search to the scan.
Result<> MigrateMessageSearch(db::Executor& ex);

// Whether the index holds every stored message.
Result<bool> MessageSearchReady(db::Executor& ex);

// Indexes the next messages of a database from before the index (a bounded number per call, in
// one transaction); false once nothing is left.
Result<bool> FillMessageSearchStep(db::Database& db);

// One step of merging the index whole, once the text deleted since the last merge passes a share
// of the file (a delete leaves a mark beside what it deletes until a merge meets them both): units
// of a few pages for about `aim` (at least one), in one transaction; false when nothing is (left)
// to merge.
Result<bool> MergeMessageSearchStep(db::Database& db, std::chrono::milliseconds aim);

// The index query that finds every message whose content holds the text as a LIKE pattern reads
// it ("_" any one character, everything else itself, ASCII letters in either case): the pieces of
// three characters between the "_"; nothing when the text has no such piece, or is no UTF-8.
std::optional<std::string> MessageSearchQuery(std::string_view text);

}  // namespace orv::agent::model
