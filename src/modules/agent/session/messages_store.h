#pragma once
// Reads and writes of a session's stored messages that the message routes share.
#include <cstdint>
#include <string>
#include <string_view>

#include "modules/agent/model/session.h"
#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::agent::session {

// ORDER BY of a session's messages, newest first: by row id, the order they were written in.
// Stored times stay as written, but they follow the wall clock (and in a LAN session the
// senders' clocks), which can step back between two messages.
std::string NewestFirstOrder();

// Deletes every message and stored event of the session and resets its counters, its last
// activity (to its creation time) and the runtime's context measurement, in one transaction.
// The number of messages deleted.
Result<int64_t> ClearSessionMessages(db::Database& db, const model::Session& s);

// The stored content bytes of all the session's messages over 4 (at least 1 when any byte).
int64_t EstimateSessionTokens(db::Executor& ex, const std::string& session_id);

// The catalogue's compaction threshold of the model, or the default one.
int64_t ThresholdForModel(std::string_view catalog_provider, std::string_view model);

// Drops what the runtime measured of the context and its last compaction: both describe
// messages that are gone.
void ForgetContextMeasurement(Json& runtime_state);

}  // namespace orv::agent::session
