#pragma once
// The inbound side of the chat channels: a message that a bot received becomes a turn of the
// session bound to its chat (one session per channel and peer), and the turn's answer goes
// back through the bot's reply path.
//
//   channelcore::Orchestrator orchestrator(ctx);          // one per bot manager, borrows ctx
//   auto handled = orchestrator.Handle(Context::Background(), &sink, message);
//   if (handled.error) log it; handled.result.session_id names the bound session
//
// The locks (find-or-create per channel and peer, one turn at a time per session) are a service
// of the module context, so every bot of a server shares them and two servers share nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/contract/context.h"
#include "modules/agent/kit/contract.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/role.h"
#include "modules/agent/model/session.h"
#include "platform/core/context.h"
#include "platform/core/keyed_locks.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/json/json.h"

namespace orv::agent::channelcore {

inline constexpr std::string_view kMissingPeer = "渠道消息缺少平台或会话标识";
inline constexpr std::string_view kNoRole = "渠道未关联角色";
inline constexpr std::string_view kRoleUnavailable = "渠道关联的角色不可用";
inline constexpr std::string_view kOwnerUnavailable = "渠道所属用户已停用或已删除";
inline constexpr std::string_view kRunFailedReply = "抱歉，消息处理出现异常，请稍后重试。";
inline constexpr std::string_view kRunErrorReplyPrefix = "抱歉，消息处理出现异常：";

// A chat message as a bot hands it over.
struct InboundMessage {
  uint64_t channel_id = 0;
  std::string platform;   // the channel type and session source: "qq", "wecom", "weixin"
  std::string peer_type;  // "direct" or "group"
  std::string peer_id;    // the user (direct) or the group (group)
  std::string sender_id;
  std::string sender_name;
  std::string conversation_name;  // the chat's name (groups)
  std::string message_id;
  std::string text;  // mentions of the bot removed, attachment lines added by the bot
  bool mentioned = false;  // a group message addresses the bot
  Time received_at;
  Json metadata = Json::object();  // the bot's own binding keys, merged into the session's config

  bool IsGroup() const { return peer_type == "group"; }
};

// The reply path of one message, made by the bot.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Every event of the run, in order, on the thread that emits it.
  virtual void OnEvent(const contract::Event& event) = 0;
  // One complete text reply to the chat.
  virtual Result<> SendText(const ContextPtr& ctx, const std::string& text) = 0;
};

struct RunResult {
  std::string session_id;  // the bound session ("" when none was found or made)
  std::string text;        // the reply after stripping; "" when nothing was produced
  bool interrupted = false;
};

// What Handle gives back: the result, and the error of the turn or of sending its reply.
struct Handled {
  RunResult result;
  std::optional<Error> error;
};

// The locks of a server's channel turns (a service of the module context).
struct ChannelLocks {
  KeyedLocks<std::string> peers;     // find-or-create, per channel and peer
  KeyedLocks<std::string> sessions;  // one turn at a time per session
};

class Orchestrator {
 public:
  // Borrows ctx, which outlives the bots that own an orchestrator.
  explicit Orchestrator(const ::orv::contract::ModuleContext& ctx) : ctx_(ctx) {}

  // The session bound to the message's chat, made on its first message and refreshed on every
  // later one. The channel must be enabled and of the message's platform, its role one that the
  // channel's owner may use and active.
  Result<model::Session> PrepareSession(const InboundMessage& message);

  // The whole turn: binds the session, stores a group message that does not address the bot
  // (no run), else runs the session's runtime, hands every event to the sink and sends the
  // reply, an apology or nothing. sink may be null. The reply is sent on a background context.
  Handled Handle(const ContextPtr& ctx, ReplySink* sink, const InboundMessage& message);

 private:
  const ::orv::contract::ModuleContext& ctx_;
};

// The session of the owner bound to (platform, channel, peer), if any; the lookup runs on the
// index of the bound peer, not over every session of the owner.
Result<std::optional<model::Session>> FindBoundSession(db::Executor& ex, int64_t owner, std::string_view platform,
                                                       uint64_t channel_id, std::string_view peer_id);

// The session's name for a message: the chat's name for a group ("<label>群聊" without one),
// the sender's for a direct chat ("<label>私聊" without one).
std::string SessionName(const InboundMessage& message);
// "QQ", "企业微信", "微信", else the platform itself.
std::string PlatformLabel(std::string_view platform);
// The text of the turn: a group's as "[chat]\nsender：text", a direct chat's trimmed.
std::string InboundText(const InboundMessage& message);
// The text without its "<think>…</think>" blocks (any letter case); an unclosed block cuts the
// text where it opens. Trimmed.
std::string StripThinkBlocks(std::string_view text);
// The last non-empty text block of a "content" list, trimmed; "" for any other shape.
std::string LastTextBlock(const Json& content);
// Whether the sender may drive the bot's risky tools without the owner: its id is in the
// channel config's "allowed_sender_ids", or that list holds "*", or it is the owner's own
// account on the platform ("owner_weixin_user_id", "owner_open_id").
bool SenderAllowed(const Json& channel_config, std::string_view sender_id);

}  // namespace orv::agent::channelcore
