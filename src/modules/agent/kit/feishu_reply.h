#pragma once
// Where the Feishu messaging service offers its automatic reply (a service of the module
// context): the text of a turn sent to a Feishu chat as card messages. Modules that answer
// into a Feishu chat from outside a chat turn (the scheduled tasks) call it; the Feishu bot's
// module installs it. Until then the slot is empty and a reply fails with kFeishuReplyMissing.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace orv::agent::kit {

inline constexpr std::string_view kFeishuReplyMissing = "飞书消息服务未启用，无法发送回复";

struct FeishuReply {
  std::string app_id;
  std::string app_secret;
  std::string receive_id;
  std::string receive_id_type;  // "open_id", "chat_id", ...
  std::string text;
};

using FeishuReplyFunc = std::function<Result<>(const ContextPtr& ctx, const FeishuReply& reply)>;

class FeishuReplySlot {
 public:
  void Install(FeishuReplyFunc send) {
    std::lock_guard lock(mu_);
    send_ = std::move(send);
  }
  // The installed sender's result, or the error kFeishuReplyMissing while none is installed.
  Result<> Send(const ContextPtr& ctx, const FeishuReply& reply) const {
    FeishuReplyFunc send;
    {
      std::lock_guard lock(mu_);
      send = send_;
    }
    if (!send) return Fail(std::string(kFeishuReplyMissing), ErrorCode::kIO);
    return send(ctx, reply);
  }

 private:
  mutable std::mutex mu_;
  FeishuReplyFunc send_;
};

}  // namespace orv::agent::kit
