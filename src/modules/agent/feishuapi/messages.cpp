/*
 * Builds the requests that send a message, fetch a tenant token or upload a file, and the JSON
 * cards used as message content. SendMessage and FetchTenantToken turn a non-zero code in a
 * decoded answer into an error, while UploadMultipart leaves that code to its caller. ImageUpload
 * and FileUpload only fill in an Upload; nothing is read or sent until that is passed to
 * UploadMultipart. DataString then picks a text value out of such an answer's data object.
 */
#include "modules/agent/feishuapi/messages.h"

#include <fmt/format.h>

#include "modules/agent/feishuapi/values.h"
#include "platform/core/strings.h"
#include "platform/httpclient/multipart.h"

namespace orv::agent::feishuapi {

namespace {

constexpr std::string_view kTenantTokenPath = "/open-apis/auth/v3/tenant_access_token/internal/";
constexpr std::string_view kMessagesPath = "/open-apis/im/v1/messages";

// The size is asked for first, so an oversized file is refused without loading it. The shift by 20
// turns bytes into MiB for the message: 31457280 prints as 30.
Result<std::string> ReadLimited(const confined::PlacedFile& file, int64_t max_bytes) {
  auto size = file.Size();
  if (!size) return Fail(fmt::format("读取文件失败: {}", size.error().message), ErrorCode::kIO);
  if (max_bytes > 0 && *size > max_bytes)
    return Fail(fmt::format("文件过大: {} 字节，飞书上传上限为 {} MiB", *size, max_bytes >> 20), ErrorCode::kInvalid);
  auto bytes = file.Read(static_cast<size_t>(max_bytes));
  if (!bytes) return Fail(fmt::format("读取文件失败: {}", bytes.error().message), bytes.error().code);
  return bytes;
}

}  // namespace

Result<std::string> FetchTenantToken(const ContextPtr& ctx, const Client& client, std::string_view app_id,
                                     std::string_view app_secret) {
  // The token argument is empty because this call is what obtains one; the app id and secret
  // travel in the body instead.
  auto answer = client.Call(ctx, "POST", kTenantTokenPath, nullptr, nullptr,
                            Json{{"app_id", app_id}, {"app_secret", app_secret}}, "");
  if (!answer) return Fail(answer.error());
  if (IntValue(*answer, "code") != 0)
    return Fail(fmt::format("获取飞书 tenant_access_token 失败: {}", json::PlainText(*answer)), ErrorCode::kIO);
  // A token that is not a string also comes back as "" in a successful result, so the caller has
  // to test for empty before using it.
  auto token = answer->find("tenant_access_token");
  return token != answer->end() && token->is_string() ? token->get<std::string>() : std::string();
}

Result<Json> SendMessage(const ContextPtr& ctx, const Client& client, std::string_view token,
                         std::string_view receive_id, std::string_view receive_id_type, std::string_view msg_type,
                         const Json& content) {
  const std::string type = receive_id_type.empty() ? "open_id" : std::string(receive_id_type);
  // The endpoint takes content as a string holding JSON, not as a nested object, hence the dump:
  // {"text":"hi"} is sent as "{\"text\":\"hi\"}".
  auto answer = client.Call(ctx, "POST", kMessagesPath, nullptr, {{"receive_id_type", type}},
                            {{"receive_id", receive_id}, {"msg_type", msg_type}, {"content", json::Dump(content)}},
                            token);
  if (!answer) return Fail(answer.error());
  if (IntValue(*answer, "code") != 0)
    return Fail(fmt::format("飞书发送消息失败: {}", json::PlainText(*answer)), ErrorCode::kIO);
  return answer;
}

Result<Json> UploadMultipart(const ContextPtr& ctx, const Client& client, std::string_view token,
                             const Upload& upload) {
  auto bytes = ReadLimited(upload.file, upload.max_bytes);
  if (!bytes) return Fail(bytes.error());
  httpclient::MultipartBody form;
  for (const auto& [name, value] : upload.fields) form.AddField(name, value);
  form.AddFile(upload.file_field, upload.file.Name(), *bytes);
  // Built without a body, since the form supplies it below. Body and Content-Type must come from
  // the same form: the header names the boundary that separates the parts, and the server could
  // not split the body with another one.
  auto request = client.NewRequest(ctx, "POST", upload.api_path, nullptr, nullptr, nullptr, token);
  if (!request) return Fail(request.error());
  request->body = form.Finish();
  request->headers.emplace_back("Content-Type", form.ContentType());
  auto answer = client.DoJSON(*request);
  if (!answer && upload.status_error != "飞书接口请求失败") {
    // The client's status text names the request in general; an upload says so.
    std::string text = answer.error().message;
    // Only the leading words change, so ": status=400 body=..." stays readable behind the upload's
    // own text. An error that starts differently keeps its message as it is.
    if (text.starts_with("飞书接口请求失败")) text.replace(0, std::string_view("飞书接口请求失败").size(), upload.status_error);
    // Copying the whole error keeps its code and other members; only the message is replaced.
    Error error = answer.error();
    error.message = std::move(text);
    return Fail(std::move(error));
  }
  return answer;
}

Upload ImageUpload(confined::PlacedFile file) {
  return {.api_path = "/open-apis/im/v1/images",
          .fields = {{"image_type", "message"}},
          .file_field = "image",
          .file = std::move(file),
          .max_bytes = kMaxImageUploadBytes};
}

Upload FileUpload(confined::PlacedFile file, std::string file_type) {
  // Taken before file is moved into the result. The name goes out as the file_name field here, and
  // UploadMultipart uses it again for the file part.
  std::string name = file.Name();
  return {.api_path = "/open-apis/im/v1/files",
          .fields = {{"file_type", std::move(file_type)}, {"file_name", std::move(name)}},
          .file_field = "file",
          .file = std::move(file),
          .max_bytes = kMaxFileUploadBytes};
}

// A value that is present but not a string, such as a number, gives "" just like a missing one.
std::string DataString(const Json& answer, std::string_view key) {
  const Json* data = ObjectMember(answer, "data");
  if (data == nullptr) return {};
  auto it = data->find(key);
  return it != data->end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json MarkdownCard(std::string_view markdown) {
  // Json::array is spelled out so that elements stays a list although it holds a single entry.
  return {{"schema", "2.0"},
          {"body",
           {{"elements", Json::array({{{"tag", "markdown"},
                                       {"content", std::string(markdown)},
                                       {"text_align", "left"},
                                       {"text_size", "normal"}}})}}}};
}

Json AuthCard(std::string_view title, std::string_view message, std::string_view redirect_uri,
              std::string_view authorize_url) {
  const std::string setup = "**飞书应用重定向 URL 配置**\n请在飞书开放平台应用的 OAuth 重定向 URL 中配置：\n`" +
                            std::string(redirect_uri) + "`";
  auto div = [](std::string content) {
    return Json{{"tag", "div"}, {"text", {{"tag", "lark_md"}, {"content", std::move(content)}}}};
  };
  Json button = {{"tag", "button"},
                 {"type", "primary"},
                 {"text", {{"tag", "plain_text"}, {"content", "去授权"}}},
                 {"url", std::string(authorize_url)}};
  // The elements appear in list order: the message, a rule, the redirect setup, then the button.
  // They sit at the top level here, whereas MarkdownCard nests them under body, so elements can't
  // simply be moved from one layout to the other.
  return {{"config", {{"wide_screen_mode", true}}},
          {"header", {{"template", "blue"}, {"title", {{"tag", "plain_text"}, {"content", std::string(title)}}}}},
          {"elements", Json::array({div(std::string(message)), Json{{"tag", "hr"}}, div(setup),
                                    Json{{"tag", "action"}, {"actions", Json::array({button})}}})}};
}

}  // namespace orv::agent::feishuapi
