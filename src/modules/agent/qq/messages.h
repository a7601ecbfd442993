#pragma once
// What a connected QQ bot does with chat events and how it answers: private and group
// messages become the orchestrator's inbound messages, a private chat's answer streams live
// into one stream message (qqSink), a group's answer is one message, and images and files go
// up as media. The three "qq" outbound senders are here too.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/contract/context.h"
#include "modules/agent/channelcore/orchestrator.h"
#include "modules/agent/qq/manager.h"
#include "platform/core/placed_file.h"

namespace orv::agent::qq {

inline constexpr uint64_t kMaxFileBytes = 20ull << 20;  // the platform's limit on one file

// The message text: the bot's mention tags and every other mention tag removed, trimmed, then
// one line per attachment with a link ("收到附件 name：url").
std::string MessageText(const Json& d, const std::string& app_id);

// The platform's file type of a media send: by kind ("image" 1, "video" 2, "voice"/"audio" 3,
// "file" 4), else by the path's extension and its content type; 4 for anything else.
int FileType(const std::string& kind, const std::string& path);

// Uploads the file and sends it as a media message to a user ("c2c") or a group.
Result<Json> SendMedia(const ContextPtr& ctx, Client& client, const std::string& scope, const std::string& target,
                       const std::string& message_id, const confined::PlacedFile& file, const std::string& kind,
                       const std::string& caption);

// The reply path of one received message.
class QQSink : public channelcore::ReplySink, public std::enable_shared_from_this<QQSink> {
 public:
  QQSink(Manager& manager, std::shared_ptr<Client> client, std::string scope, std::string target,
         std::string message_id);

  void OnEvent(const contract::Event& event) override;
  Result<> SendText(const ContextPtr& ctx, const std::string& text) override;

 private:
  Result<> Flush(bool final);

  Manager& manager_;
  std::shared_ptr<Client> client_;
  std::string scope_;
  std::string target_;
  std::string message_id_;
  int seq_;

  std::mutex mu_;
  std::string text_;
  std::optional<std::chrono::steady_clock::time_point> last_flush_;
  int next_index_ = 0;
  std::string stream_id_;
  bool flushing_ = false;

  std::mutex flush_mu_;  // one flush at a time
};

// The chat-event handling the manager calls (an orchestrator of the server's context), and the
// "qq" senders of the outbound registry.
EventHandler MakeEventHandler(const ::orv::contract::ModuleContext& ctx, Manager& manager);
void RegisterSenders(const ::orv::contract::ModuleContext& ctx, Manager& manager);

}  // namespace orv::agent::qq
