/*
 * Cleans, stores and reports the list of senders a channel accepts. NormalAllowedSenders turns
 * request JSON into an array of distinct texts, StoreAllowedSenders puts such an array under one
 * key of the channel's config, and AllowedSendersResponse reads it back next to the senders of
 * recent chats. The store step checks nothing itself, so raw input has to pass through the normal
 * step first.
 */
#include "modules/agent/channel/allowed_senders.h"

#include <set>
#include <string>

#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/channel/answers.h"
#include "modules/agent/channel/values.h"
#include "modules/agent/model/session.h"
#include "platform/db/mapper.h"

namespace orv::agent::channel {

namespace {

constexpr int64_t kRecentSenderLimit = 50;

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so the limit treats scripts
// alike: "aé" is three bytes but counts as 2.
size_t CharCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

Error Invalid() { return response::BadRequest("发送者列表无效"); }

}  // namespace

Result<Json> NormalAllowedSenders(const Json& value) {
  if (!value.is_array()) return Fail(Invalid());
  Json ids = Json::array();
  std::set<std::string> seen;
  for (const auto& item : value) {
    if (!item.is_string() && !item.is_number()) return Fail(Invalid());
    std::string id = StringValue(&item);
    // The insert runs before the limits are checked, so seen already includes this id. Repeats
    // never count: 200 distinct ids plus repeats pass, while the 201st distinct id fails the whole
    // list.
    if (id.empty() || !seen.insert(id).second) continue;
    if (CharCount(id) > kMaxSenderIdChars || seen.size() > kMaxAllowedSenders) return Fail(Invalid());
    ids.push_back(std::move(id));
  }
  return ids;
}

Result<model::Channel> StoreAllowedSenders(db::Database& db, int64_t channel_id, const Json& ids) {
  auto written = db::UpdateJSONColumn(db, "agent_channels", "config_json", channel_id, [&](Json& config) -> Result<> {
    config[std::string(kAllowedSenderKey)] = ids;
    return Ok();
  });
  if (!written && db::IsRowMissing(written.error())) return Fail(response::NotFound("渠道不存在"));
  if (!written) return Fail(written.error());
  auto stored = db::FindById(db, model::ChannelModel(), channel_id);
  // The channel can be deleted between the update and this read, so a missing row gives the same
  // 404 here.
  if (!stored && db::IsRowMissing(stored.error())) return Fail(response::NotFound("渠道不存在"));
  return stored;
}

Result<Json> AllowedSendersResponse(db::Database& db, const model::Channel& channel) {
  AllowedSendersAnswer answer;
  Json config = record::JsonTextObject(channel.config_json);
  // A config without the key, or with something other than an array there, answers an empty list
  // and no error.
  if (auto it = config.find(std::string(kAllowedSenderKey)); it != config.end() && it->is_array()) {
    for (const auto& id : *it) {
      if (std::string text = StringValue(&id); !text.empty()) answer.allowed_sender_ids.push_back(std::move(text));
    }
  }
  // The bots write "channel_id" as a number; a text form is read alike.
  auto sessions = db::Query(db, model::SessionModel())
                      .Where("\"user_id\" = ? AND json_valid(\"config_json\") AND "
                             "CAST(json_extract(\"config_json\", '$.channel_id') AS TEXT) = ? AND "
                             "json_extract(\"config_json\", '$.source') = ?",
                             {db::V(channel.user_id), db::V(std::to_string(channel.id)), db::V(channel.channel_type)})
                      .Order("\"id\" desc")
                      .Limit(kRecentSenderLimit)
                      .All();
  if (!sessions) return Fail(sessions.error());
  for (const auto& s : *sessions) {
    Json bound = record::JsonTextObject(s.config_json);
    answer.recent_senders.push_back({.id = StringValue(bound, "sender_id"),
                                     .name = StringValue(bound, "sender_name"),
                                     .peer_type = StringValue(bound, "peer_type"),
                                     .session_id = s.session_id});
  }
  return record::ToJson(answer);
}

}  // namespace orv::agent::channel
