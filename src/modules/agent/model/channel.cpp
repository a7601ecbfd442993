/*
 * Maps channels and read cursors onto their tables and looks up the enabled channels of a type.
 * The field lists and models are built once, on first use, and shared by reference from then on.
 * The queries go through the same model that names the table, so the column names written in SQL
 * here have to follow the record's members.
 */
#include "modules/agent/model/channel.h"

namespace orv::agent::model {

const db::RecordFields<Channel>& Fields(const Channel*) {
  static const db::RecordFields<Channel> f = {
      {&Channel::user_id, {.not_null = true, .index = true}},
      {&Channel::name, {.sql_type = "varchar(100)", .not_null = true}},
      {&Channel::channel_type, {.sql_type = "varchar(20)", .not_null = true, .index = true}},
      {&Channel::config_json, {.sql_type = "text", .json = db::JsonAs::kObject}},
      {&Channel::description, {.sql_type = "varchar(500)"}},
      {&Channel::is_enabled, {.has_default = true}},
      {&Channel::role_id, {.sql_type = "varchar(64)", .index = true}},
  };
  return f;
}

const db::Model<Channel>& ChannelModel() {
  static const auto m = db::Model<Channel>::Described("agent_channels");
  return m;
}

// Both conditions are bound values, so the type is matched exactly as text. No match gives an
// empty list, not an error, and no order is asked for.
Result<std::vector<Channel>> EnabledChannels(db::Database& db, std::string_view channel_type) {
  return db::Query(db, ChannelModel())
      .Where("channel_type = ? AND is_enabled = ?", {db::V(std::string(channel_type)), db::V(true)})
      .All();
}

const db::RecordFields<ChannelReadCursor>& Fields(const ChannelReadCursor*) {
  using C = ChannelReadCursor;
  static const db::RecordFields<C> f = {
      {&C::session_id, {.sql_type = "varchar(64)", .not_null = true}},
      {&C::role_id, {.sql_type = "varchar(64)", .not_null = true}},
      {&C::last_read_message_id, {.sql_type = "varchar(64)"}},
      {&C::last_read_row_id, {.not_null = true, .has_default = true}},
  };
  return f;
}

const db::Model<ChannelReadCursor>& ChannelReadCursorModel() {
  // One cursor per session and role: a second row for the same pair is refused, so moving a cursor
  // means updating its row.
  static const auto m = db::Model<ChannelReadCursor>::Described("agent_channel_read_cursors")
      .Index("uq_channel_read_cursor", {"session_id", "role_id"}, true);
  return m;
}

}  // namespace orv::agent::model
