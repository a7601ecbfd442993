/*
 * Describes the session, message, push config and event tables, turns a message into its API form,
 * names workspace folders and changes the JSON columns of a session. A new session passes through
 * PrepareNewSession before its insert, which draws a folder name from a generator shared by the
 * process. Later changes to its config or runtime state go through the update functions, which
 * rewrite one JSON column by row id, while the accessors on Session only read.
 */
#include "modules/agent/model/session.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "modules/agent/model/activity_order.h"
#include "modules/agent/model/role.h"
#include "common/record/json_text.h"

namespace orv::agent::model {

using record::JsonTextObject;

// external_key is unique yet optional: messages without one store NULL, and SQLite lets any number
// of NULLs into a unique index. It is hidden from JSON, and model_name goes out as "model".
const db::RecordFields<Message>& Fields(const Message*) {
  static const db::RecordFields<Message> f = {
      {&Message::message_id, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true}},
      {&Message::session_id, {.sql_type = "varchar(64)", .not_null = true, .index = true}},
      {&Message::role, {.sql_type = "varchar(20)", .not_null = true}},
      {&Message::content_json, {.sql_type = "text", .not_null = true, .json = db::JsonAs::kArray}},
      {&Message::status, {.sql_type = "varchar(20)", .default_sql = "'completed'"}},
      {&Message::model_name, {.sql_type = "varchar(200)", .json_name = "model"}},
      {&Message::external_key, {.sql_type = "varchar(64)", .unique_index = true, .json = db::JsonAs::kHidden}},
  };
  return f;
}

const db::Model<Message>& MessageModel() {
  // The session routes read a session's messages in creation order, by instant (pages, the
  // browser, the newest one): without this index every page sorts the whole session.
  static const auto m = db::Model<Message>::Described("agent_messages")
      .ForeignKey({.column = "session_id", .ref_table = "agent_sessions", .ref_column = "session_id",
                   .on_delete = "CASCADE"})
      .Index("idx_agent_messages_session_instant", {"session_id", "unixepoch(created_at)", "created_at", "id"})
      .RetiredIndex("idx_agent_messages_session_created");
  // unixepoch() brings times with different offsets to one scale but drops the fraction of a
  // second, so created_at follows it to order messages within a second, and id settles exact ties.
  // The foreign key points at the text session_id, which SQLite accepts as a parent key because
  // that column has a unique index.
  return m;
}

Json MessageResponse(const Message& m) {
  // The object is built by hand, not from Fields(), so a new column reaches the API only once it
  // is added here, and a renamed key has to change in both places.
  Json j = Json::object();
  j["id"] = m.id;
  j["message_id"] = m.message_id;
  j["session_id"] = m.session_id;
  j["role"] = m.role;
  j["content"] = record::JsonTextArray(m.content_json);
  j["status"] = m.status;
  j["model"] = m.model_name.empty() ? Json(nullptr) : Json(m.model_name);
  j["total_cost_usd"] = json::OrNull(m.total_cost_usd);
  j["duration_ms"] = json::OrNull(m.duration_ms);
  j["created_at"] = record::TimeJson(m.created_at);
  j["updated_at"] = record::TimeJson(m.updated_at);
  return j;
}

// Each call decodes the text again and returns a separate value: changing that value changes
// neither this Session nor the row. Use UpdateSessionConfig or UpdateSessionRuntimeState to store
// a change, and keep the result when reading several keys.
Json Session::Config() const { return JsonTextObject(config_json); }
Json Session::RuntimeState() const { return JsonTextObject(runtime_state); }

const db::RecordFields<Session>& Fields(const Session*) {
  static const db::RecordFields<Session> f = {
      {&Session::session_id, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true}},
      {&Session::workspace_dir, {.sql_type = "varchar(32)", .unique_index = true}},
      {&Session::user_id, {.not_null = true, .index = true}},
      {&Session::session_type, {.sql_type = "varchar(20)", .default_sql = "'ai'", .index = true, .json_name = "type"}},
      {&Session::runtime, {.sql_type = "varchar(50)", .default_sql = std::string(kDefaultRuntime), .index = true}},
      {&Session::name, {.sql_type = "varchar(200)", .not_null = true}},
      {&Session::system_prompt, {.sql_type = "text"}},
      {&Session::max_turns, {.has_default = true}},
      {&Session::config_json, {.sql_type = "text", .json = db::JsonAs::kObject}},
      {&Session::runtime_state, {.sql_type = "text", .json = db::JsonAs::kObject}},
      {&Session::role_id, {.sql_type = "varchar(64)", .index = true}},
      {&Session::role_name, {.sql_type = "varchar(100)"}},
      {&Session::role_avatar_url, {.sql_type = "varchar(500)"}},
      {&Session::role_color, {.sql_type = "varchar(20)"}},
      {&Session::message_count, {.has_default = true}},
      {&Session::unread_count, {.has_default = true}},
      {&Session::total_cost, {.has_default = true}},
      {&Session::is_pinned, {.has_default = true, .index = true}},
      {&Session::is_primary, {.has_default = true, .index = true}},
  };
  return f;
}

// SQLite uses an index over an expression only when the query spells the same expression, so
// queries on the bound peer or the kind should use the shared constants and not a retyped copy.
const db::Model<Session>& SessionModel() {
  // The lists walk a user's sessions in their orders straight from indexes over the order of
  // activity (model/activity_order.h), which its own migration makes with the column.
  static const auto m = db::Model<Session>::Described("agent_sessions")
      .BeforeCreate(PrepareNewSession)
      .RetiredIndex("idx_agent_sessions_user_list")
      .RetiredIndex("idx_agent_sessions_user_list_instant")
      // A chat message finds its session among its owner's by the bound peer.
      .Index("idx_agent_sessions_user_bound_peer", {"user_id", std::string(kBoundPeerSQL)})
      // The desktop pet's primary session is sought on an index of the owner's primary ones in the
      // order of activity (model/activity_order.h), which holds this one's terms first.
      .RetiredIndex("idx_agent_sessions_user_primary")
      .RetiredIndex("idx_agent_sessions_user_role_list")
      // The chat-history directory: its total counted by kind.
      .Index("idx_agent_sessions_user_kind", {"user_id", std::string(kSessionKindSQL)})
      .RetiredIndex("idx_agent_sessions_user_activity");
  return m;
}

std::string SessionActivityOrder() { return std::string(kByActivitySQL); }

// The unique session_id allows one push config per session. The token and the push key are both
// hidden from JSON.
const db::RecordFields<SessionMessagePushConfig>& Fields(const SessionMessagePushConfig*) {
  using P = SessionMessagePushConfig;
  static const db::RecordFields<P> f = {
      {&P::session_id, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true}},
      {&P::user_id, {.not_null = true, .index = true}},
      {&P::enabled, {.not_null = true, .has_default = true}},
      {&P::sse_enabled, {.not_null = true, .has_default = true}},
      {&P::sse_url, {.sql_type = "text"}},
      {&P::sse_token, {.sql_type = "text", .json = db::JsonAs::kHidden}},
      {&P::push_key, {.sql_type = "text", .json = db::JsonAs::kHidden}},
  };
  return f;
}

const db::Model<SessionMessagePushConfig>& SessionMessagePushConfigModel() {
  static const auto m = db::Model<SessionMessagePushConfig>::Described("agent_session_message_push_configs");
  return m;
}

const db::RecordFields<Event>& Fields(const Event*) {
  static const db::RecordFields<Event> f = {
      {&Event::session_id, {.sql_type = "varchar(64)", .not_null = true, .index = true}},
      {&Event::serial, {.not_null = true, .index = true}},
      {&Event::type, {.sql_type = "varchar(80)", .index = true}},
      {&Event::payload, {.sql_type = "text", .not_null = true, .json = db::JsonAs::kAny}},
  };
  return f;
}

// No foreign key is declared here, so a session's events do not go with it by cascade as its
// messages do.
const db::Model<Event>& EventModel() {
  static const auto m = db::Model<Event>::Described("agent_events");
  return m;
}

// The lock is held from reading the clock until the name is made, so two threads cannot both build
// on the same last_.
std::string WorkspaceDirNames::Next() {
  std::lock_guard lock(mu_);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return NextLocked(now);
}

// Takes the time from the caller but shares last_ with Next(): a time far ahead makes later names
// count on from it, one millisecond each, until the clock catches up.
std::string WorkspaceDirNames::NextAt(int64_t unix_ms) {
  std::lock_guard lock(mu_);
  return NextLocked(unix_ms);
}

// The caller must hold mu_; taking it again here would deadlock, as std::mutex is not recursive.
std::string WorkspaceDirNames::NextLocked(int64_t unix_ms) {
  // With last_ at 5000, a call for 4990 gives 5001 and a following call for 5001 gives 5002. last_
  // starts at 0 and lives in memory only, so it orders the values of one generator in one run.
  int64_t value = unix_ms > last_ ? unix_ms : last_ + 1;
  last_ = value;
  std::time_t secs = static_cast<std::time_t>(value / 1000);
  std::tm tm{};
  // localtime_r fills our own tm; localtime would use a buffer shared with code that does not hold
  // mu_.
  localtime_r(&secs, &tm);
  // The zero padding keeps the width at 17 digits, 4 + 5 * 2 + 3, so that names sort as text in
  // the order of the times they show. The value 5001 splits into second 5 and milliseconds "001".
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, value % 1000);
}

// All callers share this one static generator. A second WorkspaceDirNames would have its own last_
// and could give the same name in the same millisecond.
std::string NextWorkspaceDirName() {
  static WorkspaceDirNames names;
  return names.Next();
}

// A name that is already set is kept. An empty one must not reach the table: workspace_dir has a
// unique index, and a second empty string would be refused.
void PrepareNewSession(Session& s) {
  if (s.workspace_dir.empty()) s.workspace_dir = NextWorkspaceDirName();
}

// s is not const because the insert writes back to it, the folder name from the model's hook
// included. loc is passed on so that the caller's place is reported, not this line.
Result<> InsertSession(db::Executor& ex, Session& s, db::Loc loc) { return db::Insert(ex, SessionModel(), s, {}, loc); }

// fn should change keys on the object it receives. Assigning a copy read earlier through
// Session::Config() would put back old values over what others wrote since.
Result<Json> UpdateSessionConfig(db::Database& db, int64_t id, const std::function<Result<>(Json&)>& fn,
                                 db::Loc loc) {
  return db::UpdateJSONColumn(db, "agent_sessions", "config_json", id, fn, loc);
}

// Commit is left to the caller, so a rollback of tx undoes this change along with the rest.
Result<Json> UpdateSessionConfig(db::Tx& tx, int64_t id, const std::function<Result<>(Json&)>& fn, db::Loc loc) {
  return db::UpdateJSONColumn(tx, "agent_sessions", "config_json", id, fn, loc);
}

// Writes only runtime_state, so it does not carry an old config_json back into the row as saving a
// whole Session would.
Result<Json> UpdateSessionRuntimeState(db::Database& db, int64_t id, const std::function<Result<>(Json&)>& fn,
                                       db::Loc loc) {
  return db::UpdateJSONColumn(db, "agent_sessions", "runtime_state", id, fn, loc);
}

}  // namespace orv::agent::model
