/*
 * Gives a conversation edit rights on a docx document that an earlier call has just created, by
 * sending one more request with that call's token. The finished call's method, path and answer
 * decide whether to send it; if not, a default outcome comes back. Once the attempt starts, the
 * answer says shared false until a reply with code 0 turns it true. Both a failed request and a
 * refusal by the platform are reported inside the outcome, next to that answer.
 */
#include "modules/agent/feishuapi/grant.h"

#include <fmt/format.h>

#include "modules/agent/feishuapi/values.h"
#include "platform/core/strings.h"

namespace orv::agent::feishuapi {

namespace {

constexpr std::string_view kScopeHint = "请确认应用已开通 docs:permission.member:create 权限";

// The text at the end of a chain of nested objects, trimmed; "" when a step is missing.
std::string NestedString(const Json& object, std::initializer_list<std::string_view> keys) {
  const Json* at = &object;
  size_t left = keys.size();
  for (auto key : keys) {
    if (!at->is_object()) return "";
    auto it = at->find(key);
    if (it == at->end()) return "";
    at = &*it;
    if (--left > 0 && !at->is_object()) return "";
  }
  return str::Trim(StringValue(*at));
}

// Case of the method, surrounding blanks and trailing slashes don't matter, so "Post" with
// "/open-apis/docx/v1/documents/" matches. The path is compared whole and case-sensitively: a
// query string or a further segment makes it a different call.
bool IsDocumentCreate(std::string_view method, std::string_view path) {
  std::string m = str::ToLower(str::TrimView(method));
  std::string_view p = str::TrimView(path);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return m == "post" && p == "/open-apis/docx/v1/documents";
}

}  // namespace

GrantOutcome ShareCreatedDocxWithConversation(const ContextPtr& ctx, const Client& client, std::string_view token,
                                              std::string_view method, std::string_view path, const Json& answer,
                                              std::string_view receive_id_type, std::string_view member_id) {
  const std::string member = str::Trim(member_id);
  const std::string document_id = NestedString(answer, {"data", "document", "document_id"});
  if (!IsDocumentCreate(method, path) || IntValue(answer, "code") != 0 || document_id.empty() || member.empty())
    return {};

  // Any type other than chat_id, an empty one included, makes the member an openid.
  const std::string member_type = str::EqualFold(str::TrimView(receive_id_type), "chat_id") ? "openchat" : "openid";
  GrantOutcome outcome;
  outcome.attempted = true;
  outcome.answer = {{"shared", false},
                    {"document_id", document_id},
                    {"member_type", member_type},
                    {"member_id", member},
                    {"permission", "edit"}};
  auto granted = client.Call(ctx, "POST", "/open-apis/drive/v1/permissions/:token/members", Json{{"token", document_id}},
                             Json{{"type", "docx"}, {"need_notification", false}},
                             Json{{"member_type", member_type}, {"member_id", member}, {"perm", "edit"}}, token);
  if (!granted) {
    Error e = granted.error();
    // Initialisers run in the order written, so e still holds its message and code when they are
    // read; cause moves e away last.
    outcome.error = Error{.status = 0,
                          .message = fmt::format("飞书文档协作者授权请求失败，{}: {}", kScopeHint, e.message),
                          .code = e.code,
                          .cause = std::make_shared<const Error>(std::move(e))};
    return outcome;
  }
  if (IntValue(*granted, "code") == 0) {
    outcome.answer["shared"] = true;
    return outcome;
  }
  outcome.error = Error{.status = 0,
                        .message = fmt::format("飞书文档协作者授权失败，{}: code={} msg={}", kScopeHint,
                                               IntValue(*granted, "code"), StringValue(*granted, "msg")),
                        .code = ErrorCode::kIO,
                        .cause = nullptr};
  return outcome;
}

}  // namespace orv::agent::feishuapi
