/*
 * Holds the tools a model can call and runs them by name. Modules register definitions through
 * Add, which keeps the list in the fixed order of kToolOrder; ToolSchemas and Offered then filter
 * it for a session, and ExecuteTool runs the chosen tool or hands an unlisted name to the
 * fallback. A shared mutex guards the list and the fallback, and tools run outside it. The free
 * functions around the registry read loosely typed arguments and session settings without failing,
 * falling back to a default, and build the texts a model gets back.
 */
#include "modules/agent/kit/tools.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

namespace orv::agent::kit {

namespace {

// Every tool list follows this order; a module adds its tools whenever it registers.
constexpr std::array<std::string_view, 55> kToolOrder = {
    // workspace files, search, commands and skills
    "list_dir", "read_file", "write_file", "grep_search", "glob_search", "bash", "Skill",
    "AskUserQuestion", "install_quellor", "create_role",
    // chat history
    "chat_sessions_overview", "chat_people_overview", "chat_search", "chat_message_context",
    // memory entries and scheduled tasks
    "memory_record", "memory_query", "memory_update",
    "create_scheduled_task", "list_scheduled_tasks", "cancel_scheduled_task",
    // shared channels, the office gateway, group flows, MCP servers
    "list_shared_channels", "send_shared_channel_message",
    "wecom_list_services", "wecom_list_service_apis", "wecom_search_apis", "wecom_get_api_documentation",
    "wecom_call_api", "wecom_cli",
    "enter_flow", "finish_flow",
    "mcp_list_tools", "mcp_call_tool",
    // the open platform's messages, API calls and documents
    "send_feishu_text", "send_feishu_markdown", "send_feishu_post", "send_feishu_image", "send_feishu_file",
    "lark_list_modules", "lark_list_module_apis", "lark_search_apis", "lark_get_api_documentation",
    "lark_call_openapi", "lark_docx_append_text", "lark_docx_append_markdown", "lark_docx_replace_text",
    "lark_docx_clear_and_write", "lark_docx_delete_section_by_heading", "lark_send_auth_card",
    // files into a chat channel
    "send_channel_image", "send_channel_file",
    // run by name, never listed
    "history_overview", "history_search", "history_list", "history_get_message", "history_message_context",
};

// A config that does not parse or is not an object reads as an empty object, so the session checks
// below simply find no keys.
Json SessionConfig(const model::Session& session) {
  auto parsed = json::Parse(session.config_json);
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

// "source" of the config, "" when absent or not a string.
std::string SessionSource(const model::Session& session) { return json::GetString(SessionConfig(session), "source"); }

Json StringProperty(const char* description) { return {{"type", "string"}, {"description", description}}; }

}  // namespace

// Builds the closed schema of a tool's arguments: additionalProperties is false, so a name missing
// from `properties` is not accepted by the schema.
Json ObjectParameters(Json properties, std::vector<std::string> required) {
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", Json(std::move(required))},
          {"additionalProperties", false}};
}

// The place in kToolOrder: list_dir is 0 and bash is 5. A name not in the list gets 55, the length
// of the array, and so sorts behind every listed tool.
size_t ToolRank(std::string_view name) {
  auto it = std::find(kToolOrder.begin(), kToolOrder.end(), name);
  return static_cast<size_t>(it - kToolOrder.begin());
}

std::string ToolResultEnvelope(const std::string& tool, bool ok, const std::string& content, const Json& metadata) {
  Json envelope = Json::object();
  envelope["content"] = content;
  // Null and an empty object are left out, while an empty array or a 0 is kept. The keys inside
  // are sorted, so equal metadata gives equal text whatever order it was built in.
  if (metadata.is_object() ? !metadata.empty() : !metadata.is_null()) envelope["metadata"] = json::SortedKeys(metadata);
  envelope["ok"] = ok;
  envelope["tool"] = tool;
  auto encoded = json::Encode(envelope, {.indent = true});
  // If the envelope cannot be encoded, the model gets the bare content rather than nothing.
  return encoded ? std::move(*encoded) : content;
}

std::string ToolExecutionResult::ModelContent() const {
  return ToolResultEnvelope(tool_name, success, content, metadata);
}

ToolExecutionResult UnknownToolResult(const std::string& name) {
  return {.tool_name = name, .success = false, .content = "未知工具: " + name};
}

// A value that cannot be encoded becomes a failed result that carries the encoder's message, so
// the tool need not check for it.
ToolExecutionResult JsonToolResult(const std::string& tool, const Json& value) {
  auto encoded = json::Encode(json::SortedKeys(value), {.indent = true});
  if (!encoded) return {.tool_name = tool, .success = false, .content = encoded.error().message};
  return {.tool_name = tool, .success = true, .content = std::move(*encoded)};
}

std::string ArgString(const Json& args, std::string_view key) { return json::GetString(args, key); }

bool ArgBool(const Json& args, std::string_view key) { return json::GetBool(args, key, false); }

// Reads a number leniently: a missing key, a string such as "5" or NaN gives `def`, a fraction is
// cut towards zero (3.9 gives 3, -3.9 gives -3), and a value out of range becomes the nearest
// limit.
int64_t ArgInt(const Json& args, std::string_view key, int64_t def) {
  if (!args.is_object()) return def;
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_number()) return def;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Must come before the is_number_integer check, which is also true for unsigned values:
  // 9223372036854775808 would turn negative there, but here it gives the maximum.
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  const double d = std::trunc(it->get<double>());
  if (std::isnan(d)) return def;
  // The bound is 2^63, one above the largest int64_t, which a double cannot hold exactly. Casting
  // a double at or beyond it is undefined behaviour, so the limits, infinities included, are
  // handled before the cast.
  if (d >= 9.2233720368547758e18) return kMax;
  if (d <= -9.2233720368547758e18) return kMin;
  return static_cast<int64_t>(d);
}

// Takes a pointer so that a caller can pass null for an absent argument, which reads as 0.
double ArgFloat(const Json* value) { return value && value->is_number() ? value->get<double>() : 0; }

std::vector<std::string> JsonStringSlice(std::string_view text) {
  std::vector<std::string> out;
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_array()) return out;
  // Decides how empty strings are treated. A list of strings only is kept as it is, so ["a",""]
  // gives both entries; in a mixed list the other types and the empty strings are dropped, so
  // ["a","",3] gives just "a".
  const bool all_strings = std::all_of(parsed->begin(), parsed->end(), [](const Json& v) { return v.is_string(); });
  for (const auto& v : *parsed) {
    if (!v.is_string()) continue;
    std::string s = v.get<std::string>();
    if (all_strings || !s.empty()) out.push_back(std::move(s));
  }
  return out;
}

bool IsExternalChannelSession(const model::Session& session) {
  const std::string source = SessionSource(session);
  return source == "qq" || source == "wecom" || source == "feishu" || source == "weixin";
}

// A missing or non-string entry gives kBypassPermissions; a string is returned as stored, without
// a check against known modes.
std::string PermissionMode(const model::Session& session) {
  const Json config = session.Config();
  auto it = config.find("permission_mode");
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string(kBypassPermissions);
}

bool IsWeComSession(const model::Session& session) { return SessionSource(session) == "wecom"; }

bool IsFeishuSession(const model::Session& session) { return SessionSource(session) == "feishu"; }

// The external channels except "feishu". A "wecom" session counts here and in IsWeComSession too,
// so the two checks do not exclude each other.
bool IsGenericChannelSession(const model::Session& session) {
  const std::string source = SessionSource(session);
  return source == "qq" || source == "weixin" || source == "wecom";
}

// Needs both a parent group session and a role. The role is read from "flow_role_id" when the
// config has that as a string and otherwise from "group_role_id", so a parent "p1" with only a
// group_role_id "r1" counts.
bool IsGroupFlowSession(const model::Session& session) {
  const Json config = SessionConfig(session);
  if (json::GetString(config, "parent_group_session_id").empty()) return false;
  const char* role_key = json::HasString(config, "flow_role_id") ? "flow_role_id" : "group_role_id";
  return !json::GetString(config, role_key).empty();
}

ToolDefinition AskUserQuestionTool() {
  Json option = {{"type", "object"},
                 {"properties",
                  {{"label", StringProperty("选项名称。")}, {"description", StringProperty("选项的简短补充说明，可选。")}}},
                 {"required", Json::array({"label"})}};
  Json question = {
      {"type", "object"},
      {"properties",
       {{"id", StringProperty("问题的稳定英文标识，例如 project_type。")},
        {"header", StringProperty("简短的中文页签标题，例如 项目定位。不要填写问题 ID。")},
        {"question", StringProperty("向用户展示的完整问题。")},
        {"options",
         {{"type", "array"}, {"description", "可选答案；需要用户自由输入时传空数组。"}, {"items", std::move(option)}}},
        {"multiSelect", {{"type", "boolean"}, {"description", "是否允许多选，默认 false。"}}}}},
      {"required", Json::array({"id", "header", "question", "options", "multiSelect"})}};
  Json parameters = {
      {"type", "object"},
      {"properties",
       {{"questions",
         {{"type", "array"}, {"description", "要询问用户的问题列表。"}, {"items", std::move(question)}}}}},
      {"required", Json::array({"questions"})},
      {"additionalProperties", false}};
  return {.name = "AskUserQuestion",
          .description = "向用户提问并等待用户在前端回答。一次需要询问多个问题时放在同一个 questions 数组中。",
          .parameters = std::move(parameters),
          .offered = [](const model::Session& s) { return !IsExternalChannelSession(s); },
          .execute = [](const ContextPtr&, const Json& args, const model::Session&) {
            // Nothing is asked here: the tool returns the answers its arguments already carry, or
            // null when there are none. "answers" is not in the schema given to the model. The
            // contains check is needed because reading a missing key of a const object is not
            // allowed.
            Json answers = {{"answers", args.contains("answers") ? args["answers"] : Json(nullptr)}};
            return ToolExecutionResult{.tool_name = "AskUserQuestion", .success = true, .content = json::Dump(answers)};
          }};
}

Result<> ToolRegistry::Add(ToolDefinition tool) {
  if (tool.name.empty()) return Fail("tool registry: a tool needs a name", ErrorCode::kInvalid);
  if (!tool.execute) return Fail("tool registry: " + tool.name + " has nothing to execute", ErrorCode::kInvalid);
  // Taken once for both the duplicate check and the insert, so two modules adding the same name at
  // the same time cannot both succeed.
  std::unique_lock lock(mu_);
  for (const auto& t : tools_)
    if (t.name == tool.name) return Fail("tool registry: " + tool.name + " is already registered", ErrorCode::kConflict);
  // Kept in list order: after every tool of the same or an earlier rank.
  const size_t rank = ToolRank(tool.name);
  // With list_dir (0) and bash (5) registered, read_file (1) goes between them. Tools outside
  // kToolOrder share rank 55 and so stay at the end in the order they were added.
  auto at = std::find_if(tools_.begin(), tools_.end(), [&](const ToolDefinition& t) { return ToolRank(t.name) > rank; });
  tools_.insert(at, std::move(tool));
  return Ok();
}

std::vector<ToolDefinition> ToolRegistry::Offered(const model::Session& session) const {
  // The `offered` checks run under this lock, here and in ToolSchemas, so they must not call Add
  // or SetFallback, which would wait for it for ever.
  std::shared_lock lock(mu_);
  std::vector<ToolDefinition> offered;
  for (const auto& t : tools_)
    if (!t.offered || t.offered(session)) offered.push_back(t);
  return offered;
}

// Returns copies, including tools that no session is offered, so the caller can go through them
// without the lock.
std::vector<ToolDefinition> ToolRegistry::All() const {
  std::shared_lock lock(mu_);
  return tools_;
}

// Replaces the earlier fallback, and an empty one removes it. A call already under way keeps the
// copy it took.
void ToolRegistry::SetFallback(ToolFallback fallback) {
  std::unique_lock lock(mu_);
  fallback_ = std::move(fallback);
}

// Applies the same filter and order as Offered, and wraps each tool in the "function" form used
// for function calling in chat APIs.
Json ToolRegistry::ToolSchemas(const model::Session& session) const {
  std::shared_lock lock(mu_);
  Json list = Json::array();
  for (const auto& t : tools_) {
    if (t.offered && !t.offered(session)) continue;
    Json function = Json::object();
    function["name"] = t.name;
    function["description"] = t.description;
    function["parameters"] = t.parameters;
    Json schema = Json::object();
    schema["type"] = "function";
    schema["function"] = std::move(function);
    list.push_back(std::move(schema));
  }
  return list;
}

ToolExecutionResult ToolRegistry::ExecuteTool(const ContextPtr& ctx, const std::string& name, const Json& arguments,
                                              const model::Session& session) const {
  // Copied out under the lock and called after it is released, so a long command does not block
  // registration and a tool may use the registry itself. The search goes by name alone and does
  // not ask `offered`, which lets a tool that is never listed still run.
  std::function<ToolExecutionResult(const ContextPtr&, const Json&, const model::Session&)> execute;
  ToolFallback fallback;
  {
    std::shared_lock lock(mu_);
    for (const auto& t : tools_)
      if (t.name == name) execute = t.execute;
    if (!execute) fallback = fallback_;
  }
  // Arguments that are null, a list or plain text become an empty object, so a tool can look up
  // keys without checking the type first.
  const Json& args = arguments.is_object() ? arguments : Json::object();
  try {
    ToolExecutionResult result;
    if (execute) {
      result = execute(ctx, args, session);
    } else {
      // The fallback is tried only for a name that is not registered. Having none, or one that
      // returns nothing, makes the tool unknown.
      auto handled = fallback ? fallback(ctx, name, args, session) : std::nullopt;
      if (!handled) return UnknownToolResult(name);
      result = std::move(*handled);
    }
    // Lets a tool leave its name out of the result; ModelContent needs it for the envelope.
    if (result.tool_name.empty()) result.tool_name = name;
    return result;
  } catch (const std::exception& e) {
    // A tool that throws gives a failed result with the exception's text, so the model can read
    // what went wrong and the turn can go on.
    return {.tool_name = name, .success = false, .content = std::string("工具执行失败: ") + e.what()};
  }
}

}  // namespace orv::agent::kit
