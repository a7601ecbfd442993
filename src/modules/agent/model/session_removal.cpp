#include "modules/agent/model/session_removal.h"

#include <fmt/format.h>

#include <vector>

#include "common/database/bounded_step.h"
#include "modules/agent/model/last_message.h"
#include "modules/agent/model/scheduled_task.h"
#include "modules/agent/model/session.h"
#include "platform/core/logf.h"
#include "platform/db/mapper.h"

namespace orv::agent::model {

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS agent_session_removals ("
    "session_id varchar(64) NOT NULL PRIMARY KEY, last_message_id integer NOT NULL, "
    "last_event_id integer NOT NULL) WITHOUT ROWID";

// What the first step leaves to the later ones.
struct Leftovers {
  std::string session_id;
  int64_t last_message_id = 0;
  int64_t last_event_id = 0;
};

Result<int64_t> LargestId(db::Tx& tx, std::string_view table, const std::string& session_id) {
  auto rows = tx.Query(fmt::format("SELECT coalesce(max(id), 0) AS n FROM {} WHERE session_id = ?", table),
                       {db::V(session_id)});
  if (!rows) return Fail(rows.error());
  return rows->front().Int("n");
}

// Removes the rows of one table up to the noted id.
Result<> RemoveBatches(db::Database& db, std::string_view table, const Leftovers& left, int64_t last_id) {
  return DeleteInSteps(db, table, "session_id = ? AND id <= ?", {db::V(left.session_id), db::V(last_id)});
}

Result<> RemoveLeftovers(db::Database& db, const Leftovers& left) {
  if (auto r = RemoveBatches(db, MessageModel().Table(), left, left.last_message_id); !r) return r;
  if (auto r = RemoveBatches(db, EventModel().Table(), left, left.last_event_id); !r) return r;
  // The note goes only as it was read and with nothing it names left: another finisher of the
  // same note may still be between its batches (one of a batch that came short seemed done), and
  // a delete of a session of the same id made again may have raised the note meanwhile.
  auto done = db.Exec(
      "DELETE FROM agent_session_removals WHERE session_id = ?1 AND last_message_id = ?2 AND last_event_id = ?3 "
      "AND NOT EXISTS (SELECT 1 FROM agent_messages WHERE session_id = ?1 AND id <= ?2) "
      "AND NOT EXISTS (SELECT 1 FROM agent_events WHERE session_id = ?1 AND id <= ?3)",
      {db::V(left.session_id), db::V(left.last_message_id), db::V(left.last_event_id)});
  if (!done) return Fail(done.error());
  return {};
}

// The removals noted: every one, or the one of a session id.
Result<std::vector<Leftovers>> Noted(db::Database& db, const std::string* session_id = nullptr) {
  const std::string_view all = "SELECT session_id, last_message_id, last_event_id FROM agent_session_removals";
  auto rows = session_id == nullptr ? db.Query(all)
                                    : db.Query(std::string(all) + " WHERE session_id = ?", {db::V(*session_id)});
  if (!rows) return Fail(rows.error());
  std::vector<Leftovers> out;
  for (const auto& row : *rows)
    out.push_back({row.Text("session_id"), row.Int("last_message_id"), row.Int("last_event_id")});
  return out;
}

Result<> FinishNoted(db::Database& db, const std::string* session_id) {
  auto noted = Noted(db, session_id);
  if (!noted) return Fail(noted.error());
  for (const auto& left : *noted)
    if (auto r = RemoveLeftovers(db, left); !r) return r;
  return {};
}

}  // namespace

Result<> DeleteInSteps(db::Database& db, std::string_view table, std::string_view where, const db::Args& args) {
  // A step repeats small deletes until it held the writer about database::kStepAim: what a row
  // costs differs a hundredfold between a short message and one of many kilobytes (its pages and
  // its search-index entries), so the rows a step takes follow the time, not a count.
  constexpr int64_t kUnitRows = 4;
  const std::string sql = fmt::format("DELETE FROM {0} WHERE id IN (SELECT id FROM {0} WHERE {1} LIMIT ?)", table, where);
  db::Args unit_args = args;
  unit_args.push_back(db::V(kUnitRows));
  for (bool more = true; more;) {
    auto step = db.ImmediateTransaction([&](db::Tx& tx) -> Result<> {
      auto left = database::RepeatForAbout(database::kStepAim, [&]() -> Result<bool> {
        auto n = tx.Exec(sql, unit_args);
        if (!n) return Fail(n.error());
        return *n == kUnitRows;
      });
      if (!left) return Fail(left.error());
      more = *left;
      return {};
    });
    if (!step) return step;
  }
  return {};
}

// The session's own rows go, and the note of its messages and events is written. Its
// newest-message entry goes here too, before any message: without it, deleting a message no
// longer looks for the session's newest one left (a per-row trigger), so the later steps cost
// only the rows themselves.
Result<> TakeSessionAway(db::Tx& tx, int64_t id, const std::string& session_id) {
  const db::Args of = {db::V(session_id)};
  auto messages = LargestId(tx, MessageModel().Table(), session_id);
  if (!messages) return Fail(messages.error());
  auto events = LargestId(tx, EventModel().Table(), session_id);
  if (!events) return Fail(events.error());
  if (auto n = db::DeleteWhere(tx, SessionModel(), "\"id\" = ?", {db::V(id)}); !n) return Fail(n.error());
  if (auto n = tx.Exec(fmt::format("DELETE FROM {} WHERE session_id = ?", kLastMessageTable), of); !n)
    return Fail(n.error());
  if (auto n = db::DeleteWhere(tx, SessionMessagePushConfigModel(), "\"session_id\" = ?", of); !n)
    return Fail(n.error());
  if (auto n = db::DeleteWhere(tx, ScheduledTaskModel(), "\"session_id\" = ?", of); !n) return Fail(n.error());
  if (*messages == 0 && *events == 0) return {};
  auto noted = tx.Exec(
      "INSERT INTO agent_session_removals (session_id, last_message_id, last_event_id) VALUES (?, ?, ?) "
      "ON CONFLICT (session_id) DO UPDATE SET last_message_id = max(last_message_id, excluded.last_message_id), "
      "last_event_id = max(last_event_id, excluded.last_event_id)",
      {db::V(session_id), db::V(*messages), db::V(*events)});
  if (!noted) return Fail(noted.error());
  return {};
}

Result<> MigrateSessionRemovals(db::Executor& ex) {
  auto made = ex.Exec(kCreateTable);
  if (!made) return Fail(made.error());
  return {};
}

Result<> RemoveSessionInSteps(db::Database& db, int64_t id, const std::string& session_id) {
  auto taken = db.ImmediateTransaction([&](db::Tx& tx) { return TakeSessionAway(tx, id, session_id); });
  if (!taken) return taken;
  FinishRemovalsAfter(db, session_id);
  return {};
}

void FinishRemovalsAfter(db::Database& db, const std::string& session_id) {
  // The session is gone for every reader already: what is left behind is the note's to finish,
  // now, at the next delete or at the next start, so a later step that fails is logged and the
  // delete stands. Any other delete left unfinished is finished too.
  if (auto finished = FinishSessionRemovals(db); !finished)
    log::Errorf("[Session] finish removing session_id={}: {} (the next delete or start goes on)", session_id,
                finished.error().message);
}

Result<> FreeKeyOfLeftover(db::Tx& tx, const std::string& external_key) {
  auto freed = tx.Exec(
      "UPDATE agent_messages SET external_key = NULL WHERE external_key = ? AND id <= "
      "(SELECT last_message_id FROM agent_session_removals r WHERE r.session_id = agent_messages.session_id)",
      {db::V(external_key)});
  if (!freed) return Fail(freed.error());
  return {};
}

Result<> FinishRemovalOf(db::Database& db, const std::string& session_id) { return FinishNoted(db, &session_id); }

Result<> FinishSessionRemovals(db::Database& db) { return FinishNoted(db, nullptr); }

}  // namespace orv::agent::model
