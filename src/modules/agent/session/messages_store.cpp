/*
 * Clears a session's stored messages and works out the two numbers that tell how full its context
 * is. Clearing deletes messages and events, resets the session row and drops the context
 * measurement in one transaction, so the counters never describe rows that are gone. The token
 * estimate is made from stored bytes alone, and the threshold comes from the model catalogue.
 */
#include "modules/agent/session/messages_store.h"

#include <algorithm>

#include "modules/agent/model/activity_order.h"
#include "modules/agent/modelcatalog/catalog.h"
#include "modules/agent/session/content.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::session {

std::string NewestFirstOrder() { return "id DESC"; }

void ForgetContextMeasurement(Json& runtime_state) {
  runtime_state.erase("compact");
  runtime_state.erase("context");
}

Result<int64_t> ClearSessionMessages(db::Database& db, const model::Session& s) {
  int64_t deleted = 0;
  auto done = db.ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto messages = db::DeleteWhere(tx, model::MessageModel(), "session_id = ?", {db::V(s.session_id)});
    if (!messages) return Fail(messages.error());
    deleted = *messages;
    auto events = db::DeleteWhere(tx, model::EventModel(), "session_id = ?", {db::V(s.session_id)});
    if (!events) return Fail(events.error());
    auto reset = model::KeepingActivityPlace(tx, s.id, [&]() -> Result<> {
      auto n = db::UpdateById(tx, model::SessionModel(), s.id,
                              {{"message_count", db::V(0)},
                               {"unread_count", db::V(0)},
                               {"last_activity", db::V(s.created_at.DBText())}});
      if (!n) return Fail(n.error());
      return Ok();
    });
    if (!reset) return reset;
    auto state = db::UpdateJSONColumn(tx, model::SessionModel().Table(), "runtime_state", s.id, [](Json& state) {
      ForgetContextMeasurement(state);
      return Ok();
    });
    if (!state) return Fail(state.error());
    return Ok();
  });
  if (!done) return Fail(done.error());
  return deleted;
}

int64_t EstimateSessionTokens(db::Executor& ex, const std::string& session_id) {
  // The cast makes LENGTH count bytes, not characters: "消息" counts 6, not 2. COALESCE turns the
  // NULL sum of a session without messages into 0.
  auto rows = ex.Query(
      "SELECT COALESCE(SUM(LENGTH(CAST(content_json AS BLOB))), 0) AS bytes FROM agent_messages WHERE session_id = ?",
      {db::V(session_id)});
  if (!rows || rows->empty()) return 0;
  int64_t bytes = rows->front().Int("bytes");
  if (bytes <= 0) return 0;
  // 4,001 bytes give 1,000 tokens; 3 bytes would round down to 0 and are raised to 1, so 0 is left
  // for no content or a failed query.
  return std::max<int64_t>(bytes / 4, 1);
}

int64_t ThresholdForModel(std::string_view catalog_provider, std::string_view model) {
  return modelcatalog::CompactThreshold(catalog_provider, model);
}

}  // namespace orv::agent::session
