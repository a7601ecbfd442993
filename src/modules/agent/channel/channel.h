#pragma once
// The channel module: the user's IM bot channels under /api/agent/channels (list, create,
// edit, delete, connect, disconnect, the desktop account switch, the allowed senders, a Weixin
// channel's QR login, a Feishu bot made by scanning a code), the adapters over the bots and the desktop lifecycle that runs only the
// signed-in user's channels. The bots themselves are handed in through the server's BotSlots
// (adapter.h).
#include "common/contract/routes.h"

namespace orv::agent::channel {

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::channel
