// The Feishu tools of the built-in runtime: the catalogue's browsing tools and the OpenAPI
// call, offered in sessions bound to a Feishu chat, and the catalogue's own API tools, run by
// name through the registry's fallback.
//
// A call runs as the app (the tenant token of the session's Feishu channel, which must be the
// session owner's) or as the user who authorised it (the token cached for this session, then
// for the user's open id). A document created as the app is shared with the conversation.
// Neither the app secret nor a token reaches a result or a log line.
#include <ctime>
#include <string>
#include <utility>

#include "modules/agent/feishuapi/browse.h"
#include "modules/agent/feishuapi/catalog.h"
#include "modules/agent/feishuapi/client.h"
#include "modules/agent/feishuapi/grant.h"
#include "modules/agent/feishuapi/prepare.h"
#include "modules/agent/feishuapi/user_token.h"
#include "modules/agent/feishuapi/values.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/channel_credentials.h"
#include "modules/agent/runtime/zede/tools/builtin.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::zede::tools {

namespace {

using ::orv::contract::ModuleContext;
namespace fa = ::orv::agent::feishuapi;

constexpr std::string_view kNoChannel = "当前会话没有可用的飞书渠道";
constexpr std::string_view kNotAuthorised =
    "当前飞书用户未授权。请先调用 lark_send_auth_card 完成授权，或使用 identity=app 调用支持应用身份的接口";

ToolExecutionResult FeishuFailure(const std::string& tool, std::string text) {
  return {.tool_name = tool, .success = false, .content = std::move(text)};
}

Json FeishuSessionConfig(const model::Session& session) {
  auto parsed = json::Parse(session.config_json);
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

// The receive id: "receive_id" whenever it holds a text (even ""), else "feishu_open_id".
std::string ReceiveID(const Json& config) {
  if (json::HasString(config, "receive_id")) return json::GetString(config, "receive_id");
  return json::GetString(config, "feishu_open_id");
}

std::string ReceiveIDType(const Json& config) {
  std::string type = json::GetString(config, "receive_id_type");
  return type.empty() ? "open_id" : type;
}

// What is known of the session's Feishu channel.
struct FeishuApp {
  std::string app_id;
  std::string app_secret;
};

// The channel "channel_id" names: a Feishu channel of the session's owner.
Result<FeishuApp> SessionChannel(const ModuleContext& ctx, const Json& config, const model::Session& session) {
  auto id = config.find("channel_id");
  const int64_t channel_id = id != config.end() && id->is_number() ? fa::IntValue(*id) : 0;
  if (channel_id <= 0) return Fail(std::string(kNoChannel));
  auto found = db::Query(*ctx.db, model::ChannelModel()).Where("id = ?", {db::V(channel_id)}).Take();
  if (!found || !*found || (*found)->channel_type != "feishu" || (*found)->user_id != session.user_id)
    return Fail(std::string(kNoChannel));
  auto opened = model::OpenChannelConfig(ctx.Service<secret::KeyCache>(), (*found)->config_json);
  if (!opened) return Fail(std::string(kNoChannel));
  return FeishuApp{json::GetString(*opened, "app_id"), json::GetString(*opened, "app_secret")};
}

// The secret and the token never leave in a text the model, the user or the log reads.
std::string Redacted(std::string text, const FeishuApp& app, const std::string& token) {
  for (const std::string* secret : {&app.app_secret, &token}) {
    if (secret->size() < 4) continue;
    size_t at;
    while ((at = text.find(*secret)) != std::string::npos) text.replace(at, secret->size(), secret::kMask);
  }
  return text;
}

ToolExecutionResult CallOpenAPI(const ModuleContext& ctx, const ContextPtr& run, const std::string& tool,
                                const Json& args, const model::Session& session) {
  if (!IsFeishuSession(session)) return FeishuFailure(tool, "当前不是飞书渠道会话，不能调用飞书 OpenAPI");
  const Json config = FeishuSessionConfig(session);
  auto app = SessionChannel(ctx, config, session);
  if (!app) return FeishuFailure(tool, app.error().message);

  std::string api_name = ArgString(args, "api_name");
  if (api_name.empty() && tool != "lark_call_openapi") api_name = tool;
  fa::ToolDefinition definition;
  if (!api_name.empty()) {
    auto found = fa::FindTool(api_name);
    if (!found || found->method.empty() || found->path.empty())
      return FeishuFailure(tool, "未找到可调用的飞书 OpenAPI 工具: " + api_name);
    definition = std::move(*found);
  } else {
    definition.method = ArgString(args, "method");
    definition.path = ArgString(args, "path");
  }

  auto identity = fa::ResolveIdentity(args, definition.token_types);
  if (!identity) return FeishuFailure(tool, identity.error().message);
  const fa::Client client = fa::Client::ForContext(ctx);
  std::string token;
  if (*identity == "user") {
    token = fa::UserAccessToken(ctx.Service<secret::KeyCache>(), app->app_id, session.session_id,
                                json::GetString(config, "feishu_open_id"), static_cast<int64_t>(std::time(nullptr)));
    if (token.empty()) return FeishuFailure(tool, std::string(kNotAuthorised));
  } else {
    auto tenant = client.TenantAccessToken(run, app->app_id, app->app_secret);
    if (!tenant) return FeishuFailure(tool, Redacted(tenant.error().message, *app, ""));
    token = std::move(*tenant);
  }

  const fa::CallParams params = fa::PrepareCallParams(args, definition);
  auto answer = client.Call(run, definition.method, definition.path, params.path, params.query, params.body, token);
  if (!answer) return FeishuFailure(tool, Redacted(answer.error().message, *app, token));

  if (*identity == "app") {
    auto grant = fa::ShareCreatedDocxWithConversation(run, client, token, definition.method, definition.path, *answer,
                                                      ReceiveIDType(config), ReceiveID(config));
    if (grant.attempted) {
      if (grant.error) {
        const std::string warning = Redacted(grant.error->message, *app, token);
        grant.answer["warning"] = warning;
        log::Printf("[Feishu] 自动授权新建文档失败 session_id={} document_id={} err={}", session.session_id,
                    fa::StringValue(grant.answer, "document_id"), warning);
      }
      (*answer)["orvane_permission"] = std::move(grant.answer);
    }
  }
  auto result = JsonToolResult(tool, *answer);
  result.content = Redacted(std::move(result.content), *app, token);
  return result;
}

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
  for (const auto& definition : fa::RuntimeTools()) {
    const std::string name = definition.name;
    if (name == "lark_list_modules") {
      tools.push_back(OfferedInFeishu(definition, [name](const ContextPtr&, const Json& args, const model::Session&) {
        return JsonToolResult(name, fa::ListModules(ArgString(args, "search")));
      }));
    } else if (name == "lark_list_module_apis") {
      tools.push_back(OfferedInFeishu(definition, [name](const ContextPtr&, const Json& args, const model::Session&) {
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
  return tools;
}

}  // namespace

void RegisterFeishuTools(const ModuleContext& ctx) {
  auto& registry = ctx.Service<ToolRegistry>();
  for (auto& tool : FeishuDefinitions(ctx)) (void)registry.Add(std::move(tool));
  // A catalogue API tool (one with a method and a path) runs by its own name in any session.
  registry.SetFallback([&ctx](const ContextPtr& run, const std::string& name, const Json& args,
                              const model::Session& session) -> std::optional<ToolExecutionResult> {
    auto found = fa::FindTool(name);
    if (!found || found->method.empty() || found->path.empty()) return std::nullopt;
    return CallOpenAPI(ctx, run, name, args, session);
  });
}

}  // namespace orv::agent::zede::tools
