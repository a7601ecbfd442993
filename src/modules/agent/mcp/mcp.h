#pragma once
// Configured MCP servers: the routes that keep their records under /api/agent, and the stdio
// client behind the built-in runtime's tools mcp_list_tools and mcp_call_tool. Every listing
// and every call starts a fresh server process, runs the handshake and the one request over
// its standard input and output (JSON-RPC 2.0, one object per line), and kills its process
// group once the answer is in.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/contract/routes.h"
#include "modules/agent/model/mcp_server.h"
#include "modules/agent/kit/tools.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::mcp {

// Mounts the record routes and adds the two tools to the built-in runtime's tool registry.
void Register(orv::contract::Group group, const orv::contract::ModuleContext& ctx);

// Whether the user has an enabled server (the tools are offered to that user's sessions only
// then); a failed count reads as none.
bool HasEnabledMCPServers(db::Executor& ex, int64_t owner_id);

// How long a server may take, start to answer. Each exchange also ends with the run's
// context: an interrupt, the owner going away or the server's stop end it at once.
struct Limits {
  std::chrono::milliseconds per_server_listing = std::chrono::seconds(20);  // one server of a listing
  std::chrono::milliseconds call = std::chrono::minutes(10);                // one tool call
};

// The content of mcp_list_tools for the owner's enabled servers: one line per server by name,
// "name\ttype\t<tools/list result as compact JSON>" or "name\ttype\t加载失败: <error>";
// servers of other types show their description and are not started. Runs under ctx (the
// run's context), each server within its limit.
std::string ListMCPServers(const ContextPtr& ctx, db::Executor& ex, int64_t owner_id, const Limits& limits = {});

// The content of mcp_call_tool: the server's tools/call result indented by two spaces, or the
// text of what went wrong. Runs under ctx (the run's context), within the call's limit.
std::string CallMCPTool(const ContextPtr& ctx, db::Executor& ex, int64_t owner_id, const Json& arguments,
                        const Limits& limits = {});

// mcp_list_tools and mcp_call_tool, offered while any user has an enabled server; each call
// reaches the enabled servers of the session's owner. Register adds them to the registry.
std::vector<kit::ToolDefinition> ToolDefinitions(db::DB db, Limits limits = {});

// One exchange with a fresh process of the server: initialize, the initialized notification,
// then `method` with `params`; the result of that request.
Result<Json> RunMCPRequest(const ContextPtr& ctx, const std::string& method, const Json& params,
                           const model::McpServer& server);

// The launch environment held as a JSON object: "name=value" per member, a member that is not
// a text giving "name="; anything else gives none.
std::vector<std::string> JsonEnv(const std::string& text);

}  // namespace orv::agent::mcp
