#pragma once
// The IM channel binding of a session: the keys the channel bots write into a session's
// configuration when a chat lands there, read back as one binding (platform, channel, peer),
// and the move of a Feishu user authorisation cached for a session to another session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/contract/context.h"
#include "modules/agent/model/session.h"
#include "platform/core/result.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::session {

// The active binding of a configuration; empty platform when there is none.
struct ChannelBinding {
  std::string platform;  // lower case, "wechat" read as "weixin"
  uint64_t channel_id = 0;
  std::string peer_id;

  bool Active() const { return !platform.empty(); }
};

ChannelBinding ActiveChannelBinding(const Json& config);
// The peer id of a configuration read the way the platform's bots write it.
std::string ChannelPeerID(const Json& config, std::string_view platform);
std::string ChannelConversationName(const Json& config);
std::string ChannelConversationType(const Json& config);  // "group" or "private"
std::string ChannelPlatformName(std::string_view platform);
// Both hold an active binding on a's platform, with the same channel and peer.
bool SameChannelBinding(const Json& a, const Json& b);
// One of the twelve shared binding keys, or a key of the platform ("<platform>_...").
bool IsChannelBindingKey(std::string_view key, std::string_view platform);

// What the settings show of a session's binding, with the user's sessions it may move to.
Result<Json> ChannelBindingInfo(const orv::contract::ModuleContext& ctx, const model::Session& session);

// The session-level Feishu authorisation cache of the source session, moved to the target: the
// target's earlier cache (if any) is kept aside until the move commits, and restored when it
// rolls back.
class FeishuAuthorizationMove {
 public:
  // Nothing to move without an app id or without a source cache.
  static Result<std::optional<FeishuAuthorizationMove>> Prepare(std::string_view app_id, std::string_view source_id,
                                                                std::string_view target_id);
  Result<> Apply();
  void Rollback();
  void Commit();

 private:
  std::string source_name_;  // in the token cache folder
  std::string target_name_;
  std::string source_bytes_;
  std::string target_backup_;
  unsigned target_mode_ = 0;
  bool target_existed_ = false;
  bool applied_ = false;
};

}  // namespace orv::agent::session
