#pragma once
// The Feishu bot's REST client: tenant tokens, messages (text, Markdown cards, posts, images,
// files, card entities), the streaming card's calls, uploads, resource downloads and the bot,
// user, chat, member and history look-ups. Every request goes to the one open-platform base
// ("feishu_open_base_url") through the toolkit's request and JSON steps and its token cache;
// each operation checks the answer's "code" itself and keeps its own error text.
//
// A Service holds no state: what is cached (bot, chat and member records) lives in
// LookupCache, a service of the module context shared by every Service of a server.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/feishu/card.h"
#include "modules/agent/feishuapi/client.h"
#include "platform/core/context.h"
#include "platform/core/placed_file.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::feishuapi {
struct Upload;
}  // namespace orv::agent::feishuapi

namespace orv::agent::feishu {

// The bot, chat and member-name records of the apps in use. Bot and chat records are kept for
// the life of the server; a member list is replaced by a refresh that finds at least one name.
// The lock is held only around map access.
class LookupCache {
 public:
  std::optional<Json> Bot(const std::string& key) const;
  void PutBot(const std::string& key, Json record);
  std::optional<Json> Chat(const std::string& key) const;
  void PutChat(const std::string& key, Json record);
  std::optional<Json> Members(const std::string& key) const;
  void PutMembers(const std::string& key, Json names);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Json, std::less<>> bots_;
  std::map<std::string, Json, std::less<>> chats_;
  std::map<std::string, Json, std::less<>> members_;
};

struct SendTextRequest {
  std::string app_id;
  std::string app_secret;
  std::string receive_id;
  std::string receive_id_type;
  std::string text;
};

// Cut of a Markdown answer into cards, in characters.
inline constexpr size_t kMarkdownChunkRunes = 3500;
// Most bytes of a downloaded resource.
inline constexpr size_t kMaxResourceBytes = 100u * 1024 * 1024;

class Service : public WorkCardService {
 public:
  Service(std::string base_url, feishuapi::TenantTokenCache& tokens, LookupCache& lookups,
          std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Over the server's base address, token cache and look-up cache.
  static std::shared_ptr<Service> ForContext(const ::orv::contract::ModuleContext& ctx);

  Result<std::string> TenantAccessToken(const ContextPtr& ctx, const std::string& app_id,
                                        const std::string& app_secret) const;

  Result<Json> SendText(const ContextPtr& ctx, const SendTextRequest& request) const;
  Result<Json> SendMarkdown(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                            const std::string& receive_id, const std::string& receive_id_type,
                            const std::string& markdown) const;
  Result<Json> SendPost(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                        const std::string& receive_id, const std::string& receive_id_type, const std::string& title,
                        Json lines) const;
  // Markdown-like text as cards (AutoReplyText), other text as one plain message; blank sends nothing.
  Result<> SendSmartText(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                         const std::string& receive_id, const std::string& receive_id_type,
                         const std::string& text) const;
  // Markdown cards of at most 3500 characters each, in order; stops at the first failure.
  Result<> AutoReplyText(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                         const std::string& receive_id, const std::string& receive_id_type,
                         const std::string& text) const;
  Result<Json> SendImage(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                         const std::string& receive_id, const std::string& receive_id_type,
                         const std::string& image_key) const;
  Result<Json> SendFile(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                        const std::string& receive_id, const std::string& receive_id_type,
                        const std::string& file_key) const;
  Result<std::string> UploadImage(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                  const confined::PlacedFile& file) const;
  Result<std::string> UploadFile(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                 const confined::PlacedFile& file, const std::string& file_type) const;
  // Streams the resource into a new file `name` in the folder held open; a failed answer leaves
  // nothing there. {"path", "size", "content_type"}.
  Result<Json> DownloadMessageResource(const ContextPtr& ctx, const std::string& app_id,
                                       const std::string& app_secret, const std::string& message_id,
                                       const std::string& file_key, const std::string& resource_type,
                                       const confined::Folder& folder, const std::string& name) const;

  Result<> CloseStreamingCard(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                              const std::string& card_id, int64_t sequence) override;
  Result<std::string> CreateStreamingCard(const ContextPtr& ctx, const std::string& app_id,
                                          const std::string& app_secret, const std::string& content,
                                          const Json& stop_value) override;
  Result<> DeleteMessage(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                         const std::string& message_id) override;
  Result<std::string> SendCard(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                               const std::string& receive_id, const std::string& receive_id_type,
                               const std::string& card_id) override;
  Result<> SetStreamingCardMode(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                const std::string& card_id, bool on, int64_t sequence) override;
  Result<> UpdateStreamingCardContent(const ContextPtr& ctx, const std::string& app_id,
                                      const std::string& app_secret, const std::string& card_id,
                                      const std::string& content, int64_t sequence) override;

  // Look-ups never fail: a failure gives an empty object (ListChatMessages: {"code": -1, "msg"}).
  Json BotInfo(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret) const;
  Json UserInfo(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                const std::string& open_id) const;
  Json ChatInfo(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                const std::string& chat_id) const;
  Json ChatMemberNames(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                       const std::string& chat_id) const;
  std::string ResolveChatMemberName(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                                    const std::string& chat_id, const std::string& open_id) const;
  Json ListChatMessages(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                        const std::string& chat_id, int page_size) const;

 private:
  Result<Json> SendMessage(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                           const std::string& receive_id, const std::string& receive_id_type,
                           const std::string& msg_type, const Json& content) const;
  // A request with the tenant token, its answer decoded (transport and status failures only).
  Result<Json> Call(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                    std::string_view method, std::string_view path, const Json& path_params, const Json& query,
                    const Json& body) const;
  Result<Json> DoJSON(const httpclient::Request& request) const;
  Result<std::string> Upload(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                             const feishuapi::Upload& upload) const;
  Json MemberNames(const ContextPtr& ctx, const std::string& app_id, const std::string& app_secret,
                   const std::string& chat_id, bool refresh) const;

  feishuapi::Client client_;
  LookupCache* lookups_;
};

}  // namespace orv::agent::feishu
