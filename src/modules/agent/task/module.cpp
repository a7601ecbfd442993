/*
 * Wires scheduled tasks into the agent module: tools and routes at registration, the dispatcher as
 * a start/stop lifecycle entry, and removal of a deleted user's tasks.
 */
#include "modules/agent/task/task.h"

#include "modules/agent/task/core/service.h"
#include "modules/agent/task/dispatcher.h"
#include "platform/core/logf.h"

namespace orv::agent::task {

void Register(orv::contract::Group group, const orv::contract::ModuleContext& ctx) {
  // A failure here is only logged, so the routes are mounted even without the tools.
  if (auto added = AddTaskTools(ctx.Service<kit::ToolRegistry>(), ctx.db); !added)
    log::Printf("[AgentTask] 定时任务工具未能加入: {}", added.error().message);
  MountRoutes(group);
}

// Drops the number removed; the caller learns only whether the deletion failed.
Result<> RemoveTasksOfUser(db::DB db, int64_t user_id) {
  auto removed = Service(std::move(db)).DeleteOfUser(user_id);
  if (!removed) return Fail(removed.error());
  return Ok();
}

void AddDispatcher(orv::contract::Group& group, const orv::contract::ModuleContext& ctx) {
  // The dispatcher runs turns and writes tasks: from the server's start until before its
  // database closes.
  Dispatcher& dispatcher = ctx.Service<Dispatcher>();
  // Both callbacks hold references, so the context and its dispatcher must outlive this lifecycle
  // entry.
  group.AddLifecycle({.name = "agent.task-dispatcher",
                      .start = [&ctx, &dispatcher] { return dispatcher.Start(ctx); },
                      .stop = [&dispatcher] { dispatcher.Stop(); }});
}

}  // namespace orv::agent::task
