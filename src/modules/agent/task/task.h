#pragma once
// The scheduled-task module: the task routes and the agents' task tools over the task service
// (task/core); the dispatcher that fires the tasks is in dispatcher.h.
#include "common/contract/routes.h"
#include "modules/agent/kit/tools.h"
#include "platform/db/db.h"

namespace orv::agent::task {

// Adds the task tools to the built-in runtime's registry and mounts the module's routes.
void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

// The four routes under "/sessions/{session_id}/scheduled-tasks".
void MountRoutes(::orv::contract::Group& group);

// Declares the dispatcher's start and stop with the group's server (the agent mount does, once
// its routes are mounted).
void AddDispatcher(::orv::contract::Group& group, const ::orv::contract::ModuleContext& ctx);

// Removes the scheduled tasks of every session of a deleted user, so none of them fires.
Result<> RemoveTasksOfUser(db::DB db, int64_t user_id);

// create_scheduled_task, list_scheduled_tasks and cancel_scheduled_task, each acting on the
// session of the run that calls it. Fails when the registry holds one of the names already.
Result<> AddTaskTools(kit::ToolRegistry& registry, db::DB db);

}  // namespace orv::agent::task
