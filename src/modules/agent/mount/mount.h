#pragma once
// The agent mount: every agent module under the one group "/api/agent", in a fixed order.
#include "common/contract/routes.h"

namespace orv::agent {

// root: the group of the server's root path.
void Register(orv::contract::Group root, const orv::contract::ModuleContext& ctx);

}  // namespace orv::agent
