#include "modules/agent/model/last_message.h"

#include <array>

#include "common/database/triggers.h"

namespace orv::agent::model {

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS agent_session_last_messages ("
    "session_id varchar(64) NOT NULL PRIMARY KEY, message_id integer NOT NULL) WITHOUT ROWID";

// A database from before the table: every session's newest message, in the same transaction
// as the triggers, so no message can slip between the fill and the first trigger.
constexpr std::string_view kFill =
    "INSERT INTO agent_session_last_messages (session_id, message_id) "
    "SELECT session_id, MAX(id) FROM agent_messages GROUP BY session_id";

// Deleting a session's newest message, or moving messages to another session, finds the
// newest one left again; most deletes are of older messages and cost one seek.
std::array<database::Trigger, 3> LastMessageTriggers() {
  using database::TriggerOf;
  return {
      TriggerOf("agent_messages_last_on_insert", "AFTER INSERT ON agent_messages",
                "INSERT INTO agent_session_last_messages (session_id, message_id) VALUES (NEW.session_id, NEW.id) "
                "ON CONFLICT (session_id) DO UPDATE SET message_id = excluded.message_id "
                "WHERE excluded.message_id > agent_session_last_messages.message_id; "),
      TriggerOf("agent_messages_last_on_delete",
                "AFTER DELETE ON agent_messages WHEN OLD.id = (SELECT message_id FROM agent_session_last_messages "
                "WHERE session_id = OLD.session_id)",
                "DELETE FROM agent_session_last_messages WHERE session_id = OLD.session_id; "
                "INSERT INTO agent_session_last_messages (session_id, message_id) "
                "SELECT session_id, MAX(id) FROM agent_messages WHERE session_id = OLD.session_id GROUP BY session_id; "),
      TriggerOf("agent_messages_last_on_move",
                "AFTER UPDATE OF session_id ON agent_messages WHEN OLD.session_id IS NOT NEW.session_id",
                "DELETE FROM agent_session_last_messages WHERE session_id IN (OLD.session_id, NEW.session_id); "
                "INSERT INTO agent_session_last_messages (session_id, message_id) "
                "SELECT session_id, MAX(id) FROM agent_messages WHERE session_id IN (OLD.session_id, NEW.session_id) "
                "GROUP BY session_id; "),
  };
}

}  // namespace

Result<> MigrateLastMessages(db::Executor& ex) {
  auto existing = ex.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {db::V(kLastMessageTable)});
  if (!existing) return Fail(existing.error());
  if (existing->empty()) {
    if (auto r = ex.Exec(kCreateTable); !r) return Fail(r.error());
    if (auto r = ex.Exec(kFill); !r) return Fail(r.error());
  }
  return database::MakeTriggersAnew(ex, LastMessageTriggers());
}

}  // namespace orv::agent::model
