#pragma once
// The runtime routes: the runtime list, a detection of the installed agents, an agent's own
// sessions for import, and each user's choice of which runtimes' roles are shown.
#include "common/contract/context.h"
#include "common/contract/routes.h"

namespace orv::agent::runtime {

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::runtime
