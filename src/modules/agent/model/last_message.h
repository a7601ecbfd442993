#pragma once
// The newest message of every session, kept by triggers on the message table: the session list
// reads each session's last message with one seek in a small table instead of a search of the
// session's messages.
#include <string_view>

#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::agent::model {

// session_id → message_id, the largest record id among the session's messages; a session
// without messages has no row.
inline constexpr std::string_view kLastMessageTable = "agent_session_last_messages";

// Makes the table from the stored messages when it is missing, and the triggers that keep it;
// run inside the caller's transaction.
Result<> MigrateLastMessages(db::Executor& ex);

}  // namespace orv::agent::model
