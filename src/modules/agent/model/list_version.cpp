#include "modules/agent/model/list_version.h"

#include <array>
#include <string>

namespace orv::agent::model {

namespace {

constexpr std::string_view kCreateVersionTable =
    "CREATE TABLE IF NOT EXISTS agent_session_list_versions ("
    "user_id integer NOT NULL PRIMARY KEY, version integer NOT NULL)";

// Moves the version of the user given by an expression, when there is one. The start stays far
// below the largest integer, so counting up never leaves the integers.
std::string Bump(std::string_view user) {
  return "INSERT INTO agent_session_list_versions (user_id, version) SELECT " + std::string(user) +
         ", abs(random() % 1000000000000) WHERE (" + std::string(user) +
         ") IS NOT NULL ON CONFLICT (user_id) DO UPDATE SET version = version + 1; ";
}

std::string UserOfSession(std::string_view session_id) {
  return "(SELECT user_id FROM agent_sessions WHERE session_id = " + std::string(session_id) + ")";
}

std::string Trigger(std::string_view name, std::string_view event, std::string_view body) {
  return "CREATE TRIGGER IF NOT EXISTS " + std::string(name) + " " + std::string(event) + " BEGIN " +
         std::string(body) + "END";
}

// The session rows themselves; a newest message that comes, goes or is replaced; and an edit of
// the newest message, whose preview the list shows.
std::array<std::string, 7> Triggers() {
  return {
      Trigger("agent_session_list_on_session_insert", "AFTER INSERT ON agent_sessions", Bump("NEW.user_id")),
      Trigger("agent_session_list_on_session_update", "AFTER UPDATE ON agent_sessions",
              Bump("NEW.user_id") + Bump("CASE WHEN OLD.user_id IS NOT NEW.user_id THEN OLD.user_id END")),
      Trigger("agent_session_list_on_session_delete", "AFTER DELETE ON agent_sessions", Bump("OLD.user_id")),
      Trigger("agent_session_list_on_last_insert", "AFTER INSERT ON agent_session_last_messages",
              Bump(UserOfSession("NEW.session_id"))),
      Trigger("agent_session_list_on_last_update", "AFTER UPDATE ON agent_session_last_messages",
              Bump(UserOfSession("NEW.session_id"))),
      Trigger("agent_session_list_on_last_delete", "AFTER DELETE ON agent_session_last_messages",
              Bump(UserOfSession("OLD.session_id"))),
      Trigger("agent_session_list_on_last_edit", "AFTER UPDATE OF role, content_json ON agent_messages "
              "WHEN NEW.id = (SELECT message_id FROM agent_session_last_messages WHERE session_id = NEW.session_id)",
              Bump(UserOfSession("NEW.session_id"))),
  };
}

}  // namespace

Result<> MigrateListVersions(db::Database& db) {
  return db.ImmediateTransaction([](db::Tx& tx) -> Result<> {
    if (auto r = tx.Exec(kCreateVersionTable); !r) return Fail(r.error());
    for (const std::string& trigger : Triggers())
      if (auto r = tx.Exec(trigger); !r) return Fail(r.error());
    return {};
  });
}

Result<int64_t> ListVersion(db::Database& db, int64_t user_id) {
  auto rows = db.Query("SELECT version FROM agent_session_list_versions WHERE user_id = ?", {db::V(user_id)});
  if (!rows) return Fail(rows.error());
  return rows->empty() ? 0 : rows->front().Int("version");
}

}  // namespace orv::agent::model
