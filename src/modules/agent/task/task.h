#pragma once
// The scheduled-task module: the agents' task tools over the task service (task/core).
#include "common/contract/routes.h"
#include "modules/agent/kit/tools.h"
#include "platform/db/db.h"

namespace orv::agent::task {

// Adds the task tools to the built-in runtime's registry and mounts the module's routes.
void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

// create_scheduled_task, list_scheduled_tasks and cancel_scheduled_task, each acting on the
// session of the run that calls it. Fails when the registry holds one of the names already.
Result<> AddTaskTools(kit::ToolRegistry& registry, db::DB db);

}  // namespace orv::agent::task
