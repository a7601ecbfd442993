#pragma once
// The senders a channel's owner allows: ids kept in the config's "allowed_sender_ids" ("*"
// allows everyone). A turn started by anyone else asks the owner before its risky tools.
#include <cstdint>
#include <string_view>

#include "modules/agent/model/channel.h"
#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/json/json.h"

namespace orv::agent::channel {

inline constexpr std::string_view kAllowedSenderKey = "allowed_sender_ids";
inline constexpr size_t kMaxAllowedSenders = 200;
inline constexpr size_t kMaxSenderIdChars = 128;

// The list trimmed, blanks dropped and each id once, in the order given; 400 "发送者列表无效"
// for anything but a list of texts (or numbers) within the limits.
Result<Json> NormalAllowedSenders(const Json& value);

// Writes the list into the stored config on its own, so a bot's concurrent write of its keys
// stays; answers the channel as stored then.
Result<model::Channel> StoreAllowedSenders(db::Database& db, int64_t channel_id, const Json& ids);

// {"allowed_sender_ids", "recent_senders"}: the stored list and, for each chat bound to the
// channel (newest first), its sender's id and name, the peer type and the session.
Result<Json> AllowedSendersResponse(db::Database& db, const model::Channel& channel);

}  // namespace orv::agent::channel
