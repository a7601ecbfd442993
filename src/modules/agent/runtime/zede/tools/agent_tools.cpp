// The personal-role tool and the group flow tools.
#include "modules/agent/role/personal.h"
#include "modules/agent/runtime/zede/tools/builtin.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::zede::tools {

namespace {

using ::orv::contract::ModuleContext;

Json RoleFlowProperty(const char* type, const char* description) { return {{"type", type}, {"description", description}}; }

ToolExecutionResult FlowFailed(std::string name, std::string text) {
  return {.tool_name = std::move(name), .success = false, .content = std::move(text)};
}

ToolExecutionResult FlowSucceeded(std::string name, std::string text) {
  return {.tool_name = std::move(name), .success = true, .content = std::move(text)};
}

// --- create_role ------------------------------------------------------------------------------

ToolDefinition CreateRoleTool(const ModuleContext& ctx) {
  Json skills = {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "启用的 Skill 名称列表，可选。"}};
  Json parameters = {
      {"type", "object"},
      {"properties",
       {{"name", RoleFlowProperty("string", "角色名称，例如：专业翻译、产品经理、代码审查员。")},
        {"description", RoleFlowProperty("string", "角色简短描述，可选。")},
        {"prompt", RoleFlowProperty("string", "角色系统提示词，描述角色身份、能力边界、工作方式和输出风格。")},
        {"color", RoleFlowProperty("string", "角色颜色，十六进制颜色值，可选，默认 #3b82f6。")},
        {"enabled_skills", std::move(skills)}}},
      {"required", Json::array({"name", "prompt"})},
      {"additionalProperties", false}};
  // The execute function keeps a reference to ctx and reads ctx.db at each call, so the context
  // has to outlive the definition.
  return {.name = "create_role",
          .description = "创建一个新的 AI 角色。创建的角色只归属于当前用户自己，不会成为系统角色、公开角色或共享角色。"
                         "只能在用户明确要求创建角色、生成角色或新增角色后调用，不要主动创建。",
          .parameters = std::move(parameters),
          .offered = nullptr,
          .execute = [&ctx](const ContextPtr&, const Json& args, const model::Session& s) {
            // args is const, so [] cannot create a missing key; contains is asked first and an
            // absent list is passed on as null.
            const std::vector<std::string> skills =
                role::StringsFromAny(args.contains("enabled_skills") ? args["enabled_skills"] : Json());
            // The owner comes from the session, not from the arguments, so the model has no way to
            // name another user as the owner.
            auto created = role::CreatePersonalRole(*ctx.db, s.user_id,
                                                    {.name = ArgString(args, "name"),
                                                     .description = ArgString(args, "description"),
                                                     .prompt = ArgString(args, "prompt"),
                                                     .color = ArgString(args, "color"),
                                                     .enabled_skills = skills});
            // The error's message becomes the tool's text, which lets the model read why the role
            // was refused and try again.
            if (!created) return FlowFailed("create_role", created.error().message);
            return FlowSucceeded("create_role", role::PersonalRoleToolResult(skills, s.user_id, *created));
          }};
}

// --- group flow tools -------------------------------------------------------------------------

constexpr std::string_view kNotFlowSession = "当前不是群聊角色心流会话";

// The role id of a flow session: "flow_role_id" when it holds text (even empty), else
// "group_role_id".
std::string FlowRoleId(const Json& config) {
  // {"flow_role_id": "", "group_role_id": "r1"} gives an empty id, because a present text wins
  // even when empty; {"group_role_id": "r1"} gives "r1".
  return json::GetString(config, json::HasString(config, "flow_role_id") ? "flow_role_id" : "group_role_id");
}

bool NotifyGroup(const Json& args) {
  auto it = args.find("notify_group");
  // Only the JSON boolean false turns the notice off. A missing key, or a value of another type
  // such as the text "false", counts as true.
  return it == args.end() || !it->is_boolean() || it->get<bool>();
}

// Keeps the order and any duplicates, and drops blanks and values that are not text: [" a.md ",
// "", 3, "b.md"] gives ["a.md", "b.md"]. A missing key or a value that is not an array gives an
// empty list.
std::vector<std::string> TrimmedStrings(const Json& args, std::string_view key) {
  std::vector<std::string> out;
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_array()) return out;
  for (const Json& v : *it) {
    if (!v.is_string()) continue;
    std::string s = str::Trim(v.get<std::string>());
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// The members both tools write.
Json CommonState(const model::Session& s, const Json& args, const std::string& now) {
  Json state = Json::object();
  state["notify_group"] = NotifyGroup(args);
  state["background_running"] = false;
  state["flow_session_id"] = s.session_id;
  // Found the same way as the key in UpdateParentFlowState, so the role_id inside an entry matches
  // the key the entry is stored under.
  state["role_id"] = FlowRoleId(s.Config());
  state["role_name"] = s.role_name;
  state["updated_at"] = now;
  return state;
}

// Merges the state into the role's entry of the parent group session's "group_flow_states",
// member by member, in one transaction. The parent must be a session of the same owner.
Result<> UpdateParentFlowState(const ModuleContext& ctx, const model::Session& s, const Json& state) {
  const Json config = s.Config();
  const std::string role_id = FlowRoleId(config);
  // Id and owner must match together: a parent id in the config that belongs to another user's
  // session finds no row, and nothing is written.
  auto parent = db::Query(*ctx.db, model::SessionModel())
                    .Where("session_id = ? AND user_id = ?",
                           {db::V(json::GetString(config, "parent_group_session_id")), db::V(s.user_id)})
                    .First();
  if (!parent) return Fail(parent.error());
  auto written = model::UpdateSessionConfig(*ctx.db, parent->id, [&](Json& parent_config) -> Result<> {
    // The states are taken from the config handed to the callback, not from an earlier read, so
    // entries that other roles have stored meanwhile are carried over. A stored value that is not
    // an object is replaced by an empty one.
    Json states = parent_config.contains("group_flow_states") && parent_config["group_flow_states"].is_object()
                      ? parent_config["group_flow_states"]
                      : Json::object();
    Json entry = states.contains(role_id) && states[role_id].is_object() ? states[role_id] : Json::object();
    // Members are replaced whole, and those absent from the new state stay. After enter_flow wrote
    // title, goal and started_at, finish_flow overwrites status and updated_at and adds summary
    // and artifacts, and the entry still shows when and why the flow began.
    for (auto it = state.begin(); it != state.end(); ++it) entry[it.key()] = it.value();
    states[role_id] = std::move(entry);
    parent_config["group_flow_states"] = std::move(states);
    return Ok();
  });
  if (!written) return Fail(written.error());
  return Ok();
}

ToolExecutionResult RecordFlow(const ModuleContext& ctx, const char* tool, const char* heading, const Json& state,
                               const model::Session& s) {
  // The write comes first, so the success text with the state appears only when the parent session
  // really holds it. The keys are sorted to give the printed state a steady order.
  if (auto r = UpdateParentFlowState(ctx, s, state); !r) return FlowFailed(tool, r.error().message);
  return FlowSucceeded(tool, heading + json::DumpIndent(json::SortedKeys(state)));
}

ToolDefinition EnterFlowTool(const ModuleContext& ctx) {
  return {
      .name = "enter_flow",
      .description = "进入当前群聊角色的心流任务状态。只在需要较长时间独立处理、调研、编码或整理文件时使用。",
      .parameters = {{"type", "object"},
                     {"properties",
                      {{"title", RoleFlowProperty("string", "心流任务标题。")},
                       {"goal", RoleFlowProperty("string", "本次心流要完成的目标。")},
                       {"notify_group", RoleFlowProperty("boolean", "完成后是否同步摘要到群聊，默认 true。")}}},
                     {"required", Json::array({"title"})},
                     {"additionalProperties", false}},
      .offered = IsGroupFlowSession,
      .execute = [&ctx](const ContextPtr&, const Json& args, const model::Session& s) {
        // ToolRegistry::ExecuteTool looks a tool up by name without asking offered, so the kind of
        // session has to be checked again here.
        if (!IsGroupFlowSession(s)) return FlowFailed("enter_flow", std::string(kNotFlowSession));
        // Read once, so that updated_at and started_at are exactly equal on entry.
        const std::string now = Time::Now().RFC3339();
        Json state = CommonState(s, args, now);
        const std::string title = str::Trim(ArgString(args, "title"));
        state["status"] = "running";
        // The schema requires a title, but the model can still send a blank one; the fallback
        // keeps the entry readable.
        state["title"] = title.empty() ? "心流任务" : title;
        state["goal"] = ArgString(args, "goal");
        // Entering again restarts the count and the start time, since both keys overwrite what an
        // earlier flow of this role left in the entry.
        state["turns"] = 0;
        state["started_at"] = now;
        return RecordFlow(ctx, "enter_flow", "已进入心流任务:\n", state, s);
      }};
}

ToolDefinition FinishFlowTool(const ModuleContext& ctx) {
  Json artifacts = {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "产物路径或链接列表。"}};
  return {.name = "finish_flow",
          .description = "结束当前群聊角色的心流任务，并记录摘要和产物。",
          .parameters = {{"type", "object"},
                         {"properties",
                          {{"status", RoleFlowProperty("string", "completed/failed/stopped，默认 completed。")},
                           {"summary", RoleFlowProperty("string", "任务结果摘要。")},
                           {"artifacts", std::move(artifacts)},
                           {"notify_group", RoleFlowProperty("boolean", "是否同步摘要到群聊，默认 true。")}}},
                         {"required", Json::array({"summary"})},
                         {"additionalProperties", false}},
          .offered = IsGroupFlowSession,
          .execute = [&ctx](const ContextPtr&, const Json& args, const model::Session& s) {
            if (!IsGroupFlowSession(s)) return FlowFailed("finish_flow", std::string(kNotFlowSession));
            std::string status = str::Trim(ArgString(args, "status"));
            // The comparison is exact, and an empty or unknown status counts as completed: "
            // failed " is trimmed and stays failed, while "done" becomes completed.
            if (status != "failed" && status != "stopped") status = "completed";
            Json state = CommonState(s, args, Time::Now().RFC3339());
            state["status"] = status;
            state["summary"] = ArgString(args, "summary");
            state["artifacts"] = TrimmedStrings(args, "artifacts");
            return RecordFlow(ctx, "finish_flow", "已结束心流任务:\n", state, s);
          }};
}

}  // namespace

std::vector<ToolDefinition> AgentTools(const ModuleContext& ctx) {
  std::vector<ToolDefinition> tools;
  tools.push_back(CreateRoleTool(ctx));
  tools.push_back(EnterFlowTool(ctx));
  tools.push_back(FinishFlowTool(ctx));
  return tools;
}

}  // namespace orv::agent::zede::tools
