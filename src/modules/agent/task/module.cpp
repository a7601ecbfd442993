#include "modules/agent/task/task.h"

#include "platform/core/logf.h"

namespace orv::agent::task {

void Register(orv::contract::Group, const orv::contract::ModuleContext& ctx) {
  if (auto added = AddTaskTools(ctx.Service<kit::ToolRegistry>(), ctx.db); !added)
    log::Printf("[AgentTask] 定时任务工具未能加入: {}", added.error().message);
}

}  // namespace orv::agent::task
