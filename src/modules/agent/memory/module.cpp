#include "modules/agent/memory/memory.h"

#include "modules/agent/memory/core/tools.h"
#include "modules/agent/kit/tools.h"
#include "platform/core/logf.h"

namespace orv::agent::memory {

namespace {

Json Parameters(const ToolDefinition& def) {
  Json required = Json::array();
  for (const auto& name : def.required) required.push_back(name);
  return Json{{"type", "object"},
              {"properties", def.properties},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

// The registry lives among the context's services, so a tool holds them and the database
// weakly: a strong hold would keep a stopped server's services alive for ever.
struct WeakContext {
  std::weak_ptr<db::Database> db;
  std::weak_ptr<::orv::contract::Services> services;
  config::Settings settings;
  bool local_mode = false;

  std::optional<::orv::contract::ModuleContext> Lock() const {
    ::orv::contract::ModuleContext ctx{.db = db.lock(), .settings = settings, .local_mode = local_mode, .services = services.lock()};
    if (!ctx.db || !ctx.services) return std::nullopt;
    return ctx;
  }
};

kit::ToolDefinition BuiltinTool(const ToolDefinition& def, const ::orv::contract::ModuleContext& ctx) {
  WeakContext weak{ctx.db, ctx.services, ctx.settings, ctx.local_mode};
  return kit::ToolDefinition{
      .name = def.name,
      .description = def.description,
      .parameters = Parameters(def),
      .offered = nullptr,
      .execute = [weak, name = def.name](const ContextPtr&, const Json& arguments, const model::Session& session) {
        auto live = weak.Lock();
        if (!live) return kit::ToolExecutionResult{.tool_name = name, .success = false, .content = "服务正在关闭"};
        auto text = ToolCall(Service(*live), name, arguments, session);
        if (!text) return kit::ToolExecutionResult{.tool_name = name, .success = false, .content = text.error().message};
        return kit::ToolExecutionResult{.tool_name = name, .success = true, .content = *text};
      }};
}

}  // namespace

void Register(::orv::contract::Group /*group*/, const ::orv::contract::ModuleContext& ctx) {
  auto& registry = ctx.Service<kit::ToolRegistry>();
  for (const auto& def : ToolDefinitions()) {
    if (auto added = registry.Add(BuiltinTool(def, ctx)); !added) log::Printf("[Memory] {}", added.error().message);
  }
}

}  // namespace orv::agent::memory
