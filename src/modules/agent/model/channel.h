#pragma once
// agent_channels and agent_channel_read_cursors.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::agent::model {

// One IM bot channel.
struct Channel {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  int64_t user_id = 0;
  std::string name;
  std::string channel_type;
  std::string config_json;  // object of the bot's credentials and options
  std::string description;
  bool is_enabled = true;
  std::string role_id;
};
BOOST_DESCRIBE_STRUCT(Channel, (),
                      (id, created_at, updated_at, user_id, name, channel_type, config_json, description, is_enabled,
                      role_id))
const db::RecordFields<Channel>& Fields(const Channel*);
const db::Model<Channel>& ChannelModel();
// The enabled channels of one type ("qq", "wecom", ...): what a bot connects when it starts.
Result<std::vector<Channel>> EnabledChannels(db::Database& db, std::string_view channel_type);

struct ChannelReadCursor {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string session_id;
  std::string role_id;
  std::string last_read_message_id;
  int64_t last_read_row_id = 0;
};
BOOST_DESCRIBE_STRUCT(ChannelReadCursor, (),
                      (id, created_at, updated_at, session_id, role_id, last_read_message_id, last_read_row_id))
const db::RecordFields<ChannelReadCursor>& Fields(const ChannelReadCursor*);
const db::Model<ChannelReadCursor>& ChannelReadCursorModel();

}  // namespace orv::agent::model
