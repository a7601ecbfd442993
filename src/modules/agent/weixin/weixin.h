#pragma once
// The Weixin bot module: binds the server's Weixin Manager (manager.h) to its context, puts it
// into the channel module's bot slot, registers the "weixin" senders and declares its
// lifecycle: at start, outside local-desktop mode, the enabled and linked Weixin channels
// connect in the background; at stop every loop ends and every task is waited for.
#include "common/contract/routes.h"

namespace orv::agent::weixin {

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::weixin
