// The Feishu tools of the built-in runtime, offered in sessions bound to a Feishu chat: the
// message tools (text, Markdown card, rich text, image, file into the session's chat), the
// catalogue's browsing tools and the OpenAPI call, the document helpers and the authorisation
// card; and the catalogue's own API tools, run by name through the registry's fallback.
//
// A call runs as the app (the tenant token of the session's Feishu channel, which must be the
// session owner's) or as the user who authorised it (the token cached for this session, then
// for the user's open id). A document created as the app is shared with the conversation.
// Neither the app secret nor a token reaches a result or a log line.
#include <ctime>
#include <string>
#include <utility>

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
#include "modules/agent/runtime/zede/tools/builtin.h"
#include "modules/agent/workspace/confined_files.h"
#include "modules/agent/workspace/pathrule.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::zede::tools {

namespace {

using ::orv::contract::ModuleContext;
namespace fa = ::orv::agent::feishuapi;

// One text serves each way SessionChannel can fail: no usable id, no such row, another kind of
// channel, another owner, or a config that does not open. The caller therefore cannot tell from it
// whether a channel with that id exists.
constexpr std::string_view kNoChannel = "当前会话没有可用的飞书渠道";
// AccessToken answers with this when the call is to run as the user and no token is cached. It is
// written for the model, which can act on either of the two ways out it names.
constexpr std::string_view kNotAuthorised =
    "当前飞书用户未授权。请先调用 lark_send_auth_card 完成授权，或使用 identity=app 调用支持应用身份的接口";

// The text goes out as given, so a caller that passes on an error from the Feishu client has to
// redact it first.
ToolExecutionResult FeishuFailure(const std::string& tool, std::string text) {
  return {.tool_name = tool, .success = false, .content = std::move(text)};
}

// A config that does not parse, or is not an object, becomes an empty object. Lookups then see
// missing keys, and the call ends at SessionChannel for want of a channel id.
Json FeishuSessionConfig(const model::Session& session) {
  auto parsed = json::Parse(session.config_json);
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

// The receive id: "receive_id" whenever it holds a text (even ""), else "feishu_open_id".
std::string ReceiveID(const Json& config) {
  if (json::HasString(config, "receive_id")) return json::GetString(config, "receive_id");
  return json::GetString(config, "feishu_open_id");
}

// The default agrees with ReceiveID, whose own fallback is the user's open id.
std::string ReceiveIDType(const Json& config) {
  std::string type = json::GetString(config, "receive_id_type");
  return type.empty() ? "open_id" : type;
}

// What is known of the session's Feishu channel.
struct FeishuApp {
  // May be empty: SessionChannel fills in the id and the secret without a check, and AuthPrompt
  // tests both before it starts an authorisation.
  std::string app_id;
  std::string app_secret;
  // Kept whole because AuthPrompt also reads the base URLs of the authorisation from it.
  Json config;  // the channel's config, opened
};

// The channel "channel_id" names: a Feishu channel of the session's owner.
Result<FeishuApp> SessionChannel(const ModuleContext& ctx, const Json& config, const model::Session& session) {
  auto id = config.find("channel_id");
  // Only a JSON number counts. A missing id, or one written as the text "12", becomes 0 and is
  // refused below without a query.
  const int64_t channel_id = id != config.end() && id->is_number() ? fa::IntValue(*id) : 0;
  if (channel_id <= 0) return Fail(std::string(kNoChannel));
  auto found = db::Query(*ctx.db, model::ChannelModel()).Where("id = ?", {db::V(channel_id)}).Take();
  // The order matters: the query must have worked, then a row must exist, before its fields are
  // read. The owner test keeps a session config that names another user's channel from running
  // with that channel's app and secret.
  if (!found || !*found || (*found)->channel_type != "feishu" || (*found)->user_id != session.user_id)
    return Fail(std::string(kNoChannel));
  // The stored config has to be opened with the key cache before the app id and secret can be read
  // from it.
  auto opened = model::OpenChannelConfig(ctx.Service<secret::KeyCache>(), (*found)->config_json);
  if (!opened) return Fail(std::string(kNoChannel));
  return FeishuApp{json::GetString(*opened, "app_id"), json::GetString(*opened, "app_secret"), *opened};
}

// The secret and the token never leave in a text the model, the user or the log reads.
std::string Redacted(std::string text, const FeishuApp& app, const std::string& token) {
  // Callers that hold no token yet pass "" for it, and then only the app secret is masked.
  for (const std::string* secret : {&app.app_secret, &token}) {
    // An empty secret would be found at position 0 of any text and the loop below would never end.
    // One to three characters could match ordinary words, so these are left alone too.
    if (secret->size() < 4) continue;
    // The search starts from the front after each replacement, so it needs a mask that does not
    // itself contain the secret.
    size_t at;
    while ((at = text.find(*secret)) != std::string::npos) text.replace(at, secret->size(), secret::kMask);
  }
  return text;
}

// The identity travels with the token because CallOpenAPI shares a new document only when the call
// ran as the app.
struct Access {
  std::string token;
  std::string identity;  // "app" or "user"
};

// The token a call runs with: the user's cached one, or the app's tenant token (cached by the
// toolkit). Failure texts are redacted.
Result<Access> AccessToken(const ModuleContext& ctx, const ContextPtr& run, const fa::Client& client,
                           const FeishuApp& app, const Json& config, const model::Session& session, const Json& args,
                           const std::vector<std::string>& token_types) {
  // The token types are those of the catalogue entry; the list is empty for a raw method and path,
  // or when DocxHelper finds no entry.
  auto identity = fa::ResolveIdentity(args, token_types);
  if (!identity) return Fail(identity.error());
  if (*identity == "user") {
    // The current time is passed in so that the cache can judge expiry against the moment of the
    // call.
    std::string token = fa::UserAccessToken(ctx.Service<secret::KeyCache>(), app.app_id, session.session_id,
                                            json::GetString(config, "feishu_open_id"),
                                            static_cast<int64_t>(std::time(nullptr)));
    // There is no fall back to the app's token here: a call meant to act as the user must not
    // quietly run with the app's rights.
    if (token.empty()) return Fail(std::string(kNotAuthorised), ErrorCode::kUnauthorized);
    return Access{std::move(token), "user"};
  }
  auto tenant = client.TenantAccessToken(run, app.app_id, app.app_secret);
  // No token exists at this point, so only the secret can appear in the message. The error code is
  // kept for the caller.
  if (!tenant) return Fail(Redacted(tenant.error().message, app, ""), tenant.error().code);
  return Access{std::move(*tenant), "app"};
}

ToolExecutionResult CallOpenAPI(const ModuleContext& ctx, const ContextPtr& run, const std::string& tool,
                                const Json& args, const model::Session& session) {
  // The registry's fallback leads here by tool name alone, without looking at the kind of session,
  // so the test has to be made here.
  if (!IsFeishuSession(session)) return FeishuFailure(tool, "当前不是飞书渠道会话，不能调用飞书 OpenAPI");
  const Json config = FeishuSessionConfig(session);
  auto app = SessionChannel(ctx, config, session);
  if (!app) return FeishuFailure(tool, app.error().message);

  std::string api_name = ArgString(args, "api_name");
  // A catalogue tool run by its own name stands for itself unless the arguments name another. For
  // lark_call_openapi an empty api_name stays empty, which selects the raw method and path below.
  if (api_name.empty() && tool != "lark_call_openapi") api_name = tool;
  fa::ToolDefinition definition;
  if (!api_name.empty()) {
    auto found = fa::FindTool(api_name);
    // Catalogue entries without a method or path are not HTTP endpoints and cannot be called this
    // way. They are refused before a token is fetched.
    if (!found || found->method.empty() || found->path.empty())
      return FeishuFailure(tool, "未找到可调用的飞书 OpenAPI 工具: " + api_name);
    definition = std::move(*found);
  } else {
    // A raw call leaves the rest of the definition empty, so the identity and the parameters are
    // worked out from the arguments without a catalogue entry's help.
    definition.method = ArgString(args, "method");
    definition.path = ArgString(args, "path");
  }

  const fa::Client client = fa::Client::ForContext(ctx);
  // Comes after the definition is settled, since its token types take part in choosing the
  // identity.
  auto access = AccessToken(ctx, run, client, *app, config, session, args, definition.token_types);
  if (!access) return FeishuFailure(tool, access.error().message);
  // These are references into access, which must therefore live until the last redaction below.
  const auto& [token, identity] = *access;

  const fa::CallParams params = fa::PrepareCallParams(args, definition);
  auto answer = client.Call(run, definition.method, definition.path, params.path, params.query, params.body, token);
  if (!answer) return FeishuFailure(tool, Redacted(answer.error().message, *app, token));

  // A document created with the tenant token belongs to the app, and the people in the chat might
  // not be able to open it. One created with the user's token is already theirs.
  if (identity == "app") {
    auto grant = fa::ShareCreatedDocxWithConversation(run, client, token, definition.method, definition.path, *answer,
                                                      ReceiveIDType(config), ReceiveID(config));
    // When no sharing was attempted, the answer stays just as the API gave it.
    if (grant.attempted) {
      if (grant.error) {
        // A failed share becomes a warning, not a failed call: the document already exists, and a
        // failure could lead the model to create it a second time. The text is redacted once, for
        // both the result and the log.
        const std::string warning = Redacted(grant.error->message, *app, token);
        grant.answer["warning"] = warning;
        log::Printf("[Feishu] 自动授权新建文档失败 session_id={} document_id={} err={}", session.session_id,
                    fa::StringValue(grant.answer, "document_id"), warning);
      }
      (*answer)["orvane_permission"] = std::move(grant.answer);
    }
  }
  auto result = JsonToolResult(tool, *answer);
  // Redaction runs over the finished text, so a secret echoed in any field of the answer, the
  // added permission part included, is masked.
  result.content = Redacted(std::move(result.content), *app, token);
  return result;
}

// --- what the bot sends into the session's chat ---

constexpr std::string_view kEmptyContent = "发送内容为空";

// Where the session's messages go, and as which app.
struct Chat {
  FeishuApp app;
  std::string receive_id;
  std::string receive_id_type;
};

// Only the channel is verified. An empty receive id passes through, and AuthPrompt tests for it
// itself.
Result<Chat> SessionChat(const ModuleContext& ctx, const model::Session& session) {
  const Json config = FeishuSessionConfig(session);
  auto app = SessionChannel(ctx, config, session);
  if (!app) return Fail(app.error());
  return Chat{std::move(*app), ReceiveID(config), ReceiveIDType(config)};
}

// One message with a fresh tenant token (messages never reuse the toolkit's cached one).
Result<> SendToChat(const ModuleContext& ctx, const ContextPtr& run, const Chat& chat, std::string_view msg_type,
                    const Json& content) {
  // Both failure texts are redacted in this function, so the senders can hand its errors on
  // unchanged.
  const fa::Client client = fa::Client::ForContext(ctx);
  auto token = fa::FetchTenantToken(run, client, chat.app.app_id, chat.app.app_secret);
  if (!token) return Fail(Redacted(token.error().message, chat.app, ""));
  auto sent = fa::SendMessage(run, client, *token, chat.receive_id, chat.receive_id_type, msg_type, content);
  if (!sent) return Fail(Redacted(sent.error().message, chat.app, *token));
  return Ok();
}

ToolExecutionResult SendText(const ModuleContext& ctx, const ContextPtr& run, const std::string& tool,
                             const std::string& text, bool markdown, const model::Session& session) {
  // Only the test uses the trimmed text; what is sent keeps its spaces and line ends. Blank
  // content stops here, before the database or the network is touched.
  if (str::TrimView(text).empty()) return FeishuFailure(tool, std::string(kEmptyContent));
  auto chat = SessionChat(ctx, session);
  if (!chat) return FeishuFailure(tool, chat.error().message);
  // Markdown travels as an interactive card, anything else as a plain text message.
  auto sent = markdown ? SendToChat(ctx, run, *chat, "interactive", fa::MarkdownCard(text))
                       : SendToChat(ctx, run, *chat, "text", Json{{"text", text}});
  if (!sent) return FeishuFailure(tool, sent.error().message);
  return {.tool_name = tool, .success = true, .content = "已发送飞书消息"};
}

// Every line its own paragraph; CR LF, a lone CR and LF all end a line, and empty lines stay.
Json PostParagraphs(std::string text) {
  Json paragraphs = Json::array();
  std::string line;
  // The index runs one past the last character, so the end of the text closes the last line as a
  // line end would. "a\r\n\r\nb" gives "a", "" and "b"; "a\n" gives "a" and ""; an empty text
  // gives one empty paragraph.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\r' && text[i] != '\n') {
      line.push_back(text[i]);
      continue;
    }
    // Steps onto the LF so that the loop's own increment passes it. Otherwise the pair would end
    // two lines and add an empty paragraph.
    if (i < text.size() && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    // The exchange hands over the line and leaves it empty for the next one.
    paragraphs.push_back(Json::array({{{"tag", "text"}, {"text", std::exchange(line, {})}}}));
  }
  return paragraphs;
}

ToolExecutionResult SendPost(const ModuleContext& ctx, const ContextPtr& run, const std::string& tool,
                             const std::string& title, const std::string& content, const model::Session& session) {
  if (str::TrimView(content).empty()) return FeishuFailure(tool, std::string(kEmptyContent));
  auto chat = SessionChat(ctx, session);
  if (!chat) return FeishuFailure(tool, chat.error().message);
  // A blank title is replaced by the default; any other is shown untrimmed.
  const std::string shown = str::TrimView(title).empty() ? "AI 回复" : title;
  Json post = {{"zh_cn", {{"title", shown}, {"content", PostParagraphs(content)}}}};
  if (auto sent = SendToChat(ctx, run, *chat, "post", post); !sent) return FeishuFailure(tool, sent.error().message);
  return {.tool_name = tool, .success = true, .content = "已发送飞书富文本消息"};
}

// A workspace file by the tools' path rule, placed beneath the folder it was found in once its
// links are followed; it is read from there, so no link put on the way since is followed.
Result<confined::PlacedFile> SessionFile(const ModuleContext& ctx, const model::Session& session,
                                         std::string_view path) {
  // With the existing-root mode the lookup creates nothing, which fits a file that is only read.
  auto resolved = ResolveWorkspacePath(ctx, session, path, confined::kExistingRoot);
  if (!resolved) return Fail(resolved.error());
  return workspace::PlacedAt(*resolved);
}

ToolExecutionResult SendFile(const ModuleContext& ctx, const ContextPtr& run, const std::string& tool,
                             const std::string& path, const std::string& kind, const model::Session& session) {
  // The path is settled first, so a wrong or forbidden one fails before the channel is opened or a
  // token fetched.
  auto file = SessionFile(ctx, session, path);
  if (!file) return FeishuFailure(tool, file.error().message);
  auto chat = SessionChat(ctx, session);
  if (!chat) return FeishuFailure(tool, chat.error().message);
  // Any other kind, an empty one included, takes the file route and is passed to FileUpload as the
  // file type.
  const bool image = kind == "image";
  const fa::Client client = fa::Client::ForContext(ctx);
  // This token serves the upload only; SendToChat fetches another for the message that follows.
  auto token = fa::FetchTenantToken(run, client, chat->app.app_id, chat->app.app_secret);
  if (!token) return FeishuFailure(tool, Redacted(token.error().message, chat->app, ""));
  auto answer = fa::UploadMultipart(run, client, *token, image ? fa::ImageUpload(*file) : fa::FileUpload(*file, kind));
  if (!answer) return FeishuFailure(tool, Redacted(answer.error().message, chat->app, *token));
  // Feishu reports a refusal as a non-zero code inside an otherwise normal answer, so an upload
  // that came back is not yet one that worked. The whole answer is quoted for the model, hence the
  // redaction.
  if (fa::IntValue(*answer, "code") != 0)
    return FeishuFailure(tool, Redacted("飞书上传素材失败: " + json::PlainText(*answer), chat->app, *token));
  // The message does not carry the file itself, only the key the upload returned, and the key's
  // name differs between images and files.
  const std::string key = fa::DataString(*answer, image ? "image_key" : "file_key");
  auto sent = image ? SendToChat(ctx, run, *chat, "image", Json{{"image_key", key}})
                    : SendToChat(ctx, run, *chat, "file", Json{{"file_key", key}});
  if (!sent) return FeishuFailure(tool, sent.error().message);
  return {.tool_name = tool, .success = true, .content = image ? "已上传并发送飞书图片" : "已上传并发送飞书文件"};
}

// --- documents and the authorisation card ---

ToolExecutionResult DocxHelper(const ModuleContext& ctx, const ContextPtr& run, const std::string& tool,
                               const Json& args, const model::Session& session) {
  const Json config = FeishuSessionConfig(session);
  auto app = SessionChannel(ctx, config, session);
  if (!app) return FeishuFailure(tool, app.error().message);
  auto definition = fa::FindTool(tool);
  const fa::Client client = fa::Client::ForContext(ctx);
  // Without a catalogue entry the type list is empty and the arguments alone steer the choice of
  // identity.
  auto access = AccessToken(ctx, run, client, *app, config, session, args,
                            definition ? definition->token_types : std::vector<std::string>{});
  if (!access) return FeishuFailure(tool, access.error().message);
  // The tool's name is what tells the helper which document operation to run.
  auto answer = fa::ExecuteDocxHelper(run, client, access->token, tool, args);
  if (!answer) return FeishuFailure(tool, Redacted(answer.error().message, *app, access->token));
  auto result = JsonToolResult(tool, *answer);
  result.content = Redacted(std::move(result.content), *app, access->token);
  return result;
}

// The first text that is not blank, trimmed.
std::string FirstFilled(std::initializer_list<std::string> texts) {
  // Gives "" when every text is blank; {"", "  ", " a "} gives "a".
  for (const auto& text : texts)
    if (!str::TrimView(text).empty()) return str::Trim(text);
  return {};
}

ToolExecutionResult AuthPrompt(const ModuleContext& ctx, const ContextPtr& run, const std::string& tool,
                               const Json& args, const model::Session& session) {
  auto chat = SessionChat(ctx, session);
  if (!chat) return FeishuFailure(tool, chat.error().message);
  // Checked before the authorisation starts, so none is begun for a card that could not be
  // delivered.
  if (chat->app.app_id.empty() || chat->app.app_secret.empty() || chat->receive_id.empty())
    return FeishuFailure(tool, "飞书渠道配置不完整，无法发送授权卡片");
  std::string title = ArgString(args, "title");
  if (title.empty()) title = fa::kAuthCardTitle;
  std::string message = ArgString(args, "message");
  if (message.empty()) message = fa::kAuthCardMessage;

  const Json& channel_config = chat->app.config;
  // The order is the precedence: the call's own argument wins over the channel's config. If all
  // four are blank, an empty base is passed on.
  const std::string base = FirstFilled({ArgString(args, "public_base_url"), json::GetString(channel_config, "public_base_url"),
                                        json::GetString(channel_config, "redirect_base_url"),
                                        json::GetString(channel_config, "oauth_base_url")});
  // Has to precede the card, which carries the two addresses it returns.
  auto authorization = fa::StartSessionAuthorization(ctx, chat->app.app_id, chat->app.app_secret, session.session_id,
                                                     session.user_id, ArgString(args, "scopes"), base);
  if (!authorization) return FeishuFailure(tool, authorization.error().message);
  Json card = fa::AuthCard(title, message, authorization->redirect_uri, authorization->authorize_url);
  if (auto sent = SendToChat(ctx, run, *chat, "interactive", card); !sent)
    return FeishuFailure(tool, sent.error().message);
  // Success means the card was sent, not that the user has agreed. Until a token is cached, calls
  // as the user still end in kNotAuthorised.
  return {.tool_name = tool, .success = true, .content = std::string(fa::kAuthCardSent)};
}

// The session test decides where a tool is offered, so none of these tools is put before the model
// in a session of another kind.
ToolDefinition OfferedInFeishu(const fa::ToolDefinition& definition,
                       std::function<ToolExecutionResult(const ContextPtr&, const Json&, const model::Session&)> run) {
  return {.name = definition.name,
          .description = definition.description,
          .parameters = definition.input_schema,
          .offered = IsFeishuSession,
          .execute = std::move(run)};
}

std::vector<ToolDefinition> FeishuDefinitions(const ModuleContext& ctx) {
  std::vector<ToolDefinition> tools;
  for (const auto& definition : fa::FeishuRuntimeTools()) {
    // A copy, because the stored functions outlive this loop and its definitions.
    const std::string name = definition.name;
    // Fits a handler that takes the context, the tool's name, the arguments and the session to the
    // registry's shorter signature. This lambda runs at once and may capture by reference; the one
    // it stores keeps its own copies of the name and handler. The context is held by reference and
    // must outlive the registry's tools.
    auto add = [&](auto run) {
      tools.push_back(OfferedInFeishu(definition, [&ctx, name, run](const ContextPtr& c, const Json& args,
                                                                   const model::Session& s) {
        return run(ctx, c, name, args, s);
      }));
    };
    if (name == "send_feishu_text" || name == "send_feishu_markdown") {
      const bool markdown = name == "send_feishu_markdown";
      add([markdown](const ModuleContext& mc, const ContextPtr& c, const std::string& n, const Json& args,
                     const model::Session& s) {
        return SendText(mc, c, n, ArgString(args, markdown ? "markdown" : "text"), markdown, s);
      });
    } else if (name == "send_feishu_post") {
      add([](const ModuleContext& mc, const ContextPtr& c, const std::string& n, const Json& args, const model::Session& s) {
        return SendPost(mc, c, n, ArgString(args, "title"), ArgString(args, "content"), s);
      });
    } else if (name == "send_feishu_image" || name == "send_feishu_file") {
      const bool image = name == "send_feishu_image";
      add([image](const ModuleContext& mc, const ContextPtr& c, const std::string& n, const Json& args,
                  const model::Session& s) {
        // The image tool fixes the kind itself, while the file tool leaves it to the caller's
        // argument.
        return SendFile(mc, c, n, ArgString(args, "path"), image ? "image" : ArgString(args, "file_type"), s);
      });
    } else if (definition.module == "docx") {
      // Chosen by module, not by name: one handler serves the whole group and tells its tools
      // apart by the name it receives.
      add(DocxHelper);
    } else if (name == "lark_send_auth_card") {
      add(AuthPrompt);
    } else if (name == "lark_list_modules") {
      // The four browsing tools answer from the catalogue alone. They need no channel, token or
      // network call, so they bypass add and ignore the session.
      tools.push_back(OfferedInFeishu(definition, [name](const ContextPtr&, const Json& args, const model::Session&) {
        return JsonToolResult(name, fa::ListModules(ArgString(args, "search")));
      }));
    } else if (name == "lark_list_module_apis") {
      tools.push_back(OfferedInFeishu(definition, [name](const ContextPtr&, const Json& args, const model::Session&) {
        // Without arguments this gives the first page, with 20 entries to a page.
        return JsonToolResult(name, fa::ListModuleAPIs(ArgString(args, "module"), ArgInt(args, "page", 1),
                                                       ArgInt(args, "page_size", 20), ArgString(args, "search")));
      }));
    } else if (name == "lark_search_apis") {
      tools.push_back(OfferedInFeishu(definition, [name](const ContextPtr&, const Json& args, const model::Session&) {
        return JsonToolResult(name, fa::SearchAPIs(ArgString(args, "keyword"), ArgString(args, "module"),
                                                   ArgInt(args, "limit", 20)));
      }));
    } else if (name == "lark_get_api_documentation") {
      tools.push_back(OfferedInFeishu(definition, [name](const ContextPtr&, const Json& args, const model::Session&) {
        const std::string wanted = ArgString(args, "name");
        auto doc = fa::Documentation(wanted);
        if (!doc) return FeishuFailure(name, "未找到飞书 OpenAPI 工具: " + wanted);
        return JsonToolResult(name, *doc);
      }));
    } else if (name == "lark_call_openapi") {
      tools.push_back(OfferedInFeishu(definition, [&ctx, name](const ContextPtr& run, const Json& args, const model::Session& s) {
        return CallOpenAPI(ctx, run, name, args, s);
      }));
    }
  }
  // A runtime tool that matches no branch above is left out without notice, so a new one needs its
  // branch here.
  return tools;
}

}  // namespace

void RegisterFeishuTools(const ModuleContext& ctx) {
  auto& registry = ctx.Service<ToolRegistry>();
  // The outcome is dropped on purpose: a tool the registry refuses does not keep the rest from
  // being added.
  for (auto& tool : FeishuDefinitions(ctx)) (void)registry.Add(std::move(tool));
  // A catalogue API tool (one with a method and a path) runs by its own name in any session.
  registry.SetFallback([&ctx](const ContextPtr& run, const std::string& name, const Json& args,
                              const model::Session& session) -> std::optional<ToolExecutionResult> {
    auto found = fa::FindTool(name);
    // An empty optional says that the name is not one of ours, as opposed to a failed result,
    // which would be a tool's answer.
    if (!found || found->method.empty() || found->path.empty()) return std::nullopt;
    // CallOpenAPI still refuses a session that is not bound to Feishu, so outside one the name is
    // recognised but the call fails with a clear text.
    return CallOpenAPI(ctx, run, name, args, session);
  });
}

}  // namespace orv::agent::zede::tools
