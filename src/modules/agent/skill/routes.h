#pragma once
// The skill routes under /api/agent: the shared library (list, upload, delete, open on the
// desktop) and the skills enabled per session.
#include "common/contract/routes.h"

namespace orv::agent::skill {

void MountRoutes(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::skill
