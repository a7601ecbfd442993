#pragma once
// Records of administrative scheduled jobs and their run logs under /api/scheduled-tasks.
// Nothing runs these jobs: a manual trigger only writes a log row.
#include "config/settings.h"
#include "modules/base/model/scheduled_task.h"
#include "platform/db/db.h"
#include "common/contract/routes.h"

namespace orv::base::scheduled_task {

void Register(contract::Group group, const contract::ModuleContext& ctx);

}  // namespace orv::base::scheduled_task
