/*
 * Connects the memory code to the application: it mounts the HTTP routes and wraps each tool
 * definition for the built-in runtime's registry. A wrapped tool builds a Service from the context
 * on each call and passes the work to ToolCall.
 */
#include "modules/agent/memory/memory.h"

#include "modules/agent/memory/core/tools.h"
#include "modules/agent/memory/routes.h"
#include "modules/agent/kit/tools.h"
#include "platform/core/logf.h"

namespace orv::agent::memory {

namespace {

// The registry lives among the context's services, which outlive it: a tool borrows the context.
kit::ToolDefinition BuiltinTool(const ToolDefinition& def, const ::orv::contract::ModuleContext& ctx) {
  // The name is captured by copy because def belongs to a temporary list that is gone once
  // Register returns.
  return kit::ToolDefinition{
      .name = def.name,
      .description = def.description,
      .parameters = kit::ObjectParameters(def.properties, def.required),
      .offered = nullptr,
      .execute = [&ctx, name = def.name](const ContextPtr&, const Json& arguments, const model::Session& session) {
        auto text = ToolCall(Service(ctx), name, arguments, session);
        // A failure is still a result: its message becomes the content the model reads.
        if (!text) return kit::ToolExecutionResult{.tool_name = name, .success = false, .content = text.error().message};
        return kit::ToolExecutionResult{.tool_name = name, .success = true, .content = *text};
      }};
}

}  // namespace

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx) {
  RegisterRoutes(group);
  auto& registry = ctx.Service<kit::ToolRegistry>();
  for (const auto& def : ToolDefinitions()) {
    // A tool the registry refuses is logged and the loop goes on, so the others are still added.
    if (auto added = registry.Add(BuiltinTool(def, ctx)); !added) log::Printf("[Memory] {}", added.error().message);
  }
}

}  // namespace orv::agent::memory
