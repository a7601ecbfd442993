/*
 * Wires the QQ bot into the server: Register binds the manager to its context, gives it the event
 * handler, adds the outbound senders and puts a ChannelBot, which forwards to the manager, in the
 * QQ bot slot. The lifecycle entry then opens and ends the connections.
 */
#include "modules/agent/qq/qq.h"

#include "modules/agent/channel/adapter.h"
#include "modules/agent/qq/manager.h"
#include "modules/agent/qq/messages.h"

namespace orv::agent::qq {

namespace {

// The manager as the channel routes and the desktop lifecycle see a QQ bot.
class ChannelBot : public channel::QqBot {
 public:
  explicit ChannelBot(Manager& manager) : manager_(manager) {}

  Result<std::string> Connect(const ContextPtr& ctx, const model::Channel& channel) override {
    return manager_.Connect(ctx, channel);
  }
  std::string Disconnect(const ContextPtr& ctx, int64_t channel_id) override {
    return manager_.Disconnect(ctx, channel_id);
  }
  bool IsRunning(int64_t channel_id) override { return manager_.IsRunning(channel_id); }
  Result<Json> SendText(const ContextPtr& ctx, const model::Channel& channel, std::string_view scope,
                        std::string_view target_id, std::string_view reply_to, std::string_view text) override {
    return manager_.SendText(ctx, channel, std::string(scope), std::string(target_id), std::string(reply_to),
                             std::string(text));
  }

 private:
  // Not owned: the manager is a service of the module context and must outlive this bot.
  Manager& manager_;
};

}  // namespace

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx) {
  Manager& manager = ctx.Service<Manager>();
  // Comes first because the manager's context pointer is null until then, and module()
  // dereferences it.
  manager.Attach(ctx);
  manager.SetEventHandler(MakeEventHandler(ctx, manager));
  RegisterSenders(ctx, manager);
  ctx.Service<channel::BotSlots>().SetQq(std::make_shared<ChannelBot>(manager));
  group.AddLifecycle({.name = "qq.connections",
                      .start = [&manager, &ctx]() -> Result<> {
                        // Must precede Spawn, since a manager that was stopped refuses new tasks
                        // until it is resumed.
                        manager.Resume();
                        // In local mode no channel is connected at start. Otherwise the channels
                        // connect one after the other on a task, so start returns without waiting
                        // for them.
                        if (!ctx.local_mode)
                          manager.Spawn([&manager] { manager.StartEnabled(manager.base()); });
                        return Ok();
                      },
                      .stop = [&manager] { manager.Stop(); }});
}

}  // namespace orv::agent::qq
