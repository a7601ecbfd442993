#include "modules/agent/model/activity_order.h"

#include <array>
#include <string>

#include "common/database/triggers.h"
#include "modules/agent/model/session.h"

namespace orv::agent::model {

namespace {

// A sequence kept beside a time column: its number moves whenever the column is written with
// another instant.
struct WrittenOrder {
  std::string_view column;  // the sequence
  std::string fill;         // the numbers of an older database, from the stored times
};

// The number a write gives: the next of the counter, one seek in the column's own index.
std::string NextSeqOf(std::string_view column) {
  return "(SELECT coalesce(max(" + std::string(column) + "), 0) + 1 FROM agent_sessions)";
}

// The same instant in another text (a whole-record write of a row whose time an older program
// stored in another form) is no write of the time.
std::string SessionTimeMoved(std::string_view time) {
  const std::string t(time);
  return "NEW." + t + " IS NOT OLD." + t + " AND (julianday(NEW." + t + ") IS NOT julianday(OLD." + t +
         ") OR julianday(NEW." + t + ") IS NULL)";
}

// The numbers of an older database in the order of the times, the row id deciding between equal
// ones; rows without a time get 0.
std::string SeqFillByTime(std::string_view column, const std::string& time, const std::string& having) {
  return "WITH ranked AS (SELECT id, row_number() OVER (ORDER BY unixepoch(" + time + "), " + time +
         ", id) AS n FROM agent_sessions WHERE " + having + ") UPDATE agent_sessions SET " + std::string(column) +
         " = ranked.n FROM ranked WHERE ranked.id = agent_sessions.id";
}

// Activity: every insert and every write of last_activity (by instant, as the lists showed it:
// last_activity, else updated_at, else created_at). Pins: every pin; an unpinned session has 0.
std::array<WrittenOrder, 2> WrittenOrders() {
  const std::string activity(kSessionActivitySQL);
  return {{
      {"activity_seq", SeqFillByTime("activity_seq", activity, "true")},
      {"pin_seq", SeqFillByTime("pin_seq", "pinned_at", "pinned_at IS NOT NULL")},
  }};
}

// The lists read a user's sessions in these orders straight from an index: the session list
// (pinned first), the desktop pet's primary and default-role sessions, and the chat-history
// directory and the other lists by activity alone.
constexpr std::array<std::string_view, 6> kWrittenOrderIndexes = {
    "CREATE INDEX IF NOT EXISTS idx_agent_sessions_activity_seq ON agent_sessions (activity_seq)",
    "CREATE INDEX IF NOT EXISTS idx_agent_sessions_pin_seq ON agent_sessions (pin_seq)",
    "CREATE INDEX IF NOT EXISTS idx_agent_sessions_user_pins_activity ON agent_sessions "
    "(user_id, is_pinned, pin_seq, activity_seq, id)",
    "CREATE INDEX IF NOT EXISTS idx_agent_sessions_user_role_pins_activity ON agent_sessions "
    "(user_id, role_id, is_pinned, pin_seq, activity_seq, id)",
    "CREATE INDEX IF NOT EXISTS idx_agent_sessions_user_activity_order ON agent_sessions (user_id, activity_seq, id)",
    "CREATE INDEX IF NOT EXISTS idx_agent_sessions_user_primary_activity ON agent_sessions "
    "(user_id, is_primary, activity_seq, id)",
};

std::array<database::Trigger, 3> WrittenOrderTriggers() {
  const std::string pin = "CASE WHEN NEW.pinned_at IS NULL THEN 0 ELSE " + NextSeqOf("pin_seq") + " END";
  const std::string activity = NextSeqOf("activity_seq");
  return {{
      database::TriggerOf("agent_sessions_activity_on_insert", "AFTER INSERT ON agent_sessions",
                          "UPDATE agent_sessions SET activity_seq = " + activity + ", pin_seq = " + pin +
                              " WHERE id = NEW.id; "),
      database::TriggerOf("agent_sessions_activity_on_write",
                          "AFTER UPDATE OF last_activity ON agent_sessions WHEN " + SessionTimeMoved("last_activity"),
                          "UPDATE agent_sessions SET activity_seq = " + activity + " WHERE id = NEW.id; "),
      database::TriggerOf("agent_sessions_pin_on_write",
                          "AFTER UPDATE OF pinned_at ON agent_sessions WHEN " + SessionTimeMoved("pinned_at"),
                          "UPDATE agent_sessions SET pin_seq = " + pin + " WHERE id = NEW.id; "),
  }};
}

Result<bool> SessionsHaveColumn(db::Executor& ex, std::string_view column) {
  auto found = ex.Query("SELECT 1 FROM pragma_table_info('agent_sessions') WHERE name = ?", {db::V(std::string(column))});
  if (!found) return Fail(found.error());
  return !found->empty();
}

}  // namespace

Result<> MigrateActivityOrder(db::Executor& ex) {
  for (const WrittenOrder& order : WrittenOrders()) {
    auto has = SessionsHaveColumn(ex, order.column);
    if (!has) return Fail(has.error());
    if (*has) continue;
    if (auto r = ex.Exec("ALTER TABLE agent_sessions ADD COLUMN " + std::string(order.column) +
                         " integer NOT NULL DEFAULT 0");
        !r)
      return Fail(r.error());
    if (auto r = ex.Exec(order.fill); !r) return Fail(r.error());
  }
  for (std::string_view index : kWrittenOrderIndexes)
    if (auto r = ex.Exec(index); !r) return Fail(r.error());
  return database::MakeTriggersAnew(ex, WrittenOrderTriggers());
}

Result<> KeepingActivityPlace(db::Executor& ex, int64_t session_row_id, const std::function<Result<>()>& write) {
  auto before = ex.Query("SELECT activity_seq FROM agent_sessions WHERE id = ?", {db::V(session_row_id)});
  if (!before) return Fail(before.error());
  if (auto written = write(); !written) return written;
  if (before->empty()) return Ok();
  auto kept = ex.Exec("UPDATE agent_sessions SET activity_seq = ? WHERE id = ? AND activity_seq IS NOT ?",
                      {db::V(before->front().Int("activity_seq")), db::V(session_row_id),
                       db::V(before->front().Int("activity_seq"))});
  if (!kept) return Fail(kept.error());
  return Ok();
}

}  // namespace orv::agent::model
