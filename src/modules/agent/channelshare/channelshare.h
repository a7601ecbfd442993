#pragma once
// Shared channels: an agent in any session sends a notice (a text, an image or a file) through
// one of the IM bot channels (Feishu, QQ, Weixin, WeCom) whose configuration opens it to
// outside AI agents ("allow_external_ai_messages"), to the person of the bot's private chat, and
// records it in the conversation the channel's own AI holds with that person, so that AI sees
// it when the person answers. Delivery goes through the outbound senders of the channels.
//
// In user-scoped mode (the desktop's: the agent mount passes its local flag) an agent sees and
// reaches only the channels of the user who owns the calling session.
#include <atomic>
#include <string>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/model/session.h"
#include "platform/core/context.h"
#include "platform/core/keyed_locks.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::channelshare {

struct ToolDefinition {
  std::string name;
  std::string description;
  Json properties = Json::object();  // argument name -> JSON-schema property, in order
  std::vector<std::string> required;
};

// The state of the shared channels in one server: the user-scoped switch, and one lock per
// channel and recipient so that concurrent first sends make one target conversation.
struct Scope {
  std::atomic<bool> user_scoped{false};
  KeyedLocks<std::string> target_locks;
};

void Configure(const ::orv::contract::ModuleContext& ctx, bool user_scoped);
bool UserScoped(const ::orv::contract::ModuleContext& ctx);

// list_shared_channels and send_shared_channel_message; the descriptions follow the switch.
std::vector<ToolDefinition> ToolDefinitions(const ::orv::contract::ModuleContext& ctx);

// Runs one of the two tools (or its older name, list_shared_weixin_channels or
// send_shared_weixin_message) for the calling session: compact JSON, or an error whose message
// is what the model is told.
Result<std::string> ToolCall(const ::orv::contract::ModuleContext& ctx, const ContextPtr& run, const std::string& name,
                             const Json& arguments, const model::Session& session);

// Adds the tools to the agent kit's tool registry (the two older names are run by name only).
void Register(const ::orv::contract::ModuleContext& ctx);

// "body\n\nsignature", each part trimmed; either alone when the other is empty.
std::string AppendSenderSignature(std::string_view body, std::string_view signature);

}  // namespace orv::agent::channelshare
