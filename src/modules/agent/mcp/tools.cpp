// mcp_list_tools and mcp_call_tool: the configured servers as the built-in runtime's model
// sees them. A session reaches only its owner's enabled servers, read afresh for every use.
#include <utility>

#include "modules/agent/mcp/mcp.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::mcp {

using model::McpServer;

namespace {

// The comparison with this is exact: a type stored as "STDIO" counts as another type and is never
// started.
constexpr std::string_view kStdio = "stdio";

// A failed query gives an empty list, so both tools answer a database error as if no server were
// enabled. The id breaks ties between equal names, which keeps the order of a listing stable.
std::vector<McpServer> OwnersEnabled(db::Executor& ex, int64_t owner_id) {
  auto rows = db::Query(ex, model::McpServerModel())
                  .Where("\"is_enabled\" = ? AND \"user_id\" = ?", {db::V(true), db::V(owner_id)})
                  .Order("\"name\" asc, \"id\" asc")
                  .All();
  return rows ? std::move(*rows) : std::vector<McpServer>{};
}

// A failure becomes the text of this server's own line, so one broken server does not cost the
// listing the others.
std::string ListingLine(const ContextPtr& run, const McpServer& server, const Limits& limits) {
  const std::string head = server.name + "\t" + server.server_type + "\t";
  if (server.server_type != kStdio) return head + server.description;
  // The deadline is taken per server under the run's context, so a slow server uses up only its
  // own time, while the end of the run still ends the exchange.
  auto ctx = Context::WithTimeout(run, limits.per_server_listing);
  auto result = RunMCPRequest(ctx, "tools/list", Json::object(), server);
  ctx->Cancel();  // lets go of the run's context now, not when the deadline passes
  if (!result) return head + "加载失败: " + result.error().message;
  return head + json::Dump(*result);
}

Json Property(const char* type, const char* description) {
  return Json{{"type", type}, {"description", description}};
}

// Success is set even when the content tells of a failure: the model learns what went wrong from
// the text alone.
kit::ToolExecutionResult TextResult(const std::string& tool, std::string content) {
  return {.tool_name = tool, .success = true, .content = std::move(content)};
}

}  // namespace

bool HasEnabledMCPServers(db::Executor& ex, int64_t owner_id) {
  auto n = db::Query(ex, model::McpServerModel())
               .Where("\"is_enabled\" = ? AND \"user_id\" = ?", {db::V(true), db::V(owner_id)})
               .Count();
  return n && *n > 0;
}

std::string ListMCPServers(const ContextPtr& ctx, db::Executor& ex, int64_t owner_id, const Limits& limits) {
  const std::vector<McpServer> servers = OwnersEnabled(ex, owner_id);
  if (servers.empty()) return "当前没有配置可用 MCP 服务";
  std::vector<std::string> lines;
  lines.reserve(servers.size());
  // Servers are asked one after another, so their waits add up: three that hang can take about 60
  // seconds at the default limit of 20 each.
  for (const auto& server : servers) lines.push_back(ListingLine(ctx, server, limits));
  return str::Join(lines, "\n");
}

std::string CallMCPTool(const ContextPtr& run, db::Executor& ex, int64_t owner_id, const Json& arguments,
                        const Limits& limits) {
  // Arguments that are not an object count as empty and so end at the missing server answer below.
  const Json args = arguments.is_object() ? arguments : Json::object();
  const std::string name = json::GetString(args, "server");
  if (name.empty()) return "缺少 MCP server";
  const McpServer* found = nullptr;
  const std::vector<McpServer> servers = OwnersEnabled(ex, owner_id);
  for (const auto& s : servers) {
    // Names may repeat within one owner's list; the lowest id wins, so of two servers "files" with
    // ids 7 and 3 the call goes to 3. The pointer leads into the vector, which must stay unchanged
    // until the exchange is over.
    if (s.name == name && (!found || s.id < found->id)) found = &s;
  }
  if (!found) return "MCP 服务不存在或未启用: " + name;
  if (found->server_type != kStdio) return "内置运行时暂时只支持调用 stdio 类型的 MCP 服务，服务类型: " + found->server_type;

  Json params = Json::object();
  params["name"] = json::GetString(args, "tool");
  auto given = args.find("arguments");
  // Absent arguments, or a value such as [1] or "x", are sent as an empty object instead of
  // failing the call.
  params["arguments"] = given != args.end() && given->is_object() ? *given : Json::object();
  auto ctx = Context::WithTimeout(run, limits.call);
  auto result = RunMCPRequest(ctx, "tools/call", params, *found);
  ctx->Cancel();
  if (!result) return result.error().message;
  return json::DumpIndent(*result);
}

// The lambdas hold their own copies of db and limits, since they run long after this function has
// returned. Offering counts the owner's servers anew whenever it is asked, so no definition has to
// change when a server is enabled.
std::vector<kit::ToolDefinition> ToolDefinitions(db::DB db, Limits limits) {
  auto offered = [db](const model::Session& session) { return HasEnabledMCPServers(*db, session.user_id); };
  kit::ToolDefinition list{
      .name = "mcp_list_tools",
      .description = "列出已配置的 MCP 服务。",
      .parameters = kit::ObjectParameters(Json::object()),
      .offered = offered,
      .execute = [db, limits](const ContextPtr& ctx, const Json&, const model::Session& session) {
        return TextResult("mcp_list_tools", ListMCPServers(ctx, *db, session.user_id, limits));
      },
  };
  Json call_properties = Json::object();
  call_properties["server"] = Property("string", "MCP 服务名称。");
  call_properties["tool"] = Property("string", "MCP 工具名称。");
  call_properties["arguments"] = Property("object", "工具参数。");
  // Only server and tool are required, in step with CallMCPTool, which fills in missing arguments
  // itself.
  kit::ToolDefinition call{
      .name = "mcp_call_tool",
      .description = "调用已配置 MCP 服务的工具。",
      .parameters = kit::ObjectParameters(std::move(call_properties), {"server", "tool"}),
      .offered = offered,
      .execute = [db, limits](const ContextPtr& ctx, const Json& arguments, const model::Session& session) {
        return TextResult("mcp_call_tool", CallMCPTool(ctx, *db, session.user_id, arguments, limits));
      },
  };
  return {std::move(list), std::move(call)};
}

}  // namespace orv::agent::mcp
