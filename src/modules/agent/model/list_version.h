#pragma once
// A number per user that changes with every write that can change the user's session list: the
// user's sessions, and the newest message of each. Triggers keep it, so every writer moves it,
// and the list can keep its last answer for as long as the number stays the same. Beside it,
// each of the user's sessions that changed is marked with the version its last change made, so
// a kept list can be brought up to date by reading again only the sessions marked since.
#include <cstdint>
#include <string_view>

#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::agent::model {

// user_id → version. A user's row is made at the first such write, from a random start, so a
// database put back from a copy hardly ever shows a number seen before with other contents.
inline constexpr std::string_view kListVersionTable = "agent_session_list_versions";

// (user_id, session_id) → the user's version after the last change of that session in the
// user's list, including its leaving the list (deleted, or handed to another user). Rows of
// sessions that are gone stay, so a list kept from before still learns of them.
inline constexpr std::string_view kListChangeTable = "agent_session_list_changes";

// Makes the tables and the triggers that keep them; run after MigrateLastMessages, inside the
// caller's transaction.
Result<> MigrateListVersions(db::Executor& ex);

// The user's list version; 0 before the first write.
Result<int64_t> ListVersion(db::Database& db, int64_t user_id);

}  // namespace orv::agent::model
