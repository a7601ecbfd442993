#include "modules/agent/model/session_removal.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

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

// The session's own rows go, and the note of its messages and events is written. Its
// newest-message entry goes here too, before any message: without it, deleting a message no
// longer looks for the session's newest one left (a per-row trigger), so the later steps cost
// only the rows themselves.
Result<> TakeAway(db::Database& db, int64_t id, const std::string& session_id) {
  return db.ImmediateTransaction([&](db::Tx& tx) -> Result<> {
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
  });
}

// How many rows the next step removes: a step aims at holding the writer about kStepAim, so the
// batch grows while steps take less and shrinks when one took more (a large message frees many
// pages).
class BatchSize {
 public:
  int64_t rows() const { return rows_; }
  void Took(std::chrono::steady_clock::duration held) {
    if (held > kStepAim) rows_ = std::max<int64_t>(kFewestRows, rows_ / 2);
    else if (held < kStepAim / 2) rows_ = std::min<int64_t>(kMostRows, rows_ * 2);
  }

 private:
  static constexpr std::chrono::milliseconds kStepAim{40};
  static constexpr int64_t kFewestRows = 8;
  static constexpr int64_t kMostRows = 4000;
  int64_t rows_ = 200;
};

// Removes the rows of one table up to the noted id, a batch per transaction.
Result<> RemoveBatches(db::Database& db, std::string_view table, const Leftovers& left, int64_t last_id) {
  const std::string sql = fmt::format(
      "DELETE FROM {0} WHERE id IN (SELECT id FROM {0} WHERE session_id = ? AND id <= ? LIMIT ?)", table);
  BatchSize batch;
  for (;;) {
    int64_t removed = 0;
    std::chrono::steady_clock::duration held{};
    auto step = db.ImmediateTransaction([&](db::Tx& tx) -> Result<> {
      const auto start = std::chrono::steady_clock::now();
      auto n = tx.Exec(sql, {db::V(left.session_id), db::V(last_id), db::V(batch.rows())});
      held = std::chrono::steady_clock::now() - start;
      if (!n) return Fail(n.error());
      removed = *n;
      return {};
    });
    if (!step) return step;
    if (removed < batch.rows()) return {};
    batch.Took(held);
  }
}

Result<> RemoveLeftovers(db::Database& db, const Leftovers& left) {
  if (auto r = RemoveBatches(db, MessageModel().Table(), left, left.last_message_id); !r) return r;
  if (auto r = RemoveBatches(db, EventModel().Table(), left, left.last_event_id); !r) return r;
  auto done = db.Exec("DELETE FROM agent_session_removals WHERE session_id = ?", {db::V(left.session_id)});
  if (!done) return Fail(done.error());
  return {};
}

Result<std::vector<Leftovers>> Noted(db::Database& db) {
  auto rows = db.Query("SELECT session_id, last_message_id, last_event_id FROM agent_session_removals");
  if (!rows) return Fail(rows.error());
  std::vector<Leftovers> out;
  for (const auto& row : *rows)
    out.push_back({row.Text("session_id"), row.Int("last_message_id"), row.Int("last_event_id")});
  return out;
}

}  // namespace

Result<> MigrateSessionRemovals(db::Executor& ex) {
  auto made = ex.Exec(kCreateTable);
  if (!made) return Fail(made.error());
  return {};
}

Result<> RemoveSessionInSteps(db::Database& db, int64_t id, const std::string& session_id) {
  if (auto taken = TakeAway(db, id, session_id); !taken) return taken;
  // The session is gone for every reader from here on: what is left behind is the note's to
  // finish, now, at the next delete or at the next start, so a later step that fails is logged
  // and the delete stands. Any other delete left unfinished is finished too.
  if (auto finished = FinishSessionRemovals(db); !finished)
    log::Errorf("[Session] finish removing session_id={}: {} (the next delete or start goes on)", session_id,
                finished.error().message);
  return {};
}

Result<> FinishSessionRemovals(db::Database& db) {
  auto noted = Noted(db);
  if (!noted) return Fail(noted.error());
  for (const auto& left : *noted)
    if (auto r = RemoveLeftovers(db, left); !r) return r;
  return {};
}

}  // namespace orv::agent::model
