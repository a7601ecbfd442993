#pragma once
// The administration tables in migration order.
#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::base::model {

// users, roles, permissions, user_roles, role_permissions, system_configs, departments, files,
// dictionary_types, dictionary_items, scheduled_tasks, scheduled_task_logs.
Result<> Migrate(db::Executor& ex);

}  // namespace orv::base::model
