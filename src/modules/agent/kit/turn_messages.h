#pragma once
// The one way a runtime stores a message of a turn: the row and the session's count and
// activity in one transaction that first finds the session. A turn whose session was deleted
// meanwhile, or whose owner went away (its run ended with kOwnerGone), writes nothing, so no row
// is ever left under a session or an owner that is gone.
#include "modules/agent/model/session.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::agent::kit {

// Inserts `message` (its id set on success) and counts it in its session: one more message,
// active now. Fails with kNotFound, writing nothing, when the session no longer exists or the
// owner of `run` (the turn's context) went away.
Result<> StoreTurnMessage(db::Database& db, const ContextPtr& run, model::Message& message);

}  // namespace orv::agent::kit
