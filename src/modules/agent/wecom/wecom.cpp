/*
 * Plugs the WeCom Manager into the server: Register attaches it to the context, sets its callback
 * handler, fills the bot slot with a ManagerBot that forwards to it, and hands its start and stop
 * to the module group.
 */
#include "modules/agent/wecom/wecom.h"

#include "modules/agent/wecom/inbound.h"
#include "modules/agent/wecom/manager.h"
#include "modules/agent/wecom/replies.h"

namespace orv::agent::wecom {
namespace {

// Holds the Manager by reference, so the manager must outlive every holder of the bot.
class ManagerBot final : public channel::WecomBot {
 public:
  explicit ManagerBot(Manager& manager) : manager_(manager) {}

  Result<std::string> Connect(const ContextPtr& ctx, const model::Channel& channel) override {
    return manager_.Connect(ctx, channel);
  }
  std::string Disconnect(const ContextPtr& ctx, int64_t channel_id) override {
    return manager_.Disconnect(ctx, channel_id);
  }
  bool IsRunning(int64_t channel_id) override { return manager_.IsRunning(channel_id); }
  Result<Json> SendText(const ContextPtr& ctx, const model::Channel& channel, std::string_view chat_id,
                        std::string_view text) override {
    return manager_.SendText(ctx, channel, std::string(chat_id), std::string(text));
  }

 private:
  Manager& manager_;
};

}  // namespace

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx) {
  Manager& manager = ctx.Service<Manager>();
  manager.Attach(ctx);
  manager.SetCallbackHandler(HandleCallback);
  RegisterSenders(ctx, manager);
  ctx.Service<channel::BotSlots>().SetWecom(std::make_shared<ManagerBot>(manager));
  group.AddLifecycle({.name = "wecom.connections",
                      .start = [&manager, &ctx]() -> Result<> {
                        manager.Resume();
                        // Spawned so that start returns Ok at once, whatever becomes of the
                        // connections; a channel that cannot connect does not fail the server's
                        // start.
                        if (!ctx.local_mode) manager.Spawn([&manager] { manager.StartEnabled(manager.base()); });
                        return Ok();
                      },
                      .stop = [&manager] { manager.Stop(); }});
}

}  // namespace orv::agent::wecom
