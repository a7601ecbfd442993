/*
 * Plain structs for what the channel routes take in and send out, each followed by a
 * BOOST_DESCRIBE_STRUCT list that lets generic code walk its members. A member missing from that
 * list is invisible to such code, so a new field has to be added in both places. ChannelBody also
 * has a Fields overload that ties its text lengths to the Channel model.
 */
#pragma once
// The bodies and answers of the channel routes, described for the API document.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modules/agent/model/channel.h"
#include "platform/core/time.h"
#include "platform/db/record.h"
#include "platform/json/json.h"

namespace orv::agent::channel {

struct ChannelAnswer {
  int64_t id = 0;
  std::string name;
  std::string channel_type;
  Json config = Json::object();  // credentials shown as "********"
  std::optional<std::string> description;
  bool is_enabled = true;
  std::optional<std::string> role_id;
  std::optional<std::string> role_name;
  // Absent is a third state here, distinct from a connection known to be down (false).
  std::optional<bool> ws_connected;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(ChannelAnswer, (),
                      (id, name, channel_type, config, description, is_enabled, role_id, role_name, ws_connected,
                       created_at, updated_at))

struct ChannelBody {
  std::string name;
  std::string channel_type;
  Json config = Json::object();
  std::string description;
  std::string role_id;
  // Optional so that a body which leaves the flag out can be told from one that sends false.
  std::optional<bool> is_enabled;
};
BOOST_DESCRIBE_STRUCT(ChannelBody, (), (name, channel_type, config, description, role_id, is_enabled))
inline const db::RecordFields<ChannelBody>& Fields(const ChannelBody*) {
  using model::Channel;
  // Built once, on the first call. The limits are read from the model's own columns, so a changed
  // column limit carries over without an edit here. config and is_enabled have no text limit and
  // so no entry.
  static const db::RecordFields<ChannelBody> f = {
      {&ChannelBody::name, {.max_length = db::TextLimitOf(&Channel::name)}},
      {&ChannelBody::channel_type, {.max_length = db::TextLimitOf(&Channel::channel_type)}},
      {&ChannelBody::description, {.max_length = db::TextLimitOf(&Channel::description)}},
      {&ChannelBody::role_id, {.max_length = db::TextLimitOf(&Channel::role_id)}},
  };
  return f;
}

struct ActivateAnswer {
  bool success = true;
  int64_t started = 0;
};
BOOST_DESCRIBE_STRUCT(ActivateAnswer, (), (success, started))

struct RecentSender {
  std::string id;
  std::string name;
  std::string peer_type;
  std::string session_id;
};
BOOST_DESCRIBE_STRUCT(RecentSender, (), (id, name, peer_type, session_id))

struct AllowedSendersBody {
  std::vector<std::string> allowed_sender_ids;
};
BOOST_DESCRIBE_STRUCT(AllowedSendersBody, (), (allowed_sender_ids))

struct AllowedSendersAnswer {
  std::vector<std::string> allowed_sender_ids;
  // AllowedSendersResponse adds one entry per chat session, so a sender with two chats appears
  // twice, under different session ids.
  std::vector<RecentSender> recent_senders;
};
BOOST_DESCRIBE_STRUCT(AllowedSendersAnswer, (), (allowed_sender_ids, recent_senders))

struct WeixinLoginAnswer {
  std::string login_id;
  std::string qrcode_url;
  std::string status;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(WeixinLoginAnswer, (), (login_id, qrcode_url, status, message))

struct WeixinLoginPollBody {
  std::string verify_code;
};
BOOST_DESCRIBE_STRUCT(WeixinLoginPollBody, (), (verify_code))

}  // namespace orv::agent::channel
