#include "modules/agent/kit/turn_messages.h"

#include "modules/agent/kit/run_slots.h"
#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::agent::kit {

Result<> StoreTurnMessage(db::Database& db, const ContextPtr& run, model::Message& message) {
  return db.ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    // Asked inside the transaction: an owner's end that came while it waited for the writer counts.
    if (OwnerGone(run)) return Fail("会话的所有者已离开", ErrorCode::kNotFound);
    const std::string now = Time::Now().DBText();
    auto touched = tx.Exec(
        "UPDATE agent_sessions SET message_count = message_count + 1, last_activity = ?, updated_at = ? "
        "WHERE session_id = ?",
        {db::V(now), db::V(now), db::V(message.session_id)});
    if (!touched) return Fail(touched.error());
    if (*touched == 0) return Fail("会话不存在", ErrorCode::kNotFound);
    return db::Insert(tx, model::MessageModel(), message);
  });
}

}  // namespace orv::agent::kit
