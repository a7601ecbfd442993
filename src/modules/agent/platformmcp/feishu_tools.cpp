/*
 * Carries out the Feishu tools an agent session may call: chat messages and file uploads,
 * catalogue browsing, OpenAPI calls, document helpers and the authorisation card. CallFeishuTool
 * is the entrance; it turns away sessions whose config does not name Feishu as their source, then
 * picks a handler by tool name. Handlers other than browsing first build a FeishuContext from the
 * session and its channel row, then obtain a token, call the client and pass what comes back
 * through redaction. Messages and uploads go out under the app's tenant token, while OpenAPI calls
 * and document helpers may run under a cached user token instead. No state is kept here between
 * calls, so the channel is read afresh each time.
 */
#include "modules/agent/platformmcp/feishu_tools.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>

#include "common/secret/secret.h"
#include "modules/agent/feishuapi/authorize.h"
#include "modules/agent/feishuapi/browse.h"
#include "modules/agent/feishuapi/catalog.h"
#include "modules/agent/feishuapi/client.h"
#include "modules/agent/feishuapi/docx.h"
#include "modules/agent/feishuapi/grant.h"
#include "modules/agent/feishuapi/messages.h"
#include "modules/agent/feishuapi/prepare.h"
#include "modules/agent/feishuapi/user_token.h"
#include "modules/agent/feishuapi/values.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/channel_credentials.h"
#include "modules/agent/workspace/confined_files.h"
#include "modules/agent/workspace/pathrule.h"
#include "modules/agent/workspace/private_places.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::platformmcp {

namespace {

using ::orv::contract::ModuleContext;
namespace fa = ::orv::agent::feishuapi;

constexpr std::string_view kNoChannel = "当前会话没有可用的飞书渠道";
constexpr std::string_view kIncomplete = "飞书渠道配置不完整";
constexpr std::string_view kOutside = "文件路径必须位于当前会话工作区内";
constexpr std::string_view kNotAuthorised =
    "当前飞书用户未授权。请先调用 lark_send_auth_card 完成授权，或使用 identity=app 调用支持应用身份的接口";

Result<std::string> Refuse(std::string_view text, ErrorCode code = ErrorCode::kInvalid) {
  return Fail(std::string(text), code);
}

// Text that does not parse, or parses to something other than an object, becomes an empty object,
// so callers can look up keys without checking and simply find none.
Json SessionConfig(const model::Session& session) {
  auto parsed = json::Parse(session.config_json);
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

// A text argument trimmed; "" for anything but text.
std::string Arg(const Json& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? str::Trim(it->get<std::string>()) : std::string();
}

// A number, or a text holding a decimal integer; 0 for anything else.
int64_t IntFromAny(const Json& value) {
  if (value.is_number()) return fa::IntValue(value);
  if (!value.is_string()) return 0;
  const std::string text = str::Trim(value.get<std::string>());
  int64_t n = 0;
  // The whole text must be consumed: " 42 " is trimmed and gives 42, while "42px" stops early and
  // gives 0. A number too large for int64_t sets ec and gives 0 as well, as does a leading "+",
  // which from_chars does not accept.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}
// Negative values become 0, which Context treats the same as a missing channel id.
int64_t UintFromAny(const Json& value) { return std::max<int64_t>(0, IntFromAny(value)); }

// The default stands in for a missing key, a blank text or a value that is neither number nor
// text. A text that is present but not an integer does not get it: page "abc" yields 0, not 1.
int64_t ArgInt(const Json& args, std::string_view key, int64_t def) {
  auto it = args.find(key);
  if (it == args.end() || !(it->is_number() || it->is_string())) return def;
  if (it->is_string() && str::TrimView(it->get<std::string>()).empty()) return def;
  return IntFromAny(*it);
}

std::string Indented(const Json& value) { return json::DumpIndent(value); }

// What a Feishu tool call needs of the session and its channel.
struct FeishuContext {
  // The opened channel config, which includes the app secret. Text derived from it has to go
  // through Redacted before it is returned.
  Json channel_config;
  Json session_config;
  std::string app_id;
  std::string app_secret;
  // Where messages are sent, and also whom a newly created document is shared with.
  std::string receive_id;
  std::string receive_id_type;
};

// The first of the keys that holds a text not blank, trimmed.
std::string FirstFilledText(const Json& object, std::initializer_list<const char*> keys) {
  // The order of the keys is their precedence: a blank or missing value is passed over and the
  // next key is tried.
  for (const char* key : keys) {
    const std::string text = str::Trim(json::GetString(object, key));
    if (!text.empty()) return text;
  }
  return {};
}

// The session's Feishu channel (its owner's) and chat binding, complete.
Result<FeishuContext> Context(const ModuleContext& ctx, const model::Session& session) {
  FeishuContext out;
  out.session_config = SessionConfig(session);
  auto id = out.session_config.find("channel_id");
  // The id may be stored as a number or as text, so 7 and "7" name the same channel.
  const int64_t channel_id = id == out.session_config.end() ? 0 : UintFromAny(*id);
  if (channel_id <= 0) return Fail(std::string(kNoChannel), ErrorCode::kNotFound);
  auto found = db::Query(*ctx.db, model::ChannelModel()).Where("id = ?", {db::V(channel_id)}).Take();
  // The row is looked up by id alone, so ownership and type have to be checked here; without the
  // user_id test a session could use another user's channel by naming its id. All these cases
  // share one message, so the answer does not reveal that a foreign channel exists.
  if (!found || !*found || (*found)->channel_type != "feishu" || (*found)->user_id != session.user_id)
    return Fail(std::string(kNoChannel), ErrorCode::kNotFound);
  auto opened = model::OpenChannelConfig(ctx.Service<secret::KeyCache>(), (*found)->config_json);
  if (!opened) return Fail(std::string(kNoChannel), ErrorCode::kNotFound);
  out.channel_config = std::move(*opened);
  out.app_id = json::GetString(out.channel_config, "app_id");
  out.app_secret = json::GetString(out.channel_config, "app_secret");
  // An explicit receive_id wins over feishu_open_id. The default type below, "open_id", matches
  // the second of these.
  out.receive_id = FirstFilledText(out.session_config, {"receive_id", "feishu_open_id"});
  out.receive_id_type = FirstFilledText(out.session_config, {"receive_id_type"});
  if (out.receive_id_type.empty()) out.receive_id_type = "open_id";
  // The receiver is required even for calls that send no message, because every handler built on
  // this context shares the one check.
  if (out.app_id.empty() || out.app_secret.empty() || out.receive_id.empty())
    return Fail(std::string(kIncomplete), ErrorCode::kInvalid);
  return out;
}

// The secret and the tokens never leave in a text.
std::string Redacted(std::string text, const FeishuContext& fc, std::string_view token = "") {
  for (std::string_view secret : {std::string_view(fc.app_secret), token}) {
    // An empty value must be skipped: find("") matches at 0 every time and the loop below would
    // never end. This is also what lets the token argument default to "". Values of one to three
    // characters are left alone too, since they would match pieces of ordinary text.
    if (secret.size() < 4) continue;
    size_t at;
    while ((at = text.find(secret)) != std::string::npos) text.replace(at, secret.size(), secret::kMask);
  }
  return text;
}

// Covers both outcomes: the text on success, the message on failure. The rest of the error, such
// as its code, is kept.
Result<std::string> Redact(Result<std::string> outcome, const FeishuContext& fc, std::string_view token = "") {
  if (outcome) return Redacted(std::move(*outcome), fc, token);
  Error error = outcome.error();
  error.message = Redacted(std::move(error.message), fc, token);
  return Fail(std::move(error));
}

// A token together with the identity it was obtained for, "user" or "app". CallOpenAPI reads the
// identity to decide whether a created document should be shared with the chat.
struct Access {
  std::string token;
  std::string identity;
};

// The endpoint's rule for a cached user token: the session's own entry decides when it holds a
// token, valid or not; only without one is the user's open-id entry read (never a file
// without a key). An entry counts only with a positive "expires_in" and more than 300 s left.
std::string UserAccessToken(const ModuleContext& ctx, const FeishuContext& fc, const model::Session& session) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Entries are read whatever their age; their lifetime is judged here.
  constexpr int64_t kAnyAge = std::numeric_limits<int64_t>::min();
  // Tests only that a non-empty token text is present, not that it is still valid. That is why an
  // expired session entry still blocks the fallback to the open-id entry.
  auto holds_token = [](const std::optional<Json>& entry) {
    return entry && entry->contains("access_token") && (*entry)["access_token"].is_string() &&
           !(*entry)["access_token"].get<std::string>().empty();
  };
  secret::KeyCache& keys = ctx.Service<secret::KeyCache>();
  std::optional<Json> entry = fa::ReadCachedUserToken(keys, fc.app_id, "session_" + session.session_id, kAnyAge);
  if (!holds_token(entry))
    entry = fa::ReadCachedUserToken(keys, fc.app_id, str::Trim(json::GetString(fc.session_config, "feishu_open_id")), kAnyAge);
  if (!holds_token(entry)) return {};
  // A missing field reads as null and so as 0; an entry without "expires_in" is therefore refused
  // just below.
  const int64_t expires_in = IntFromAny(entry->value("expires_in", Json()));
  const int64_t cached_at = IntFromAny(entry->value("cached_at", Json()));
  // With cached_at 1000, expires_in 7200 and a margin of 300, the token is used up to 7899 and
  // refused from 7900 on. The margin keeps a token from running out while a call is under way.
  if (expires_in <= 0 || now >= cached_at + expires_in - fa::kUserTokenMarginSeconds) return {};
  return (*entry)["access_token"].get<std::string>();
}

Result<Access> AccessToken(const ModuleContext& ctx, const ContextPtr& run, const fa::Client& client,
                           const FeishuContext& fc, const model::Session& session, const Json& args,
                           const std::vector<std::string>& token_types) {
  auto identity = fa::ResolveIdentity(args, token_types);
  if (!identity) return Fail(identity.error());
  // A missing or expired user token is an error, not a reason to fall back to the tenant token:
  // the call would then run under another identity than the one resolved.
  if (*identity == "user") {
    std::string token = UserAccessToken(ctx, fc, session);
    if (token.empty()) return Fail(std::string(kNotAuthorised), ErrorCode::kUnauthorized);
    return Access{std::move(token), "user"};
  }
  auto tenant = client.TenantAccessToken(run, fc.app_id, fc.app_secret);
  if (!tenant) return Fail(tenant.error());
  return Access{std::move(*tenant), "app"};
}

// --- sends ---

Result<std::string> SendMessage(const ModuleContext& ctx, const ContextPtr& run, const FeishuContext& fc,
                                std::string_view msg_type, const Json& content) {
  // Messages go out as the app, whatever identity the arguments ask for. The token is obtained
  // here for each send, so callers need not pass one.
  const fa::Client client = fa::Client::ForContext(ctx);
  auto token = client.TenantAccessToken(run, fc.app_id, fc.app_secret);
  if (!token) return Fail(token.error());
  auto sent = fa::SendMessage(run, client, *token, fc.receive_id, fc.receive_id_type, msg_type, content);
  if (!sent) return Redact(Fail(sent.error()), fc, *token);
  // Success carries no text of its own; each caller puts its own confirmation in place of the
  // empty string.
  return std::string();
}

// Lines of the trimmed text, CRs at their ends dropped; a blank line becomes " ".
Json PostParagraphs(std::string_view text) {
  Json paragraphs = Json::array();
  for (std::string line : str::Split(str::TrimView(text), "\n")) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (str::TrimView(line).empty()) line = " ";
    // Each line becomes a paragraph of its own, and a paragraph is a list of elements, hence the
    // array around the single text object. "a\r\n\nb" gives three paragraphs: "a", " " and "b".
    paragraphs.push_back(Json::array({{{"tag", "text"}, {"text", std::move(line)}}}));
  }
  return paragraphs;
}

// A file of the session's workspace, links followed: nothing outside it, not even the folders
// the user authorised elsewhere. It is read from the workspace as the check held it, no link put
// on the way since followed.
Result<confined::PlacedFile> WorkspaceFile(const ModuleContext& ctx, const model::Session& session,
                                           std::string_view given) {
  std::string_view path = given;
  // One leading "@" is dropped, as in "@report.pdf". The trim comes after it, so "@ report.pdf"
  // works too and a lone "@" is refused as empty.
  if (path.starts_with("@")) path.remove_prefix(1);
  const std::string trimmed = str::Trim(path);
  if (trimmed.empty()) return Fail(std::string("path 不能为空"), ErrorCode::kInvalid);
  const std::string root = workspace::AbsClean(workspace::WorkspaceRootForSession(ctx, session));
  const std::string abs = workspace::AbsClean(trimmed.starts_with("/") ? trimmed : root + "/" + trimmed);
  // The slash after the root matters: with root /w/s, the path /w/s2/a would pass a bare prefix
  // test. The root itself gets through here, but a directory is refused further down.
  if (abs != root && !abs.starts_with(root + "/")) return Fail(std::string(kOutside), ErrorCode::kForbidden);
  // The test above compares only text. Hold repeats the confinement on the file system, with the
  // user's private places passed along, and a failure is reported as outside the workspace
  // whatever its cause.
  auto held = workspace::Hold({abs, "", root}, workspace::PrivatePlaces(ctx, session.user_id, {root}),
                              confined::kExistingRoot);
  if (!held) return Fail(std::string(kOutside), ErrorCode::kForbidden);
  auto placed = workspace::PlacedAt(*held);
  if (!placed) return Fail(placed.error().message, ErrorCode::kNotFound);
  auto info = placed->Stat();
  if (!info) return Fail(info.error().message, ErrorCode::kNotFound);
  if (S_ISDIR(info->st_mode)) return Fail(std::string("path 指向的是目录，不是文件"), ErrorCode::kInvalid);
  return std::move(*placed);
}

Result<std::string> SendFile(const ModuleContext& ctx, const ContextPtr& run, const FeishuContext& fc,
                             const model::Session& session, const Json& args, bool image) {
  // The file is settled before a token is requested, so a bad path fails without any request to
  // Feishu.
  auto file = WorkspaceFile(ctx, session, Arg(args, "path"));
  if (!file) return Fail(file.error());
  const fa::Client client = fa::Client::ForContext(ctx);
  auto token = client.TenantAccessToken(run, fc.app_id, fc.app_secret);
  if (!token) return Fail(token.error());
  std::string file_type = Arg(args, "file_type");
  // Used only for files; an image upload takes no file_type.
  if (file_type.empty()) file_type = "stream";
  fa::Upload upload = image ? fa::ImageUpload(*file) : fa::FileUpload(*file, file_type);
  upload.status_error = "飞书上传请求失败";
  auto answer = fa::UploadMultipart(run, client, *token, upload);
  if (!answer) return Redact(Fail(answer.error()), fc, *token);
  // The upload can come back without a transport error and still carry a non-zero "code" in its
  // body. The whole answer goes into the message, so it is redacted like other errors.
  if (fa::IntValue(*answer, "code") != 0)
    return Redact(Fail(fmt::format("{}: {}", image ? "飞书上传图片失败" : "飞书上传文件失败", json::PlainText(*answer)),
                       ErrorCode::kIO),
                  fc, *token);
  // Sending takes two steps: the upload yields a key, and the message refers to the content by
  // that key. If the second step fails, the upload has already happened and its key is not
  // returned.
  const std::string key = fa::DataString(*answer, image ? "image_key" : "file_key");
  auto sent = image ? SendMessage(ctx, run, fc, "image", Json{{"image_key", key}})
                    : SendMessage(ctx, run, fc, "file", Json{{"file_key", key}});
  if (!sent) return sent;
  return std::string(image ? "已上传并发送飞书图片" : "已上传并发送飞书文件");
}

// Expects a name that IsMessageTool accepts. Whatever the branches do not match ends in SendFile,
// so a name added to IsMessageTool without a branch here would be handled as a file.
Result<std::string> MessageTool(const ModuleContext& ctx, const ContextPtr& run, const std::string& name,
                                const Json& args, const model::Session& session) {
  auto fc = Context(ctx, session);
  if (!fc) return Fail(fc.error());
  if (name == "send_feishu_text") {
    const std::string text = Arg(args, "text");
    if (text.empty()) return Refuse("text 不能为空");
    auto sent = SendMessage(ctx, run, *fc, "text", Json{{"text", text}});
    return sent ? Result<std::string>("已发送飞书文本消息") : sent;
  }
  if (name == "send_feishu_markdown") {
    std::string markdown = Arg(args, "markdown");
    // "content" is accepted as a second name for the argument, read only when "markdown" is blank.
    if (markdown.empty()) markdown = Arg(args, "content");
    if (markdown.empty()) return Refuse("markdown 不能为空");
    auto sent = SendMessage(ctx, run, *fc, "interactive", fa::MarkdownCard(markdown));
    return sent ? Result<std::string>("已发送飞书 Markdown 消息") : sent;
  }
  if (name == "send_feishu_post") {
    std::string title = Arg(args, "title");
    if (title.empty()) title = "AI 回复";
    const std::string content = Arg(args, "content");
    if (content.empty()) return Refuse("content 不能为空");
    auto sent = SendMessage(ctx, run, *fc, "post",
                            Json{{"zh_cn", {{"title", title}, {"content", PostParagraphs(content)}}}});
    return sent ? Result<std::string>("已发送飞书富文本消息") : sent;
  }
  return SendFile(ctx, run, *fc, session, args, name == "send_feishu_image");
}

// --- catalogue, OpenAPI, documents, authorisation ---

Result<std::string> Browse(const std::string& name, const Json& args) {
  // These tools answer from the catalogue alone, so they take neither session nor channel and work
  // even when the channel config is incomplete.
  if (name == "lark_list_modules") return Indented(fa::ListModules(Arg(args, "search")));
  if (name == "lark_list_module_apis")
    return Indented(fa::ListModuleAPIs(Arg(args, "module"), ArgInt(args, "page", 1), ArgInt(args, "page_size", 20),
                                       Arg(args, "search")));
  if (name == "lark_search_apis") {
    std::string keyword = Arg(args, "keyword");
    if (keyword.empty()) keyword = Arg(args, "query");
    return Indented(fa::SearchAPIs(keyword, Arg(args, "module"), ArgInt(args, "limit", 20)));
  }
  // Reached for any name not matched above. IsBrowsing must therefore list exactly the names
  // handled here, or another tool would be answered as a documentation lookup.
  std::string wanted = Arg(args, "name");
  if (wanted.empty()) wanted = Arg(args, "api_name");
  auto doc = fa::Documentation(wanted);
  if (!doc) return Refuse("未找到飞书 API 文档", ErrorCode::kNotFound);
  return Indented(*doc);
}

bool IsBrowsing(std::string_view name) {
  return name == "lark_list_modules" || name == "lark_list_module_apis" || name == "lark_search_apis" ||
         name == "lark_get_api_documentation";
}

Result<std::string> CallOpenAPI(const ModuleContext& ctx, const ContextPtr& run, const std::string& name,
                                const Json& args, const model::Session& session) {
  auto fc = Context(ctx, session);
  if (!fc) return Fail(fc.error());
  std::string api_name = Arg(args, "api_name");
  // A catalogue tool called by its own name serves as its own api_name, unless the arguments give
  // one, which wins. For lark_call_openapi the name stays empty, and the method and path are taken
  // from the arguments.
  if (api_name.empty() && name != "lark_call_openapi") api_name = name;
  fa::ToolDefinition definition;
  if (!api_name.empty()) {
    auto found = fa::FindTool(api_name);
    // An entry without method or path describes no HTTP endpoint, such as a document helper, and
    // cannot be called this way.
    if (!found || found->method.empty() || found->path.empty())
      return Refuse("未找到可调用的飞书 OpenAPI 工具: " + api_name, ErrorCode::kNotFound);
    definition = std::move(*found);
  } else {
    // No catalogue entry means token_types stays empty, so ResolveIdentity has only the arguments
    // to go by.
    definition.method = Arg(args, "method");
    definition.path = Arg(args, "path");
  }
  const fa::Client client = fa::Client::ForContext(ctx);
  auto access = AccessToken(ctx, run, client, *fc, session, args, definition.token_types);
  // No token is known yet at this point, so only the app secret can be masked.
  if (!access) return Redact(Fail(access.error()), *fc);
  const fa::CallParams params = fa::PrepareCallParams(args, definition);
  auto answer =
      client.Call(run, definition.method, definition.path, params.path, params.query, params.body, access->token);
  if (!answer) return Redact(Fail(answer.error()), *fc, access->token);
  // A document created with the app's token is shared with the chat's receiver. Under a user token
  // this step is skipped.
  if (access->identity == "app") {
    auto grant = fa::ShareCreatedDocxWithConversation(run, client, access->token, definition.method, definition.path,
                                                      *answer, fc->receive_id_type, fc->receive_id);
    // The document exists by now, so a failed share does not fail the call: the cause is added as
    // a warning under "orvane_permission" and logged. It is redacted first because it reaches both
    // the log and the answer.
    if (grant.attempted) {
      if (grant.error) {
        const std::string warning = Redacted(grant.error->message, *fc, access->token);
        grant.answer["warning"] = warning;
        log::Printf("[Feishu] 自动授权新建文档失败 session_id={} document_id={} err={}", session.session_id,
                    fa::StringValue(grant.answer, "document_id"), warning);
      }
      (*answer)["orvane_permission"] = std::move(grant.answer);
    }
  }
  // Redaction runs on the finished text, so a secret is masked wherever in the answer it occurs.
  return Redacted(Indented(*answer), *fc, access->token);
}

// Serves docx tools that have no HTTP method of their own; ExecuteDocxHelper carries them out by
// name. The definition is needed only for its token types, which decide the identity together with
// the arguments.
Result<std::string> DocxHelper(const ModuleContext& ctx, const ContextPtr& run, const std::string& name,
                               const Json& args, const model::Session& session) {
  auto fc = Context(ctx, session);
  if (!fc) return Fail(fc.error());
  auto definition = fa::FindTool(name);
  const fa::Client client = fa::Client::ForContext(ctx);
  auto access = AccessToken(ctx, run, client, *fc, session, args,
                            definition ? definition->token_types : std::vector<std::string>{});
  if (!access) return Redact(Fail(access.error()), *fc);
  auto answer = fa::ExecuteDocxHelper(run, client, access->token, name, args);
  if (!answer) return Redact(Fail(answer.error()), *fc, access->token);
  return Redacted(Indented(*answer), *fc, access->token);
}

Result<std::string> AuthCard(const ModuleContext& ctx, const ContextPtr& run, const Json& args,
                             const model::Session& session) {
  auto fc = Context(ctx, session);
  if (!fc) return Fail(fc.error());
  std::string title = Arg(args, "title");
  if (title.empty()) title = fa::kAuthCardTitle;
  std::string message = Arg(args, "message");
  if (message.empty()) message = fa::kAuthCardMessage;
  std::string base = Arg(args, "public_base_url");
  // The argument comes first, then the channel's own settings in the order given. If none is
  // filled, base stays empty and is passed on as such.
  if (base.empty()) base = FirstFilledText(fc->channel_config, {"public_base_url", "redirect_base_url", "oauth_base_url"});
  // The authorisation has to be started before the card is built, since the card's link and the
  // redirect address shown in it both come from the result.
  auto authorization = fa::StartSessionAuthorization(ctx, fc->app_id, fc->app_secret, session.session_id,
                                                     session.user_id, Arg(args, "scopes"), base);
  if (!authorization) return Fail(authorization.error());
  const std::string markdown = fmt::format("**{}**\n\n{}\n\n[点击完成飞书授权]({})\n\n重定向地址：`{}`", title, message,
                                           authorization->authorize_url, authorization->redirect_uri);
  auto sent = SendMessage(ctx, run, *fc, "interactive", fa::MarkdownCard(markdown));
  if (!sent) return sent;
  // The link travels only in the card sent to the chat; the tool's answer is a fixed confirmation
  // without it.
  return std::string(fa::kAuthCardSent);
}

bool IsMessageTool(std::string_view name) {
  return name == "send_feishu_text" || name == "send_feishu_markdown" || name == "send_feishu_post" ||
         name == "send_feishu_image" || name == "send_feishu_file";
}

}  // namespace

bool IsPlatformFeishuSession(const model::Session& session) {
  const Json config = SessionConfig(session);
  auto source = config.find("source");
  // Case is ignored, so "Feishu" counts as well. A missing or non-text source means the session is
  // not a Feishu one.
  return source != config.end() && source->is_string() && str::EqualFold(source->get<std::string>(), "feishu");
}

Json FeishuToolSchemas() {
  Json list = Json::array();
  // Lists the runtime tools only. Catalogue endpoints are not included, although
  // IsFeishuRuntimeToolName accepts them too.
  for (const auto& tool : fa::FeishuRuntimeTools())
    list.push_back({{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.input_schema}});
  return list;
}

bool IsFeishuRuntimeToolName(std::string_view name) {
  for (const auto& tool : fa::FeishuRuntimeTools())
    if (tool.name == name) return true;
  auto found = fa::FindTool(name);
  // An endpoint counts only with both method and path, the same condition CallOpenAPI sets before
  // it calls one.
  return found && !found->method.empty() && !found->path.empty();
}

Result<std::string> CallFeishuTool(const ModuleContext& ctx, const ContextPtr& run, const std::string& name,
                                   const Json& arguments, const model::Session& session) {
  // This gate comes before any dispatch, so even catalogue browsing is refused outside a Feishu
  // session.
  if (!IsPlatformFeishuSession(session)) return Refuse("当前不是飞书渠道会话，不能调用飞书工具", ErrorCode::kForbidden);
  // Arguments that are not an object are treated as none given, since the handlers look up keys
  // with find.
  const Json args = arguments.is_object() ? arguments : Json::object();
  if (IsBrowsing(name)) return Browse(name, args);
  if (IsMessageTool(name)) return MessageTool(ctx, run, name, args, session);
  if (name == "lark_send_auth_card") return AuthCard(ctx, run, args, session);
  auto definition = fa::FindTool(name);
  // A docx entry without a method is a helper made of code, not an endpoint; sent on to
  // CallOpenAPI it would be refused. Everything else goes there, including unknown names, which
  // fail as not found unless api_name points to a real entry.
  if (definition && definition->module == "docx" && definition->method.empty())
    return DocxHelper(ctx, run, name, args, session);
  return CallOpenAPI(ctx, run, name, args, session);
}

}  // namespace orv::agent::platformmcp
