#include "modules/agent/qq/qq.h"

#include "modules/agent/qq/manager.h"
#include "modules/agent/qq/messages.h"

namespace orv::agent::qq {

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx) {
  Manager& manager = ctx.Service<Manager>();
  manager.Attach(ctx);
  manager.SetEventHandler(MakeEventHandler(ctx, manager));
  RegisterSenders(ctx, manager);
  group.AddLifecycle({.name = "qq.connections",
                      .start = [&manager, &ctx]() -> Result<> {
                        manager.Resume();
                        if (!ctx.local_mode)
                          manager.Spawn([&manager] { manager.StartEnabled(manager.base()); });
                        return Ok();
                      },
                      .stop = [&manager] { manager.Stop(); }});
}

}  // namespace orv::agent::qq
