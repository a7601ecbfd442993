#pragma once
// The outbound senders of the chat channels: code that knows no IM platform sends a session's
// file to that session's chat (Send), or a text, image or file to a chosen target of a channel
// (SendText, SendMedia). Each bot registers its senders under its channel type; the registry
// checks the request and picks the sender, and how a message reaches the platform is the
// sender's business. The three registries are one service of the module context (Senders), so
// two servers in one process share none.
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/contract/context.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/session.h"
#include "platform/core/context.h"
#include "platform/core/placed_file.h"
#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::channeloutbound {

inline constexpr std::string_view kNoFileSender = "当前渠道不支持发送文件";
inline constexpr std::string_view kNoTextSender = "当前渠道不支持主动发送文本";
inline constexpr std::string_view kNoMediaSender = "当前渠道不支持主动发送图片或文件";
inline constexpr std::string_view kNoTarget = "目标渠道接收对象不存在";
inline constexpr std::string_view kEmptyContent = "发送内容不能为空";
inline constexpr std::string_view kNotRegularFile = "发送路径不是普通文件";
// A session's file goes only to a channel of the session's owner.
inline constexpr std::string_view kForeignChannel = "渠道不属于当前会话的用户";

// A file of a session, sent to that session's own chat.
struct Request {
  model::Session session;  // its config's binding keys say where the chat is
  std::string path;        // as the caller gave it: workspace-relative, authorised absolute, "@" allowed
  std::string kind;        // "file" or "image"
  std::string caption;
  std::string full_path;   // set by Send: the resolved absolute path, for names and messages
  confined::PlacedFile file;  // set by Send: the file to read, from the folder the check held
};

// A text to a named target of a channel.
struct TextRequest {
  model::Channel channel;     // its type picks the sender, its config holds the credentials
  std::string target_id;      // the platform's user or group id
  std::string target_type;    // where a platform has several ("c2c", "group"); may be empty
  std::string context_token;  // for platforms that reply within a conversation token; may be empty
  std::string message_id;     // the received message this answers; may be empty
  std::string content;
};

// An image or file of a session's workspace to a named target of a channel.
struct MediaRequest {
  model::Session session;
  model::Channel channel;
  std::string target_id;
  std::string target_type;
  std::string context_token;
  std::string message_id;
  std::string path;
  std::string kind;
  std::string caption;
  std::string full_path;  // set by SendMedia
  confined::PlacedFile file;  // set by SendMedia
};

using Handler = std::function<Result<Json>(const ContextPtr& ctx, const Request& request)>;
using TextHandler = std::function<Result<Json>(const ContextPtr& ctx, const TextRequest& request)>;
using MediaHandler = std::function<Result<Json>(const ContextPtr& ctx, const MediaRequest& request)>;

// The senders of one server, by trimmed channel type. A later registration under a type
// replaces the earlier sender; nothing is removed. Each registry has its own lock, and a lookup
// releases it before the sender runs, so senders may block and run at once.
class Senders {
 public:
  // A blank type or an empty handler changes nothing.
  void Register(std::string_view channel_type, Handler handler);
  void RegisterText(std::string_view channel_type, TextHandler handler);
  void RegisterMedia(std::string_view channel_type, MediaHandler handler);

  Handler FileSender(std::string_view channel_type) const;
  TextHandler TextSender(std::string_view channel_type) const;
  MediaHandler MediaSender(std::string_view channel_type) const;

 private:
  template <class H>
  struct Table {
    mutable std::shared_mutex mu;
    std::map<std::string, H, std::less<>> senders;
  };
  Table<Handler> files_;
  Table<TextHandler> texts_;
  Table<MediaHandler> media_;
};

// The registrations of the server's Senders service.
void Register(const ::orv::contract::ModuleContext& ctx, std::string_view channel_type, Handler handler);
void RegisterText(const ::orv::contract::ModuleContext& ctx, std::string_view channel_type, TextHandler handler);
void RegisterMedia(const ::orv::contract::ModuleContext& ctx, std::string_view channel_type, MediaHandler handler);

// Sends a file of request.session to its chat, through the sender of the session's "source":
// no sender, then the path rule's refusal, then a path that is no regular file stop it before
// the sender runs. The sender's answer and error come back unchanged.
Result<Json> Send(const ::orv::contract::ModuleContext& ctx, const ContextPtr& run, Request request);
// Sends a text through the sender of the channel's type: no sender, a blank target and blank
// content are refused in that order; the request reaches the sender untrimmed.
Result<Json> SendText(const ::orv::contract::ModuleContext& ctx, const ContextPtr& run, const TextRequest& request);
// Sends a file of request.session to a target of request.channel: no sender, a blank target, a
// channel of another user than the session's, then the path checks of Send.
Result<Json> SendMedia(const ::orv::contract::ModuleContext& ctx, const ContextPtr& run, MediaRequest request);

// The channel a session is bound to, for the session-file senders: the enabled or disabled
// channel named by the config's "channel_id" whose type is the config's "source" and whose
// owner is the session's. Another user's channel answers like a missing one (not found).
Result<model::Channel> BoundChannel(db::Executor& ex, const model::Session& session);

}  // namespace orv::agent::channeloutbound
