#pragma once
// The endpoint's tool list and its dispatch. The tools are the tool registry's own (one
// implementation serves the built-in runtime and the endpoint); the endpoint decides which it
// offers to a session, reads a few arguments more leniently and, for the chat history, calls
// its own variants.
#include <string>

#include "common/contract/context.h"
#include "modules/agent/model/session.h"
#include "platform/core/context.h"
#include "platform/json/json.h"

namespace orv::agent::platformmcp {

// MCP tool entries ({"name", "description", "inputSchema": {"type", "properties",
// "required"}}) of the tools the session is offered, in the endpoint's order.
Json ToolSchemas(const ::orv::contract::ModuleContext& ctx, const model::Session& session);

struct ToolOutcome {
  std::string text;
  bool is_error = false;
};

// Runs one tool by name for the session, offered or not; a name outside the endpoint's table
// answers "未知工具: " + name as an error.
ToolOutcome CallTool(const ::orv::contract::ModuleContext& ctx, const ContextPtr& run, const std::string& name,
                     const Json& arguments, const model::Session& session);

}  // namespace orv::agent::platformmcp
