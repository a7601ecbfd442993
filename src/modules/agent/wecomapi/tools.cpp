// The six WeCom office tools: the channel whose bot they act as, the argument readers, the
// mapping onto the client, and the entry that takes an older command line's words.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "modules/agent/kit/tools.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/channel_credentials.h"
#include "modules/agent/wecomapi/wecomapi.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::wecomapi {

namespace {

using ::orv::contract::ModuleContext;

// Absent or null: ""; else the printed value, trimmed.
std::string StringValue(const Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  return it == args.end() || it->is_null() ? "" : str::Trim(json::PlainText(*it));
}

// A number's whole part; text: the integer at its start after blanks; else 0.
int64_t IntValue(const Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) return static_cast<int64_t>(it->get<double>());
  if (!it->is_string()) return 0;
  std::string_view text = it->get_ref<const std::string&>();
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  int64_t n = 0;
  // from_chars skips no blanks itself, hence the loop above. It stops at the first character that
  // does not fit: " 12ab" gives 12, while "+5", "abc" and a number too large for 64 bits give 0.
  auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), n);
  return ec == std::errc() ? n : 0;
}

// An id: as IntValue, a negative number giving 0.
int64_t UintValue(const Json& args, std::string_view key) { return std::max<int64_t>(IntValue(args, key), 0); }

// Gives an empty object for an absent or wrongly typed value, so wecom_call_api passes an object
// as params in every case.
Json MapValue(const Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  return it != args.end() && it->is_object() ? *it : Json::object();
}

// The channel row with its opened config, which is an empty object when the config could not be
// opened.
struct Chosen {
  model::Channel channel;
  Json config;
};

// Picks the channel in order: the id given, the channel of a WeCom session, then the user's only
// enabled one. A given id that matches nothing is an error and does not fall through to the
// others.
Result<Chosen> ResolveChannel(const ModuleContext& ctx, int64_t channel_id, const model::Session& session) {
  const Json session_config = session.Config();
  if (channel_id == 0 && str::Trim(json::GetString(session_config, "source")) == "wecom")
    channel_id = UintValue(session_config, "channel_id");
  std::vector<model::Channel> rows;
  if (channel_id != 0) {
    // The id can come from the tool arguments, so the query also demands the session's user, the
    // wecom type and an enabled row. Without the user condition an id could reach another user's
    // channel.
    auto row = db::Query(*ctx.db, model::ChannelModel())
                   .Where("id = ? AND user_id = ? AND channel_type = 'wecom' AND is_enabled = 1",
                          {db::V(channel_id), db::V(session.user_id)})
                   .Take();
    // A failed query and a query without a match are separate cases: the first returns the
    // database error, the second the message below.
    if (!row) return Fail(row.error());
    if (!*row) return Fail("指定的企业微信渠道不存在或不可用");
    rows.push_back(std::move(**row));
  } else {
    auto all = db::Query(*ctx.db, model::ChannelModel())
                   .Where("user_id = ? AND channel_type = 'wecom' AND is_enabled = 1", {db::V(session.user_id)})
                   .Order("id ASC")
                   .All();
    if (!all) return Fail(all.error());
    if (all->empty()) return Fail("当前用户没有已启用的企业微信渠道");
    // With several channels nothing is guessed. The message lists them as id and name, such as
    // "3:Sales、7:Support", so that the next call can pass channel_id.
    if (all->size() > 1) {
      std::vector<std::string> entries;
      for (const auto& c : *all) entries.push_back(std::to_string(c.id) + ":" + c.name);
      return Fail("存在多个企业微信渠道，请通过 channel_id 指定：" + str::Join(entries, "、"));
    }
    rows = std::move(*all);
  }
  // A config that cannot be opened does not fail here. It becomes an empty object, and ToolCall
  // then reports the missing Bot ID or Secret. The row is moved only after its config_json has
  // been read.
  auto opened = model::OpenChannelConfig(ctx.Service<secret::KeyCache>(), rows.front().config_json);
  return Chosen{std::move(rows.front()), opened ? std::move(*opened) : Json::object()};
}

// Turns the args array into words and refuses what the tool does not take. One leading program
// name is dropped, in either spelling and any case: ["wecom-cli", "doc", "list"] becomes doc,
// list.
Result<std::vector<std::string>> ParseArgs(const Json& args) {
  auto it = args.find("args");
  if (it == args.end() || !it->is_array()) return Fail("wecom_cli 的 args 必须是字符串数组");
  std::vector<std::string> words;
  for (const Json& w : *it) {
    if (!w.is_string()) return Fail("wecom_cli 的 args 元素必须都是字符串");
    words.push_back(w.get<std::string>());
  }
  if (!words.empty() && (str::EqualFold(words.front(), "wecom-cli") || str::EqualFold(words.front(), "wecom")))
    words.erase(words.begin());
  // Checked after the program name is removed, so an array holding only that name fails too.
  // ExecuteLegacy relies on there being a first word.
  if (words.empty()) return Fail("wecom_cli 的 args 不能为空");
  // Looks at the first word after the program name, so "wecom Auth" is refused as well as "auth".
  // The same word later in the list is allowed.
  const std::string first = str::ToLower(words.front());
  if (first == "auth" || first == "config") return Fail("不允许通过工具修改企业微信认证配置");
  for (const std::string& w : words) {
    // A prefix match, so the joined form "--config-dir=/x" is caught along with the separate one.
    const std::string lower = str::ToLower(w);
    if (lower.starts_with("--config-dir") || lower.starts_with("--home"))
      return Fail("不允许覆盖企业微信工具的运行环境或配置目录");
    // Only a word that is exactly an operator is refused; a "|" inside a longer word, such as the
    // JSON text after --json, passes.
    if (w == "&&" || w == "||" || w == "|" || w == ">" || w == "<" || w == ";")
      return Fail("wecom_cli 不支持 shell 管道、重定向或组合命令");
  }
  return words;
}

// Maps old command words onto the client: the first is the service and the other plain words are
// joined with dots into the API name. For example contact, department, list, --json, {"id":1}
// calls department.list of contact with id 1.
Result<Json> ExecuteLegacy(Client& client, const ContextPtr& run, const Json& args, const model::Session& session) {
  auto words = ParseArgs(args);
  if (!words) return Fail(words.error());
  const std::string& service = words->front();
  // The answer whenever no API is named or help is asked for: the first page of up to 100 APIs of
  // the service, unfiltered.
  auto list = [&] { return client.ListServiceAPIs(run, service, 1, 100, ""); };
  if (words->size() == 1 ||
      std::any_of(words->begin() + 1, words->end(), [](const std::string& w) { return w == "--help" || w == "-h"; }))
    return list();
  Json params = Json::object();
  std::vector<std::string> names;
  for (size_t i = 1; i < words->size(); ++i) {
    const std::string& w = (*words)[i];
    if (w == "--json") {
      if (i + 1 >= words->size()) return Fail("wecom_cli 的 --json 缺少 JSON 参数");
      // The increment consumes the JSON text, so the loop does not take it for part of the API
      // name.
      auto parsed = json::Parse((*words)[++i]);
      if (!parsed || !parsed->is_object())
        return Fail(Wrap("wecom_cli 的 --json 参数无效", parsed ? Error{0, "不是 JSON 对象"} : parsed.error()));
      // Repeated --json options are merged, with a later key replacing an earlier one.
      for (auto& [k, v] : parsed->items()) params[k] = v;
    } else if (w == "--schema" || w == "--doc") {
      // Returns at once with the names read so far; words after the option are ignored. With no
      // name before it, the service's list is returned instead.
      if (names.empty()) return list();
      return client.Documentation(run, service, str::Join(names, "."));
    } else if (w.starts_with("-")) {
      return Fail("wecom_cli 不支持选项 " + w + "，请改用 wecom_call_api 并把参数放在 params 中");
    } else {
      names.push_back(w);
    }
  }
  if (names.empty()) return list();
  return client.Call(run, {.service = service, .api = str::Join(names, "."), .params = params, .session = session});
}

// Maps a tool name and its arguments onto one client call. Absent numbers are passed on as 0; the
// page and limit defaults named in the tool descriptions are not applied here.
Result<Json> Execute(Client& client, const ContextPtr& run, const std::string& name, const Json& args,
                     const model::Session& session) {
  if (name == "wecom_list_services") return client.ListServices(run, StringValue(args, "search"));
  if (name == "wecom_list_service_apis")
    return client.ListServiceAPIs(run, StringValue(args, "service"), IntValue(args, "page"),
                                  IntValue(args, "page_size"), StringValue(args, "search"));
  if (name == "wecom_search_apis")
    return client.SearchAPIs(run, StringValue(args, "keyword"), StringValue(args, "service"), IntValue(args, "limit"));
  if (name == "wecom_get_api_documentation")
    return client.Documentation(run, StringValue(args, "service"), StringValue(args, "api"));
  if (name == "wecom_call_api")
    return client.Call(run, {.service = StringValue(args, "service"),
                             .api = StringValue(args, "api"),
                             .params = MapValue(args, "params"),
                             .session = session});
  // Reached only for wecom_cli, because ToolCall has already refused names it does not know.
  return ExecuteLegacy(client, run, args, session);
}

Json Prop(const char* type, const char* description) { return {{"type", type}, {"description", description}}; }

}  // namespace

// Each entry holds the name, the description, the properties and the required names. channel_id is
// offered by every tool and required by none, since ResolveChannel can often find the channel
// itself.
std::vector<ToolDefinition> ToolDefinitions() {
  const Json channel = Prop("integer", "可选。指定当前用户的企业微信渠道 ID；企业微信渠道会话会自动使用自身渠道。");
  Json args = Prop("array", "旧版 wecom-cli 参数数组。");
  args["items"] = {{"type", "string"}};
  return {
      {"wecom_list_services",
       "列出当前企业微信办公网关提供的服务模块，例如通讯录、文档、表格、日程、会议、待办和微盘。不确定能力属于哪个模块时先调用。",
       {{"channel_id", channel}, {"search", Prop("string", "可选，按服务名或说明过滤。")}},
       {}},
      {"wecom_list_service_apis", "列出指定企业微信服务模块中的可调用接口。返回接口名称、说明、HTTP 方法和路径。",
       {{"channel_id", channel},
        {"service", Prop("string", "服务名，例如 contact、doc、calendar、meeting、todo、disk。")},
        {"search", Prop("string", "可选，只在当前服务内过滤。")},
        {"page", Prop("integer", "页码，默认 1。")},
        {"page_size", Prop("integer", "每页数量，默认 20，最大 100。")}},
       {"service"}},
      {"wecom_search_apis", "按关键词搜索企业微信办公接口。不知道具体服务或接口名时先搜索，再查看接口文档。",
       {{"channel_id", channel},
        {"keyword", Prop("string", "中文能力描述、资源名或接口名关键词。")},
        {"service", Prop("string", "可选，限制在指定服务中搜索。")},
        {"limit", Prop("integer", "最多返回数量，默认 20，最大 100。")}},
       {"keyword"}},
      {"wecom_get_api_documentation",
       "查看企业微信办公接口的完整调用文档，包括请求参数 Schema、响应 Schema、文件上传下载指令和是否需要确认。调用接口前应先确认参数结构。",
       {{"channel_id", channel},
        {"service", Prop("string", "服务名。")},
        {"api", Prop("string", "接口名，例如 department.list；也可传搜索结果返回的完整名称。")}},
       {"service", "api"}},
      {"wecom_call_api",
       "调用企业微信原生办公接口。先用 wecom_search_apis 和 wecom_get_api_documentation 确认 api 与 params；本地文件字段直接传"
       "绝对路径或当前会话工作区路径，系统会按接口 Schema 自动上传；下载结果会保存到当前会话工作区。",
       {{"channel_id", channel},
        {"service", Prop("string", "服务名。")},
        {"api", Prop("string", "接口名，例如 department.list。")},
        {"params", Prop("object", "接口请求参数，字段结构以接口文档为准。")}},
       {"service", "api", "params"}},
      {"wecom_cli",
       "企业微信办公工具的旧版兼容入口。新调用优先使用 wecom_list_services、wecom_search_apis、wecom_get_api_documentation 和 "
       "wecom_call_api。args 兼容旧 wecom-cli 参数。",
       {{"channel_id", channel}, {"args", args}},
       {"args"}},
  };
}

// Checks the name, resolves the channel and its credentials, runs the tool and prints the result
// as indented JSON with sorted keys.
Result<std::string> ToolCall(const ModuleContext& ctx, const ContextPtr& run, const std::string& name,
                             const Json& arguments, const model::Session& session) {
  // Must stay in step with ToolDefinitions and Execute. A tool missing here is refused when
  // called, and one listed here without a branch in Execute would be handled as wecom_cli.
  static constexpr std::string_view kNames[] = {"wecom_list_services", "wecom_list_service_apis", "wecom_search_apis",
                                                "wecom_get_api_documentation", "wecom_call_api", "wecom_cli"};
  if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames))
    return Fail("未知的企业微信工具: " + name);
  // Arguments that are not an object count as empty, so the readers can look up keys without
  // checking the type again.
  const Json args = arguments.is_object() ? arguments : Json::object();
  auto chosen = ResolveChannel(ctx, UintValue(args, "channel_id"), session);
  if (!chosen) return Fail(chosen.error());
  const std::string bot_id = StringValue(chosen->config, "bot_id");
  const std::string secret = StringValue(chosen->config, "secret");
  if (bot_id.empty() || secret.empty()) return Fail("企业微信渠道未配置 Bot ID 或 Secret");
  Client client(ctx, bot_id, secret);
  auto result = Execute(client, run, name, args, session);
  // Names the channel in the error, because the caller may not have chosen it explicitly.
  if (!result) return Fail(Wrap("企业微信办公能力调用失败（渠道 " + chosen->channel.name + "）", result.error()));
  auto text = json::Encode(json::SortedKeys(*result), {.indent = true});
  if (!text) return Fail(text.error());
  return *text;
}

void Register(const ModuleContext& ctx) {
  auto& registry = ctx.Service<kit::ToolRegistry>();
  for (const auto& def : ToolDefinitions()) {
    // The callback captures ctx by reference, so ctx must outlive the registered tools. The name
    // is copied because def belongs to a list that is gone once the loop ends.
    kit::ToolDefinition tool{
        .name = def.name,
        .description = def.description,
        .parameters = kit::ObjectParameters(def.properties, def.required),
        .offered = kit::IsWeComSession,
        .execute = [&ctx, name = def.name](const ContextPtr& run, const Json& args, const model::Session& s) {
          auto text = ToolCall(ctx, run, name, args, s);
          // A failure is returned as an unsuccessful result with the error message as its content,
          // so the session still gets an answer to its tool call.
          if (!text) return kit::ToolExecutionResult{.tool_name = name, .success = false, .content = text.error().message};
          return kit::ToolExecutionResult{.tool_name = name, .success = true, .content = *text};
        }};
    // A tool that cannot be added is logged and skipped, and the remaining ones are still
    // registered.
    if (auto added = registry.Add(std::move(tool)); !added) log::Printf("[WeCom] {}", added.error().message);
  }
}

}  // namespace orv::agent::wecomapi
