#pragma once
// agent_sessions, agent_messages, agent_session_message_push_configs and agent_events, and the
// workspace folder name every new session receives.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::agent::model {

inline constexpr int64_t kDefaultMaxTurns = 2000;

struct Message {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string message_id;
  std::string session_id;
  std::string role;
  std::string content_json;  // array of content blocks
  std::string status;
  std::string model_name;
  std::optional<std::string> external_key;  // never sent
  std::optional<double> total_cost_usd;
  std::optional<int64_t> duration_ms;
};
BOOST_DESCRIBE_STRUCT(Message, (),
                      (id, created_at, updated_at, message_id, session_id, role, content_json, status, model_name,
                      external_key, total_cost_usd, duration_ms))
const db::RecordFields<Message>& Fields(const Message*);
const db::Model<Message>& MessageModel();

// A stored message as the API shows it: "content" the decoded blocks ([] when they do not
// decode), "model" null when empty, the external key never.
Json MessageResponse(const Message& message);

// The peer a chat channel's session is bound to (its config's "peer_id"), as the index of each
// user's bound sessions lists it; a look-up of a chat's session names the same expression.
inline constexpr std::string_view kBoundPeerSQL =
    "(CASE WHEN json_valid(config_json) THEN json_extract(config_json, '$.peer_id') END)";

// What the chat-history tools call a session's kind: "group" for a Feishu group chat (its
// config's "source" and "chat_type"), "flow" for a role's private session of a group, else
// "ai". The directory counts and filters kinds through an index of this expression, so a stored
// session's kind follows its config whatever writes it.
inline constexpr std::string_view kSessionKindSQL =
    "(CASE WHEN json_valid(config_json) AND json_type(config_json, '$.source') = 'text' "
    "AND json_extract(config_json, '$.source') = 'feishu' AND json_type(config_json, '$.chat_type') = 'text' "
    "AND json_extract(config_json, '$.chat_type') IN ('group', 'group_chat') THEN 'group' "
    "WHEN lower(coalesce(session_type, '')) = 'flow' THEN 'flow' ELSE 'ai' END)";
// A session's last activity as the chat-history tools show it: last_activity, else updated_at,
// else created_at (a time column holds no time when NULL or the stored zero). An older database's
// sessions took their place in the order of activity by it (model/activity_order.h).
inline constexpr std::string_view kSessionActivitySQL =
    "(CASE WHEN NOT (last_activity IS NULL OR last_activity = '0001-01-01 00:00:00+00:00') THEN last_activity "
    "WHEN NOT (updated_at IS NULL OR updated_at = '0001-01-01 00:00:00+00:00') THEN updated_at "
    "ELSE created_at END)";
// The directory's order, most recently active first (the order of writing); an index holds the
// same terms.
std::string SessionActivityOrder();

// One conversation.
struct Session {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string session_id;
  std::string workspace_dir;
  int64_t user_id = 0;
  std::string session_type;
  std::string runtime;
  std::string name;
  std::string system_prompt;
  int64_t max_turns = kDefaultMaxTurns;
  std::string config_json;    // object
  std::string runtime_state;  // object owned by the runtimes
  std::string role_id;
  std::string role_name;
  std::string role_avatar_url;
  std::string role_color;
  int64_t message_count = 0;
  int64_t unread_count = 0;
  double total_cost = 0;
  bool is_pinned = false;
  std::optional<Time> pinned_at;
  bool is_primary = false;
  Time last_activity;
  // Not a column: the messages of this session, when loaded.
  std::vector<Message> messages;

  // The stored texts as objects ({} when empty or invalid).
  Json Config() const;
  Json RuntimeState() const;
};
BOOST_DESCRIBE_STRUCT(Session, (),
                      (id, created_at, updated_at, session_id, workspace_dir, user_id, session_type, runtime, name,
                      system_prompt, max_turns, config_json, runtime_state, role_id, role_name, role_avatar_url,
                      role_color, message_count, unread_count, total_cost, is_pinned, pinned_at, is_primary,
                      last_activity, messages))
const db::RecordFields<Session>& Fields(const Session*);
const db::Model<Session>& SessionModel();

struct SessionMessagePushConfig {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string session_id;
  int64_t user_id = 0;
  bool enabled = false;
  bool sse_enabled = false;
  std::string sse_url;
  std::string sse_token;  // sealed
  std::string push_key;   // sealed; the secret of the inbound push address, never sent
};
BOOST_DESCRIBE_STRUCT(SessionMessagePushConfig, (),
                      (id, created_at, updated_at, session_id, user_id, enabled, sse_enabled, sse_url, sse_token,
                      push_key))
const db::RecordFields<SessionMessagePushConfig>& Fields(const SessionMessagePushConfig*);
const db::Model<SessionMessagePushConfig>& SessionMessagePushConfigModel();

// A stored stream event of a session.
struct Event {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string session_id;
  int64_t serial = 0;
  std::string type;
  std::string payload;  // one event object
};
BOOST_DESCRIBE_STRUCT(Event, (), (id, created_at, updated_at, session_id, serial, type, payload))
const db::RecordFields<Event>& Fields(const Event*);
const db::Model<Event>& EventModel();

// Strictly increasing 17-digit local-time names (yyyyMMddHHmmss + milliseconds). A value equal
// to or below the last one handed out becomes the last one plus a millisecond, so names keep
// increasing when many sessions start in one millisecond or the clock goes back.
class WorkspaceDirNames {
 public:
  std::string Next();                 // from the system clock
  std::string NextAt(int64_t unix_ms);

 private:
  std::string NextLocked(int64_t unix_ms);

  std::mutex mu_;
  int64_t last_ = 0;
};

// The process-wide generator.
std::string NextWorkspaceDirName();

// Gives a new session its workspace folder name when none was set. SessionModel() runs it
// before every insert, so any module's insert of an agent_sessions row gets a name.
void PrepareNewSession(Session& s);
// db::Insert of SessionModel(): id, times and the columns that took their defaults are set on s.
Result<> InsertSession(db::Executor& ex, Session& s, db::Loc loc = db::Loc::current());

// Change keys of a session's config_json / runtime_state without losing concurrent writers'
// keys (read, change, write back whole inside one immediate transaction). id is the row id.
// The result is the object written; a missing row fails with the not-found error.
Result<Json> UpdateSessionConfig(db::Database& db, int64_t id, const std::function<Result<>(Json&)>& fn,
                                 db::Loc loc = db::Loc::current());
// The same inside a caller's immediate transaction, for changes that must commit together with
// other rows.
Result<Json> UpdateSessionConfig(db::Tx& tx, int64_t id, const std::function<Result<>(Json&)>& fn,
                                 db::Loc loc = db::Loc::current());
Result<Json> UpdateSessionRuntimeState(db::Database& db, int64_t id, const std::function<Result<>(Json&)>& fn,
                                       db::Loc loc = db::Loc::current());

}  // namespace orv::agent::model
