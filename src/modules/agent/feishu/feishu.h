#pragma once
// The Feishu bot module: binds the server's Feishu Manager (manager.h) to its context, fills
// the Feishu slot of the channel routes and the desktop lifecycle, registers the "feishu"
// senders of the outbound registry and the Feishu reply of the scheduled tasks, and declares
// its lifecycle: at start, outside local-desktop mode, the enabled Feishu channels connect; at
// stop every connection ends and every task the manager began is waited for. It also mounts
// the Feishu routes (routes.h): the user authorisation and the event callback.
#include "common/contract/routes.h"

namespace orv::agent::feishu {

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::feishu
