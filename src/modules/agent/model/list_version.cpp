#include "modules/agent/model/list_version.h"

#include <array>
#include <string>

#include "common/database/triggers.h"

namespace orv::agent::model {

namespace {

constexpr std::string_view kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS agent_session_list_versions ("
    "user_id integer NOT NULL PRIMARY KEY, version integer NOT NULL)",
    "CREATE TABLE IF NOT EXISTS agent_session_list_changes ("
    "user_id integer NOT NULL, session_id text NOT NULL, version integer NOT NULL, "
    "PRIMARY KEY (user_id, session_id)) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS idx_agent_session_list_changes_version "
    "ON agent_session_list_changes (user_id, version)",
};

// Where a trigger finds the user whose list changed: a column (or expression) of the changed row,
// or the owner of a session. Each is read once per statement.
struct ListUser {
  std::string select;      // the user id
  std::string from_where;  // the rest of a SELECT that gives at most one row, and none without a user
};

ListUser UserOf(std::string_view expression) {
  return {std::string(expression), "WHERE (" + std::string(expression) + ") IS NOT NULL"};
}

ListUser OwnerOfSession(std::string_view session_id) {
  return {"user_id", "FROM agent_sessions WHERE session_id = " + std::string(session_id) + " AND user_id IS NOT NULL"};
}

// Moves the user's version. The start stays far below the largest integer, so counting up never
// leaves the integers.
std::string Bump(const ListUser& user) {
  return "INSERT INTO agent_session_list_versions (user_id, version) SELECT " + user.select +
         ", abs(random() % 1000000000000) " + user.from_where +
         " ON CONFLICT (user_id) DO UPDATE SET version = version + 1; ";
}

// Marks the session as changed at the user's version (the one Bump has just moved).
std::string Mark(const ListUser& user, std::string_view session_id) {
  return "INSERT INTO agent_session_list_changes (user_id, session_id, version) SELECT v.user_id, " +
         std::string(session_id) + ", v.version FROM agent_session_list_versions v WHERE v.user_id = (SELECT " +
         user.select + " " + user.from_where +
         ") ON CONFLICT (user_id, session_id) DO UPDATE SET version = excluded.version; ";
}

// The version moved and the session marked.
std::string Changed(const ListUser& user, std::string_view session_id) {
  return Bump(user) + Mark(user, session_id);
}

// The session rows themselves; a newest message that comes, goes or is replaced; and an edit of
// the newest message, whose preview the list shows. A session that changes hands (or ids) also
// leaves the list it was in.
std::array<database::Trigger, 7> Triggers() {
  using database::TriggerOf;
  const ListUser new_last_user = OwnerOfSession("NEW.session_id");
  const ListUser old_last_user = OwnerOfSession("OLD.session_id");
  return {
      TriggerOf("agent_session_list_on_session_insert", "AFTER INSERT ON agent_sessions",
                Changed(UserOf("NEW.user_id"), "NEW.session_id")),
      TriggerOf("agent_session_list_on_session_update", "AFTER UPDATE ON agent_sessions",
                Changed(UserOf("NEW.user_id"), "NEW.session_id") +
                    Changed(UserOf("CASE WHEN OLD.user_id IS NOT NEW.user_id OR OLD.session_id IS NOT NEW.session_id "
                                   "THEN OLD.user_id END"),
                            "OLD.session_id")),
      TriggerOf("agent_session_list_on_session_delete", "AFTER DELETE ON agent_sessions",
                Changed(UserOf("OLD.user_id"), "OLD.session_id")),
      TriggerOf("agent_session_list_on_last_insert", "AFTER INSERT ON agent_session_last_messages",
                Changed(new_last_user, "NEW.session_id")),
      // A session's row here only ever changes its message (the session id is the key).
      TriggerOf("agent_session_list_on_last_update", "AFTER UPDATE ON agent_session_last_messages",
                Changed(new_last_user, "NEW.session_id")),
      TriggerOf("agent_session_list_on_last_delete", "AFTER DELETE ON agent_session_last_messages",
                Changed(old_last_user, "OLD.session_id")),
      TriggerOf("agent_session_list_on_last_edit",
                "AFTER UPDATE OF role, content_json ON agent_messages "
                "WHEN NEW.id = (SELECT message_id FROM agent_session_last_messages WHERE session_id = NEW.session_id)",
                Changed(new_last_user, "NEW.session_id")),
  };
}

}  // namespace

Result<> MigrateListVersions(db::Executor& ex) {
  for (std::string_view create : kCreateTables)
    if (auto r = ex.Exec(create); !r) return Fail(r.error());
  return database::MakeTriggersAnew(ex, Triggers());
}

Result<int64_t> ListVersion(db::Database& db, int64_t user_id) {
  auto rows = db.Query("SELECT version FROM agent_session_list_versions WHERE user_id = ?", {db::V(user_id)});
  if (!rows) return Fail(rows.error());
  return rows->empty() ? 0 : rows->front().Int("version");
}

}  // namespace orv::agent::model
