#pragma once
// The QQ bot module: binds the server's QQ Manager (manager.h) to its context and declares its
// lifecycle: at start, outside local-desktop mode, the enabled QQ channels connect in the
// background; at stop every connection ends and every task the manager began is waited for.
// It also fills the QQ slot of the channel routes and the desktop lifecycle.
#include "common/contract/routes.h"

namespace orv::agent::qq {

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::qq
