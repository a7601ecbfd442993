// The endpoint's tool table: which registry tool each name runs, when a session is offered it
// and how its arguments and result flag differ from the built-in runtime's.
#include "modules/agent/platformmcp/tools.h"

#include <array>
#include <charconv>

#include "modules/agent/channeloutbound/outbound.h"
#include "modules/agent/kit/tools.h"
#include "modules/agent/platformmcp/feishu_tools.h"
#include "platform/core/strings.h"

namespace orv::agent::platformmcp {

namespace {

using ::orv::contract::ModuleContext;

std::string Source(const model::Session& s) { return json::GetString(s.Config(), "source"); }

bool Always(const model::Session&) { return true; }
bool Never(const model::Session&) { return false; }
// The endpoint compares the source exactly for the office set, without case for channel files.
bool WeComSource(const model::Session& s) { return Source(s) == "wecom"; }
bool FileChannelSource(const model::Session& s) {
  const std::string source = str::ToLower(Source(s));
  return source == "qq" || source == "weixin" || source == "wecom";
}

// Integer arguments may come as decimal text here ("task_id": "7").
Json IntegersFromText(Json args, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    const std::string text = str::Trim(it->get<std::string>());
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) *it = n;
  }
  return args;
}

// Text arguments reach the tool trimmed; anything but text reads as "".
Json TrimmedTexts(Json args, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = args.find(key);
    if (it == args.end()) continue;
    *it = it->is_string() ? str::Trim(it->get<std::string>()) : std::string();
  }
  return args;
}

struct Entry {
  std::string_view name;      // as the endpoint lists and dispatches it
  std::string_view runs;      // the registry's tool
  bool (*offered)(const model::Session&);
  Json (*adapt)(Json args) = nullptr;
  // Refused outside the sessions that are offered the tool, with this text.
  std::string_view refusal = {};
  // The tool's texts report their own failures; its result is never flagged.
  bool never_error = false;
  // "file" or "image": a channel file tool, sent here through the outbound registry.
  std::string_view channel_kind = {};
};

constexpr std::string_view kNotFileChannel = "当前会话不是可发送文件的 QQ、微信或企业微信渠道会话";

Json AdaptTask(Json args) { return IntegersFromText(std::move(args), {"task_id"}); }
Json AdaptRole(Json args) { return TrimmedTexts(std::move(args), {"name", "description", "prompt", "color"}); }
Json AdaptChannelFile(Json args) { return TrimmedTexts(std::move(args), {"path", "caption"}); }
Json AdaptHistory(Json args) {
  return IntegersFromText(std::move(args), {"limit", "offset", "snippet_length", "before", "after", "max_chars"});
}

// The endpoint's list, in the order it offers them.
const std::array<Entry, 23> kEntries = {{
    {"chat_sessions_overview", "platform_chat_sessions_overview", Always, AdaptHistory, {}, true},
    {"chat_people_overview", "platform_chat_people_overview", Always, AdaptHistory, {}, true},
    {"chat_search", "platform_chat_search", Always, AdaptHistory, {}, true},
    {"chat_message_context", "platform_chat_message_context", Always, AdaptHistory},
    {"agent_create_role", "create_role", Always, AdaptRole},
    {"memory_record", "memory_record", Always},
    {"memory_query", "memory_query", Always},
    {"memory_update", "memory_update", Always},
    {"create_scheduled_task", "create_scheduled_task", Always},
    {"list_scheduled_tasks", "list_scheduled_tasks", Always},
    {"cancel_scheduled_task", "cancel_scheduled_task", Always, AdaptTask},
    {"list_shared_channels", "list_shared_channels", Always},
    {"send_shared_channel_message", "send_shared_channel_message", Always},
    {"list_shared_weixin_channels", "list_shared_weixin_channels", Never},
    {"send_shared_weixin_message", "send_shared_weixin_message", Never},
    {"wecom_list_services", "wecom_list_services", WeComSource},
    {"wecom_list_service_apis", "wecom_list_service_apis", WeComSource},
    {"wecom_search_apis", "wecom_search_apis", WeComSource},
    {"wecom_get_api_documentation", "wecom_get_api_documentation", WeComSource},
    {"wecom_call_api", "wecom_call_api", WeComSource},
    {"wecom_cli", "wecom_cli", WeComSource},
    {"send_channel_image", "send_channel_image", FileChannelSource, AdaptChannelFile, kNotFileChannel, false, "image"},
    {"send_channel_file", "send_channel_file", FileChannelSource, AdaptChannelFile, kNotFileChannel, false, "file"},
}};

const Entry* Find(std::string_view name) {
  for (const Entry& e : kEntries)
    if (e.name == name) return &e;
  return nullptr;
}

// The registry's definitions by name, offered or not: the endpoint decides what it offers.
std::map<std::string, kit::ToolDefinition> Definitions(const ModuleContext& ctx) {
  std::map<std::string, kit::ToolDefinition> by_name;
  for (auto& def : ctx.Service<kit::ToolRegistry>().All()) by_name.emplace(def.name, std::move(def));
  return by_name;
}

// The path goes to the registry as it came: an empty one names the workspace folder itself,
// which is no regular file.
ToolOutcome SendChannelFile(const ModuleContext& ctx, const ContextPtr& run, std::string_view kind, const Json& args,
                            const model::Session& session) {
  auto sent = channeloutbound::Send(ctx, run,
                                    {.session = session,
                                     .path = json::GetString(args, "path"),
                                     .kind = std::string(kind),
                                     .caption = json::GetString(args, "caption")});
  if (!sent) return {.text = sent.error().message, .is_error = true};
  return {.text = "已发送到当前渠道会话。" + json::Dump(*sent)};
}

Json InputSchema(const Json& parameters) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = parameters.contains("properties") ? parameters["properties"] : Json::object();
  auto required = parameters.find("required");
  schema["required"] = required != parameters.end() && required->is_array() ? *required : Json::array();
  return schema;
}

}  // namespace

Json ToolSchemas(const ModuleContext& ctx, const model::Session& session) {
  const auto defs = Definitions(ctx);
  Json list = Json::array();
  for (const Entry& e : kEntries) {
    if (!e.offered(session)) continue;
    auto def = defs.find(std::string(e.runs));
    if (def == defs.end()) continue;  // a module that is not there yet
    Json entry = Json::object();
    entry["name"] = std::string(e.name);
    entry["description"] = def->second.description;
    entry["inputSchema"] = InputSchema(def->second.parameters);
    list.push_back(std::move(entry));
  }
  if (IsPlatformFeishuSession(session))
    for (auto& entry : FeishuToolSchemas()) list.push_back(std::move(entry));
  return list;
}

ToolOutcome CallTool(const ModuleContext& ctx, const ContextPtr& run, const std::string& name, const Json& arguments,
                     const model::Session& session) {
  const Entry* e = Find(name);
  if (e == nullptr && IsFeishuRuntimeToolName(name)) {
    auto outcome = CallFeishuTool(ctx, run, name, arguments, session);
    if (!outcome) return {.text = outcome.error().message, .is_error = true};
    return {.text = std::move(*outcome)};
  }
  if (e == nullptr) return {.text = "未知工具: " + name, .is_error = true};
  if (!e->refusal.empty() && !e->offered(session)) return {.text = std::string(e->refusal), .is_error = true};
  Json args = arguments.is_object() ? arguments : Json::object();
  if (e->adapt) args = e->adapt(std::move(args));
  if (!e->channel_kind.empty()) return SendChannelFile(ctx, run, e->channel_kind, args, session);
  auto result = ctx.Service<kit::ToolRegistry>().ExecuteTool(run, std::string(e->runs), args, session);
  if (!result.success && result.content == "未知工具: " + std::string(e->runs)) result.content = "未知工具: " + name;
  return {.text = std::move(result.content), .is_error = !e->never_error && !result.success};
}

}  // namespace orv::agent::platformmcp
