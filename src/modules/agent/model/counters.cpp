/*
 * Keeps running counts of messages and memories in tables of their own, so that totals and
 * activity by day are read without scanning the source rows. The functions at the top build SQL
 * fragments that count a row in or out; CountTriggers binds them to inserts, deletes and updates,
 * and CountFills counts what was stored before the tables existed. MigrateCounters sets all this
 * up and has to run before the read functions below, which touch only the count tables. Times are
 * grouped in quarters of an hour, numbered from 1970.
 */
#include "modules/agent/model/counters.h"

#include <array>

#include "common/database/triggers.h"

namespace orv::agent::model {

namespace {

// The primary keys are what the upserts name in ON CONFLICT, so changing a key here means changing
// those clauses too. IF NOT EXISTS lets the statements run again on a database that already has
// the tables.
constexpr std::string_view kCreateCountTables[] = {
    // session_id → its messages, and the owner whose activity they count for (NULL while the
    // session row is missing).
    "CREATE TABLE IF NOT EXISTS agent_session_message_counts ("
    "session_id text NOT NULL PRIMARY KEY, user_id integer, messages integer NOT NULL) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS agent_session_message_quarters ("
    "session_id text NOT NULL, quarter integer NOT NULL, messages integer NOT NULL, "
    "PRIMARY KEY (session_id, quarter)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS agent_user_activity_quarters ("
    "user_id integer NOT NULL, quarter integer NOT NULL, messages integer NOT NULL DEFAULT 0, "
    "memories integer NOT NULL DEFAULT 0, PRIMARY KEY (user_id, quarter)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS agent_memory_counts ("
    "user_id integer NOT NULL, entry_type text NOT NULL, status text NOT NULL, entries integer NOT NULL, "
    "PRIMARY KEY (user_id, entry_type, status)) WITHOUT ROWID",
};

// The quarter of a stored time, rounded down also before 1970.
std::string QuarterOf(std::string_view column) {
  // A missing or unreadable time makes unixepoch NULL and counts as 0, so its row lands in quarter
  // 0 and leaves from there as well.
  const std::string at = "coalesce(unixepoch(" + std::string(column) + "), 0)";
  // SQLite's integer division cuts toward zero, so times below 0 are first moved down by 899: -1
  // gives -900 / 900 = -1 and -901 gives -1800 / 900 = -2, while 1000 gives 1.
  return "((" + at + " - (" + at + " < 0) * 899) / 900)";
}

// The owner is taken from the count row, not from agent_sessions: after a delete the session row
// is gone, and after a change of owner it already names the new one. With no count row or no owner
// this is NULL, and a comparison with NULL matches no row.
std::string CountedOwnerOf(std::string_view session_id) {
  return "(SELECT user_id FROM agent_session_message_counts WHERE session_id = " + std::string(session_id) + ")";
}

// One message counted in (or out of) its session, its session's quarter and its owner's quarter.
std::string CountMessageIn(std::string_view row) {
  // The order matters: the first statement creates the count row with its owner, and the last
  // reads the owner back from it. For a session already counted the owner is left as it was, since
  // the session triggers move it. A message without an owner is counted for its session only. Each
  // fragment ends in "; " so that fragments can be joined into one trigger body.
  const std::string r(row);
  const std::string quarter = QuarterOf(r + ".created_at");
  return "INSERT INTO agent_session_message_counts (session_id, user_id, messages) VALUES (" + r + ".session_id, "
         "(SELECT user_id FROM agent_sessions WHERE session_id = " + r + ".session_id), 1) "
         "ON CONFLICT (session_id) DO UPDATE SET messages = messages + 1; "
         "INSERT INTO agent_session_message_quarters (session_id, quarter, messages) VALUES (" + r + ".session_id, " +
         quarter + ", 1) ON CONFLICT (session_id, quarter) DO UPDATE SET messages = messages + 1; "
         "INSERT INTO agent_user_activity_quarters (user_id, quarter, messages) SELECT user_id, " + quarter +
         ", 1 FROM agent_session_message_counts WHERE session_id = " + r + ".session_id AND user_id IS NOT NULL "
         "ON CONFLICT (user_id, quarter) DO UPDATE SET messages = messages + 1; ";
}

// Runs in the reverse order of counting in: the owner's quarter goes first, while the count row
// that names the owner still exists, and that row goes last. Rows that reach 0 are deleted, so a
// missing row means zero. An activity row is shared with memories and goes only when both of its
// counts are used up.
std::string CountMessageOut(std::string_view row) {
  const std::string r(row);
  const std::string quarter = QuarterOf(r + ".created_at");
  const std::string owner = CountedOwnerOf(r + ".session_id");
  return "UPDATE agent_user_activity_quarters SET messages = messages - 1 WHERE user_id = " + owner +
         " AND quarter = " + quarter + "; "
         "DELETE FROM agent_user_activity_quarters WHERE user_id = " + owner + " AND quarter = " + quarter +
         " AND messages <= 0 AND memories <= 0; "
         "UPDATE agent_session_message_quarters SET messages = messages - 1 WHERE session_id = " + r +
         ".session_id AND quarter = " + quarter + "; "
         "DELETE FROM agent_session_message_quarters WHERE session_id = " + r + ".session_id AND quarter = " + quarter +
         " AND messages <= 0; "
         "UPDATE agent_session_message_counts SET messages = messages - 1 WHERE session_id = " + r + ".session_id; "
         "DELETE FROM agent_session_message_counts WHERE session_id = " + r + ".session_id AND messages <= 0; ";
}

// The session's messages leave its owner's activity (the session is gone or changes hands).
std::string ReleaseSession(std::string_view session_id) {
  const std::string s(session_id);
  const std::string owner = CountedOwnerOf(s);
  const std::string quarters = "(SELECT quarter FROM agent_session_message_quarters WHERE session_id = " + s + ")";
  // If the session holds 3 messages in quarter 10 and its owner has 5 there, the owner keeps 2.
  // The session's own quarters stay, so a later owner can take them over. Setting user_id to NULL
  // comes last because the statements before it look the owner up, and it keeps messages deleted
  // afterwards from being subtracted from that owner again.
  return "UPDATE agent_user_activity_quarters SET messages = messages - coalesce((SELECT q.messages FROM "
         "agent_session_message_quarters q WHERE q.session_id = " + s + " AND q.quarter = "
         "agent_user_activity_quarters.quarter), 0) WHERE user_id = " + owner + " AND quarter IN " + quarters + "; "
         "DELETE FROM agent_user_activity_quarters WHERE user_id = " + owner + " AND quarter IN " + quarters +
         " AND messages <= 0 AND memories <= 0; "
         "UPDATE agent_session_message_counts SET user_id = NULL WHERE session_id = " + s + "; ";
}

// Messages stored without an owner (their session row missing) join the session's owner.
std::string AdoptSession(std::string_view row) {
  const std::string r(row);
  // Only a session whose count row has no owner is taken, so messages already credited are not
  // added twice. With 3 messages in quarter 10 and 4 already there for the new owner, the row
  // becomes 7. The owner is written second, because the first statement tests that it is still
  // NULL.
  return "INSERT INTO agent_user_activity_quarters (user_id, quarter, messages) SELECT " + r + ".user_id, q.quarter, "
         "q.messages FROM agent_session_message_quarters q WHERE q.session_id = " + r + ".session_id AND " + r +
         ".user_id IS NOT NULL AND EXISTS (SELECT 1 FROM agent_session_message_counts c WHERE c.session_id = " + r +
         ".session_id AND c.user_id IS NULL) "
         "ON CONFLICT (user_id, quarter) DO UPDATE SET messages = messages + excluded.messages; "
         "UPDATE agent_session_message_counts SET user_id = " + r + ".user_id WHERE session_id = " + r +
         ".session_id AND user_id IS NULL; ";
}

// The key columns are NOT NULL, so a missing user is counted as 0 and a missing type or status as
// ''.
std::string CountMemoryIn(std::string_view row) {
  const std::string r(row);
  return "INSERT INTO agent_memory_counts (user_id, entry_type, status, entries) VALUES (coalesce(" + r +
         ".user_id, 0), coalesce(" + r + ".entry_type, ''), coalesce(" + r + ".status, ''), 1) "
         "ON CONFLICT (user_id, entry_type, status) DO UPDATE SET entries = entries + 1; "
         "INSERT INTO agent_user_activity_quarters (user_id, quarter, memories) VALUES (coalesce(" + r +
         ".user_id, 0), " + QuarterOf(r + ".memory_date") + ", 1) "
         "ON CONFLICT (user_id, quarter) DO UPDATE SET memories = memories + 1; ";
}

std::string CountMemoryOut(std::string_view row) {
  const std::string r(row);
  // Uses the same replacements for NULL as CountMemoryIn. If the two differed, a row counted in
  // under 0 or '' would never be found again and its count would stay.
  const std::string key = "user_id = coalesce(" + r + ".user_id, 0) AND entry_type = coalesce(" + r +
                          ".entry_type, '') AND status = coalesce(" + r + ".status, '')";
  const std::string day = "user_id = coalesce(" + r + ".user_id, 0) AND quarter = " + QuarterOf(r + ".memory_date");
  return "UPDATE agent_memory_counts SET entries = entries - 1 WHERE " + key + "; "
         "DELETE FROM agent_memory_counts WHERE " + key + " AND entries <= 0; "
         "UPDATE agent_user_activity_quarters SET memories = memories - 1 WHERE " + day + "; "
         "DELETE FROM agent_user_activity_quarters WHERE " + day + " AND messages <= 0 AND memories <= 0; ";
}

std::array<database::Trigger, 9> CountTriggers() {
  using database::TriggerOf;
  // IS NOT compares NULLs as values, where <> would yield NULL and skip the change. Comparing
  // quarters instead of raw times means that moving a date from 10:01 to 10:14 does no work, since
  // both fall in one quarter.
  const std::string moved_memory =
      "WHEN OLD.user_id IS NOT NEW.user_id OR OLD.entry_type IS NOT NEW.entry_type OR OLD.status IS NOT NEW.status "
      "OR " + QuarterOf("OLD.memory_date") + " IS NOT " + QuarterOf("NEW.memory_date");
  // Updates count the old row out before the new one in. For a change of owner this order is
  // required: AdoptSession takes only sessions without an owner, and ReleaseSession is what clears
  // it.
  return {
      TriggerOf("agent_counts_on_message_insert", "AFTER INSERT ON agent_messages", CountMessageIn("NEW")),
      TriggerOf("agent_counts_on_message_delete", "AFTER DELETE ON agent_messages", CountMessageOut("OLD")),
      TriggerOf("agent_counts_on_message_move",
              "AFTER UPDATE OF session_id, created_at ON agent_messages WHEN OLD.session_id IS NOT NEW.session_id OR " +
                  QuarterOf("OLD.created_at") + " IS NOT " + QuarterOf("NEW.created_at"),
              CountMessageOut("OLD") + CountMessageIn("NEW")),
      TriggerOf("agent_counts_on_session_insert", "AFTER INSERT ON agent_sessions", AdoptSession("NEW")),
      TriggerOf("agent_counts_on_session_delete", "AFTER DELETE ON agent_sessions", ReleaseSession("OLD.session_id")),
      TriggerOf("agent_counts_on_session_owner", "AFTER UPDATE OF user_id ON agent_sessions WHEN OLD.user_id IS NOT "
              "NEW.user_id", ReleaseSession("NEW.session_id") + AdoptSession("NEW")),
      TriggerOf("agent_counts_on_memory_insert", "AFTER INSERT ON agent_memory_entries", CountMemoryIn("NEW")),
      TriggerOf("agent_counts_on_memory_delete", "AFTER DELETE ON agent_memory_entries", CountMemoryOut("OLD")),
      TriggerOf("agent_counts_on_memory_update",
              "AFTER UPDATE OF user_id, entry_type, status, memory_date ON agent_memory_entries " + moved_memory,
              CountMemoryOut("OLD") + CountMemoryIn("NEW")),
  };
}

// A database from before the counts: every stored row counted once, in the same transaction as
// the triggers. The message times come from the session index (it holds them), not from the rows.
std::array<std::string, 4> CountFills() {
  // The third statement reads the two tables filled before it, so the order is fixed. It stacks
  // message quarters and memories as separate rows with 0 in the other column, then sums them into
  // one row per user and quarter. These are plain inserts and need empty tables, as a row already
  // there would break the primary key.
  const std::string quarter = QuarterOf("created_at");
  return {
      "INSERT INTO agent_session_message_counts (session_id, user_id, messages) SELECT m.session_id, "
      "(SELECT user_id FROM agent_sessions s WHERE s.session_id = m.session_id), COUNT(*) FROM agent_messages m "
      "GROUP BY m.session_id",
      "INSERT INTO agent_session_message_quarters (session_id, quarter, messages) SELECT session_id, " + quarter +
          " AS q, COUNT(*) FROM agent_messages GROUP BY session_id, q",
      "INSERT INTO agent_user_activity_quarters (user_id, quarter, messages, memories) SELECT user_id, quarter, "
      "SUM(messages), SUM(memories) FROM (SELECT c.user_id, q.quarter, q.messages, 0 AS memories FROM "
      "agent_session_message_quarters q JOIN agent_session_message_counts c ON c.session_id = q.session_id WHERE "
      "c.user_id IS NOT NULL UNION ALL SELECT coalesce(user_id, 0), " + QuarterOf("memory_date") + ", 0, 1 FROM "
      "agent_memory_entries) WHERE true GROUP BY user_id, quarter",
      "INSERT INTO agent_memory_counts (user_id, entry_type, status, entries) SELECT coalesce(user_id, 0), "
      "coalesce(entry_type, ''), coalesce(status, ''), COUNT(*) FROM agent_memory_entries WHERE true "
      "GROUP BY 1, 2, 3",
  };
}

}  // namespace

Result<> MigrateCounters(db::Executor& ex) {
  // Asked before the tables are created, since afterwards the answer would be yes every time. This
  // one table stands for all of them: a count table added later needs its own check, or it starts
  // out empty in a database that already has this one. The caller's transaction has to be rolled
  // back on failure, or the next run would find the table and skip the fills.
  auto existing =
      ex.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'agent_session_message_counts'");
  if (!existing) return Fail(existing.error());
  for (std::string_view create : kCreateCountTables)
    if (auto r = ex.Exec(create); !r) return Fail(r.error());
  if (existing->empty()) {
    for (const std::string& fill : CountFills())
      if (auto r = ex.Exec(fill); !r) return Fail(r.error());
  }
  // Runs on every call, also when the tables were there already, unlike the fills.
  return database::MakeTriggersAnew(ex, CountTriggers());
}

Result<int64_t> SessionMessageCount(db::Executor& ex, std::string_view session_id) {
  auto rows = ex.Query("SELECT messages FROM agent_session_message_counts WHERE session_id = ?",
                       {db::V(std::string(session_id))});
  if (!rows) return Fail(rows.error());
  // No row means no messages, because CountMessageOut deletes a row that reaches 0.
  return rows->empty() ? 0 : rows->front().Int("messages");
}

// Gives the quarters in ascending order, leaving out those without messages; quarter * 900 is the
// start of one in Unix seconds.
Result<std::vector<CountedQuarter>> SessionMessageQuarters(db::Executor& ex, std::string_view session_id) {
  auto rows = ex.Query(
      "SELECT quarter, messages FROM agent_session_message_quarters WHERE session_id = ? ORDER BY quarter",
      {db::V(std::string(session_id))});
  if (!rows) return Fail(rows.error());
  std::vector<CountedQuarter> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back({row.Int("quarter"), row.Int("messages")});
  return out;
}

Result<int64_t> MemoryCount(db::Executor& ex, int64_t user_id, const std::vector<std::string>& statuses,
                            const std::optional<std::string>& entry_type) {
  // SUM over no rows is NULL, hence the coalesce to 0. The statuses form a set, so one given twice
  // does not count twice.
  std::string sql = "SELECT coalesce(SUM(entries), 0) AS n FROM agent_memory_counts WHERE user_id = ? AND status IN (";
  db::Args args = {db::V(user_id)};
  for (size_t i = 0; i < statuses.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    args.push_back(db::V(statuses[i]));
  }
  // Two statuses give "IN (?, ?)". An empty list gives "IN (NULL)", which matches nothing, so the
  // count is 0 and not that of all statuses.
  sql += statuses.empty() ? "NULL)" : ")";
  // Leaving entry_type out counts all types, while an empty text counts only entries whose type is
  // empty or missing.
  if (entry_type) {
    sql += " AND entry_type = ?";
    args.push_back(db::V(*entry_type));
  }
  auto rows = ex.Query(sql, args);
  if (!rows) return Fail(rows.error());
  return rows->empty() ? 0 : rows->front().Int("n");
}

Result<std::vector<ActivityCount>> UserActivity(db::Executor& ex, int64_t user_id, int64_t from, int64_t to) {
  // Rounds down just as QuarterOf does in SQL, so kCountedQuarterSeconds and the 900 and 899
  // written there must agree. The range takes in the quarter of from and leaves out that of to:
  // 1000 and 2700 become 1 and 3, which covers seconds 900 to 2699. Bounds on full quarters are
  // therefore met exactly.
  auto quarter = [](int64_t at) { return (at - (at < 0 ? kCountedQuarterSeconds - 1 : 0)) / kCountedQuarterSeconds; };
  // Days are worked out in the machine's local time when reading, so the stored quarters hold for
  // any zone. Present-day zone offsets are multiples of 15 minutes, which keeps a quarter within
  // one local day. Days without counts are absent from the result.
  auto rows = ex.Query(
      "SELECT date(quarter * 900, 'unixepoch', 'localtime') AS day, SUM(messages) AS messages, "
      "SUM(memories) AS memories FROM agent_user_activity_quarters WHERE user_id = ? AND quarter >= ? AND quarter < ? "
      "GROUP BY day ORDER BY day",
      {db::V(user_id), db::V(quarter(from)), db::V(quarter(to))});
  if (!rows) return Fail(rows.error());
  std::vector<ActivityCount> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back({row.Text("day"), row.Int("messages"), row.Int("memories")});
  return out;
}

}  // namespace orv::agent::model
