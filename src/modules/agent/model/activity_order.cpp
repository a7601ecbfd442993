#include "modules/agent/model/activity_order.h"

#include <array>
#include <string>

#include "modules/agent/model/session.h"

namespace orv::agent::model {

namespace {

constexpr std::string_view kAddActivityColumn =
    "ALTER TABLE agent_sessions ADD COLUMN activity_seq integer NOT NULL DEFAULT 0";

// The counter's next number: one seek in the column's own index.
constexpr std::string_view kNextActivitySeq = "(SELECT coalesce(max(activity_seq), 0) + 1 FROM agent_sessions)";

// The lists read a user's sessions in these orders straight from an index: the session list
// (pinned first), the desktop pet's default-role session, and the chat-history directory and the
// other lists by activity alone.
constexpr std::array<std::string_view, 4> kActivityIndexes = {
    "CREATE INDEX IF NOT EXISTS idx_agent_sessions_activity_seq ON agent_sessions (activity_seq)",
    "CREATE INDEX IF NOT EXISTS idx_agent_sessions_user_list_order ON agent_sessions "
    "(user_id, is_pinned, unixepoch(pinned_at), pinned_at, activity_seq, id)",
    "CREATE INDEX IF NOT EXISTS idx_agent_sessions_user_role_order ON agent_sessions "
    "(user_id, role_id, is_pinned, unixepoch(pinned_at), pinned_at, activity_seq, id)",
    "CREATE INDEX IF NOT EXISTS idx_agent_sessions_user_activity_order ON agent_sessions (user_id, activity_seq, id)",
};

struct ActivityTrigger {
  std::string_view name;
  std::string text;
};

std::array<ActivityTrigger, 2> ActivityTriggers() {
  const std::string bump = " BEGIN UPDATE agent_sessions SET activity_seq = " + std::string(kNextActivitySeq) +
                           " WHERE id = NEW.id; END";
  // A write of the same instant in another text (a whole-record write of a row whose time an older
  // program stored in another form) is no activity.
  const std::string moved =
      "WHEN NEW.last_activity IS NOT OLD.last_activity AND (julianday(NEW.last_activity) IS NOT "
      "julianday(OLD.last_activity) OR julianday(NEW.last_activity) IS NULL)";
  return {{
      {"agent_sessions_activity_on_insert", "CREATE TRIGGER agent_sessions_activity_on_insert AFTER INSERT ON "
                                            "agent_sessions" + bump},
      {"agent_sessions_activity_on_write", "CREATE TRIGGER agent_sessions_activity_on_write AFTER UPDATE OF "
                                           "last_activity ON agent_sessions " + moved + bump},
  }};
}

// The numbers of an older database's sessions, in the order of their activity times.
std::string ActivityFillSQL() {
  const std::string activity(kSessionActivitySQL);
  return "WITH ranked AS (SELECT id, row_number() OVER (ORDER BY unixepoch" + activity + ", " + activity +
         ", id) AS n FROM agent_sessions) UPDATE agent_sessions SET activity_seq = ranked.n FROM ranked "
         "WHERE ranked.id = agent_sessions.id";
}

}  // namespace

Result<> MigrateActivityOrder(db::Executor& ex) {
  auto existing = ex.Query("SELECT 1 FROM pragma_table_info('agent_sessions') WHERE name = ?",
                           {db::V(std::string(kActivitySeqColumn))});
  if (!existing) return Fail(existing.error());
  if (existing->empty()) {
    if (auto r = ex.Exec(kAddActivityColumn); !r) return Fail(r.error());
    if (auto r = ex.Exec(ActivityFillSQL()); !r) return Fail(r.error());
  }
  for (std::string_view index : kActivityIndexes)
    if (auto r = ex.Exec(index); !r) return Fail(r.error());
  // Made anew at every migration, so a database from an older build gets the present text.
  for (const ActivityTrigger& trigger : ActivityTriggers()) {
    if (auto r = ex.Exec("DROP TRIGGER IF EXISTS " + std::string(trigger.name)); !r) return Fail(r.error());
    if (auto r = ex.Exec(trigger.text); !r) return Fail(r.error());
  }
  return Ok();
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
