#include "modules/agent/model/session.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "common/record/json_text.h"

namespace orv::agent::model {

using record::JsonTextArray;
using record::JsonTextObject;
using record::JsonTextValue;

Json Message::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["message_id"] = message_id;
  j["session_id"] = session_id;
  j["role"] = role;
  j["content"] = JsonTextArray(content_json);
  j["status"] = status;
  j["model"] = model_name;
  j["total_cost_usd"] = json::OrNull(total_cost_usd);
  j["duration_ms"] = json::OrNull(duration_ms);
  return j;
}

const db::Model<Message>& MessageModel() {
  static const auto m = db::Model<Message>("agent_messages")
      .Standard(&Message::id, &Message::created_at, &Message::updated_at)
      .Col("message_id", &Message::message_id, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true})
      .Col("session_id", &Message::session_id, {.sql_type = "varchar(64)", .not_null = true, .index = true})
      .Col("role", &Message::role, {.sql_type = "varchar(20)", .not_null = true})
      .Col("content_json", &Message::content_json, {.sql_type = "text", .not_null = true})
      .Col("status", &Message::status, {.sql_type = "varchar(20)", .default_sql = "'completed'"})
      .Col("model_name", &Message::model_name, {.sql_type = "varchar(200)"})
      .Col("external_key", &Message::external_key, {.sql_type = "varchar(64)", .unique_index = true})
      .Col("total_cost_usd", &Message::total_cost_usd)
      .Col("duration_ms", &Message::duration_ms)
      .ForeignKey({.column = "session_id", .ref_table = "agent_sessions", .ref_column = "session_id",
                   .on_delete = "CASCADE"});
  return m;
}

Json Session::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["session_id"] = session_id;
  j["workspace_dir"] = workspace_dir;
  j["user_id"] = user_id;
  j["type"] = session_type;
  j["runtime"] = runtime;
  j["name"] = name;
  j["system_prompt"] = system_prompt;
  j["max_turns"] = max_turns;
  j["config"] = Config();
  j["runtime_state"] = RuntimeState();
  j["role_id"] = role_id;
  j["role_name"] = role_name;
  j["role_avatar_url"] = role_avatar_url;
  j["role_color"] = role_color;
  j["message_count"] = message_count;
  j["unread_count"] = unread_count;
  j["total_cost"] = total_cost;
  j["is_pinned"] = is_pinned;
  j["pinned_at"] = json::OrNull(pinned_at);
  j["is_primary"] = is_primary;
  j["last_activity"] = record::TimeJson(last_activity);
  Json list = Json::array();
  for (const auto& msg : messages) list.push_back(msg.ToJson());
  j["messages"] = std::move(list);
  return j;
}

Json Session::Config() const { return JsonTextObject(config_json); }
Json Session::RuntimeState() const { return JsonTextObject(runtime_state); }

const db::Model<Session>& SessionModel() {
  static const auto m = db::Model<Session>("agent_sessions")
      .Standard(&Session::id, &Session::created_at, &Session::updated_at)
      .Col("session_id", &Session::session_id, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true})
      .Col("workspace_dir", &Session::workspace_dir, {.sql_type = "varchar(32)", .unique_index = true})
      .Col("user_id", &Session::user_id, {.not_null = true, .index = true})
      .Col("session_type", &Session::session_type, {.sql_type = "varchar(20)", .default_sql = "'ai'", .index = true})
      .Col("runtime", &Session::runtime, {.sql_type = "varchar(50)", .default_sql = "'zede'", .index = true})
      .Col("name", &Session::name, {.sql_type = "varchar(200)", .not_null = true})
      .Col("system_prompt", &Session::system_prompt, {.sql_type = "text"})
      .Col("max_turns", &Session::max_turns, {.default_sql = "2000"})
      .Col("config_json", &Session::config_json, {.sql_type = "text"})
      .Col("runtime_state", &Session::runtime_state, {.sql_type = "text"})
      .Col("role_id", &Session::role_id, {.sql_type = "varchar(64)", .index = true})
      .Col("role_name", &Session::role_name, {.sql_type = "varchar(100)"})
      .Col("role_avatar_url", &Session::role_avatar_url, {.sql_type = "varchar(500)"})
      .Col("role_color", &Session::role_color, {.sql_type = "varchar(20)"})
      .Col("message_count", &Session::message_count, {.default_sql = "0"})
      .Col("unread_count", &Session::unread_count, {.default_sql = "0"})
      .Col("total_cost", &Session::total_cost, {.default_sql = "0"})
      .Col("is_pinned", &Session::is_pinned, {.default_sql = "false", .index = true})
      .Col("pinned_at", &Session::pinned_at)
      .Col("is_primary", &Session::is_primary, {.default_sql = "false", .index = true})
      .Col("last_activity", &Session::last_activity)
      .BeforeCreate(PrepareNewSession);
  return m;
}

Json SessionMessagePushConfig::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["session_id"] = session_id;
  j["user_id"] = user_id;
  j["enabled"] = enabled;
  j["sse_enabled"] = sse_enabled;
  j["sse_url"] = sse_url;
  j["sse_token"] = sse_token;
  return j;
}

const db::Model<SessionMessagePushConfig>& SessionMessagePushConfigModel() {
  using P = SessionMessagePushConfig;
  static const auto m = db::Model<P>("agent_session_message_push_configs")
      .Standard(&P::id, &P::created_at, &P::updated_at)
      .Col("session_id", &P::session_id, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true})
      .Col("user_id", &P::user_id, {.not_null = true, .index = true})
      .Col("enabled", &P::enabled, {.not_null = true, .default_sql = "false"})
      .Col("sse_enabled", &P::sse_enabled, {.not_null = true, .default_sql = "false"})
      .Col("sse_url", &P::sse_url, {.sql_type = "text"})
      .Col("sse_token", &P::sse_token, {.sql_type = "text"});
  return m;
}

Json Event::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["session_id"] = session_id;
  j["serial"] = serial;
  j["type"] = type;
  j["payload"] = JsonTextValue(payload);
  return j;
}

const db::Model<Event>& EventModel() {
  static const auto m = db::Model<Event>("agent_events")
      .Standard(&Event::id, &Event::created_at, &Event::updated_at)
      .Col("session_id", &Event::session_id, {.sql_type = "varchar(64)", .not_null = true, .index = true})
      .Col("serial", &Event::serial, {.not_null = true, .index = true})
      .Col("type", &Event::type, {.sql_type = "varchar(80)", .index = true})
      .Col("payload", &Event::payload, {.sql_type = "text", .not_null = true});
  return m;
}

std::string WorkspaceDirNames::Next() {
  std::lock_guard lock(mu_);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return NextLocked(now);
}

std::string WorkspaceDirNames::NextAt(int64_t unix_ms) {
  std::lock_guard lock(mu_);
  return NextLocked(unix_ms);
}

std::string WorkspaceDirNames::NextLocked(int64_t unix_ms) {
  int64_t value = unix_ms > last_ ? unix_ms : last_ + 1;
  last_ = value;
  std::time_t secs = static_cast<std::time_t>(value / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, value % 1000);
}

std::string NextWorkspaceDirName() {
  static WorkspaceDirNames names;
  return names.Next();
}

void PrepareNewSession(Session& s) {
  if (s.workspace_dir.empty()) s.workspace_dir = NextWorkspaceDirName();
}

Result<> InsertSession(db::Executor& ex, Session& s, db::Loc loc) { return db::Insert(ex, SessionModel(), s, {}, loc); }

Result<Json> UpdateSessionConfig(db::Database& db, int64_t id, const std::function<Result<>(Json&)>& fn,
                                 db::Loc loc) {
  return db::UpdateJSONColumn(db, "agent_sessions", "config_json", id, fn, loc);
}

Result<Json> UpdateSessionRuntimeState(db::Database& db, int64_t id, const std::function<Result<>(Json&)>& fn,
                                       db::Loc loc) {
  return db::UpdateJSONColumn(db, "agent_sessions", "runtime_state", id, fn, loc);
}

}  // namespace orv::agent::model
