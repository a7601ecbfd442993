/*
 * Wires the context's one Weixin manager into the server: it is attached first, then handed to the
 * senders and the bot slot, and its loops follow the lifecycle.
 */
#include "modules/agent/weixin/weixin.h"

#include "modules/agent/channel/adapter.h"
#include "modules/agent/weixin/manager.h"
#include "modules/agent/weixin/sink.h"

namespace orv::agent::weixin {

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx) {
  Manager& manager = ctx.Service<Manager>();
  manager.Attach(ctx);
  RegisterSenders(ctx, manager);
  // The slot borrows the manager: both are services of the same context.
  ctx.Service<channel::BotSlots>().SetWeixin(std::shared_ptr<channel::WeixinBot>(std::shared_ptr<void>(), &manager));
  group.AddLifecycle({.name = "weixin.connections",
                      .start = [&manager, &ctx]() -> Result<> {
                        // After a Stop the manager refuses tasks until Resume, so this must
                        // precede Spawn, whose background task keeps start from waiting for
                        // connections.
                        manager.Resume();
                        if (!ctx.local_mode) manager.Spawn([&manager] { manager.StartEnabled(manager.base()); });
                        return Ok();
                      },
                      .stop = [&manager] { manager.Stop(); }});
}

}  // namespace orv::agent::weixin
