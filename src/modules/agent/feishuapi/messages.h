#pragma once
// What the bot sends into a chat on an agent's behalf: messages of any kind to a receive id,
// images and files uploaded as multipart forms, and the cards the tools send. Shared by the
// built-in runtime's Feishu tools and those of the platform endpoint.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/agent/feishuapi/client.h"
#include "platform/core/placed_file.h"

namespace orv::agent::feishuapi {

// The platform's upload limits, checked before a file is read.
inline constexpr int64_t kMaxImageUploadBytes = 10LL << 20;
inline constexpr int64_t kMaxFileUploadBytes = 30LL << 20;

// A tenant token fetched afresh: the cache is neither read nor written. A non-zero "code"
// fails with "获取飞书 tenant_access_token 失败: %v"; an answer without a token gives "".
Result<std::string> FetchTenantToken(const ContextPtr& ctx, const Client& client, std::string_view app_id,
                                     std::string_view app_secret);

// POST "/open-apis/im/v1/messages" with the content as JSON text ("open_id" for an empty
// receive id type). A non-zero "code" fails with "飞书发送消息失败: %v".
Result<Json> SendMessage(const ContextPtr& ctx, const Client& client, std::string_view token,
                         std::string_view receive_id, std::string_view receive_id_type, std::string_view msg_type,
                         const Json& content);

struct Upload {
  std::string api_path;  // "/open-apis/im/v1/images" or "/open-apis/im/v1/files"
  std::vector<std::pair<std::string, std::string>> fields;
  std::string file_field;
  confined::PlacedFile file;  // as the caller's path rule found it
  int64_t max_bytes = 0;
  // The start of the error of an answer outside 2xx, before ": status=%d body=%s".
  std::string status_error = "飞书接口请求失败";
};
// The fields, then the file part under its base name; the 2xx answer decoded (its "code" is
// the caller's to judge). A file over max_bytes is refused unread.
Result<Json> UploadMultipart(const ContextPtr& ctx, const Client& client, std::string_view token,
                             const Upload& upload);

// The upload of an image ("image_type" "message") or of a file of the given type ("file_type",
// "file_name"), each under its platform limit.
Upload ImageUpload(confined::PlacedFile file);
Upload FileUpload(confined::PlacedFile file, std::string file_type);

// The "data" member's text at key ("" when missing).
std::string DataString(const Json& answer, std::string_view key);

// The card of a Markdown text: schema 2.0, one left-aligned markdown element.
Json MarkdownCard(std::string_view markdown);

// The default title and text of the authorisation prompt.
inline constexpr std::string_view kAuthCardTitle = "需要飞书授权";
inline constexpr std::string_view kAuthCardMessage =
    "当前操作需要使用你的飞书用户身份。请点击下面的授权链接完成授权，授权后我会继续处理需要用户权限的飞书资源。";
inline constexpr std::string_view kAuthCardSent =
    "已发送飞书授权卡片。授权 token 会按当前 agent 会话缓存，用户完成授权后请重试需要 user_access_token 的飞书 OpenAPI。";

// The interactive authorisation card: the message, the redirect address to configure, and a
// button to the authorisation link.
Json AuthCard(std::string_view title, std::string_view message, std::string_view redirect_uri,
              std::string_view authorize_url);

}  // namespace orv::agent::feishuapi
