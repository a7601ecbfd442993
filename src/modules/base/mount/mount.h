#pragma once
// The administration mount: one route group per administration module under /api/.
#include "common/contract/routes.h"

namespace orv::base {

// root: the group of the server's root path.
void Register(contract::Group root, const contract::ModuleContext& ctx);

}  // namespace orv::base
