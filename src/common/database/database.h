#pragma once
// Opening the one database of the process, and the index checks and repairs that the table
// migrations use.
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::database {

// Appended to the database path as its query.
inline constexpr std::string_view kConnectionOptions =
    "_txlock=immediate&_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)";

// The path with the connection options after "?", or after "&" when it already has a query.
std::string WithConnectionOptions(std::string_view path);

// Creates the folder of settings.Sys.DB, opens the database with the connection options, then
// migrates and seeds it (MigrateAndSeed, schema.h).
Result<db::DB> Open(const config::Settings& settings);

// Whether the table exists and has an index of that name that is unique.
Result<bool> SqliteIndexIsUnique(db::Executor& ex, std::string_view table, std::string_view index);
// The columns of the index in key order; empty when there is no such index.
Result<std::vector<std::string>> SqliteIndexColumns(db::Executor& ex, std::string_view index);

// Before the agent tables migrate: drops a unique "idx_agent_channels_role_id" so that the
// migration re-creates it as a plain index.
Result<> RepairChannelRoleIndex(db::Executor& ex);
// Before the LAN tables migrate: drops an "uq_lan_sender_sequence" whose columns are not
// (owner_user_id, conversation_id, sender_node_id, sender_sequence).
Result<> RepairLanSenderIndexBefore(db::Executor& ex);
// After they migrate: fails unless the index has exactly those columns.
Result<> CheckLanSenderIndexAfter(db::Executor& ex);

}  // namespace orv::database
