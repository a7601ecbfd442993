#pragma once
// The WeCom smart-bot module: binds the server's WeCom Manager (manager.h) to its context,
// fills the WeCom slot of the channels' BotSlots, registers the "wecom" outbound senders and
// declares its lifecycle: at start, outside local-desktop mode, the enabled WeCom channels
// connect in the background; at stop every connection ends and every thread the manager began
// is waited for.
#include "common/contract/routes.h"
#include "modules/agent/channel/adapter.h"

namespace orv::agent::wecom {

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::wecom
