#include "modules/agent/model/channel.h"

#include "common/record/json_text.h"

namespace orv::agent::model {

Json Channel::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["user_id"] = user_id;
  j["name"] = name;
  j["channel_type"] = channel_type;
  j["config"] = record::JsonTextObject(config_json);
  j["description"] = description;
  j["is_enabled"] = is_enabled;
  j["role_id"] = role_id;
  return j;
}

const db::Model<Channel>& ChannelModel() {
  static const auto m = db::Model<Channel>("agent_channels")
      .Standard(&Channel::id, &Channel::created_at, &Channel::updated_at)
      .Col("user_id", &Channel::user_id, {.not_null = true, .index = true})
      .Col("name", &Channel::name, {.sql_type = "varchar(100)", .not_null = true})
      .Col("channel_type", &Channel::channel_type, {.sql_type = "varchar(20)", .not_null = true, .index = true})
      .Col("config_json", &Channel::config_json, {.sql_type = "text"})
      .Col("description", &Channel::description, {.sql_type = "varchar(500)"})
      .Col("is_enabled", &Channel::is_enabled, {.default_sql = "true"})
      // Plain on purpose: one role may serve several channels.
      .Col("role_id", &Channel::role_id, {.sql_type = "varchar(64)", .index = true});
  return m;
}

Json ChannelReadCursor::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["session_id"] = session_id;
  j["role_id"] = role_id;
  j["last_read_message_id"] = last_read_message_id;
  j["last_read_row_id"] = last_read_row_id;
  return j;
}

const db::Model<ChannelReadCursor>& ChannelReadCursorModel() {
  using C = ChannelReadCursor;
  static const auto m = db::Model<C>("agent_channel_read_cursors")
      .Standard(&C::id, &C::created_at, &C::updated_at)
      .Col("session_id", &C::session_id, {.sql_type = "varchar(64)", .not_null = true})
      .Col("role_id", &C::role_id, {.sql_type = "varchar(64)", .not_null = true})
      .Col("last_read_message_id", &C::last_read_message_id, {.sql_type = "varchar(64)"})
      .Col("last_read_row_id", &C::last_read_row_id, {.not_null = true, .default_sql = "0"})
      .Index("uq_channel_read_cursor", {"session_id", "role_id"}, true);
  return m;
}

}  // namespace orv::agent::model
