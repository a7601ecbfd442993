#pragma once
// What becomes of one Feishu event of one channel (HandleEvent): dropped, answered at once
// (control commands), stored without a turn (resources, group messages that do not address
// the bot) or stored and queued for its session's batch worker, whose batch becomes one agent
// turn with the live work card (ProcessBatch). Also the stop button of that card and the
// session, sender-name, group-history and read-cursor steps these share.
//
// A Handler holds no state: the long connection makes one per event.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/feishu/manager.h"
#include "modules/agent/feishu/service.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/role.h"
#include "modules/agent/model/session.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::feishu {

inline constexpr std::string_view kHistoryLead = "以下是该飞书群聊最近的历史消息";
inline constexpr int64_t kHistoryVersion = 3;

// A card action's value: the object itself, or the object its text decodes to; else {}.
Json ActionValue(const Json& value);
// A name in folder that is not taken yet: the name itself, else "<stem>_<n><ext>" for n from 1.
// A link of that name counts as taken.
std::string DedupeName(const confined::Folder& folder, const std::string& name);
// The text blocks of a stored content array, joined by "\n".
std::string FeishuMessageText(std::string_view content_json);
// "飞书群聊"/"飞书私聊" unless the chat's or sender's name is known.
std::string FeishuSessionName(std::string_view sender_name, std::string_view chat_name, bool is_group);

struct ModelSelection {
  std::string model_name;
  std::string source;
  int64_t config_id = 0;
};

class Handler {
 public:
  Handler(const ::orv::contract::ModuleContext& ctx, Manager& manager, std::shared_ptr<Service> service);

  // Errors only when the session cannot be found or made, or a command's reply fails.
  Result<> HandleEvent(const ContextPtr& ctx, int64_t channel_id, const EventPayload& payload);
  void ProcessBatch(const std::string& session_id, std::vector<QueuedMessage> batch);
  // The stop button: (success, toast text).
  std::pair<bool, std::string> StopAgentFromCardAction(int64_t channel_id, const Json& value);
  Result<> HandleControlCommand(const ContextPtr& ctx, const std::string& command, const std::string& session_id,
                                const model::Channel& channel, const std::string& receive_id,
                                const std::string& receive_id_type, const std::string& open_id);

  // Sessions.
  struct Conversation {
    std::string open_id;
    std::string receive_id;
    std::string receive_id_type;
    std::string chat_id;
    std::string chat_type;
    std::string chat_name;
  };
  Result<std::pair<model::Session, bool>> FindOrCreateSession(const model::Role& role, const model::Channel& channel,
                                                              const Conversation& conversation);
  ModelSelection ResolveModelSelection(const Json& channel_config, const Json* session_config);
  model::Session EnsureModelDefaults(model::Session session, const model::Channel& channel);
  void EnsureSessionName(model::Session& session, const std::string& sender_name, const std::string& chat_name,
                         bool is_group, const model::Role& role);
  std::string SenderName(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                         model::Session& session, const std::string& open_id, const std::string& chat_id);
  // Stores a one-block text message; the record comes back with row id 0 when the insert failed.
  model::Message CreateMessage(const std::string& session_id, const std::string& role, const std::string& text);

  // Group context.
  void InitializeGroupHistory(const ContextPtr& ctx, model::Session& session, const std::string& app_id,
                              const std::string& app_secret, const std::string& chat_id,
                              const std::string& message_id);
  void UpsertGroupHistoryMessage(const std::string& session_id, const std::string& text);
  std::string BuildGroupUnreadContext(const std::string& role_id, int64_t read_until_id,
                                      const std::string& trigger_sender, const model::Session& session);
  Result<> UpdateGroupReadCursor(const std::string& session_id, const std::string& role_id, int64_t row_id);
  std::string SaveResourcePlaceholder(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                      const model::Session& session, const std::string& message_id,
                                      const Json& resource, const std::string& sender_name,
                                      const std::string& chat_name, bool is_group);

 private:
  const ::orv::contract::ModuleContext& ctx_;
  Manager& manager_;
  std::shared_ptr<Service> service_;
};

}  // namespace orv::agent::feishu
