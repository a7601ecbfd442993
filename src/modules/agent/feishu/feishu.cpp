/*
 * Connects the Feishu bot to the rest of the server by turning outgoing texts, media, scheduled
 * replies and connection requests into calls on Manager and Service. Register attaches the manager
 * to the module context first, then installs the senders, the reply function and the bot slot, and
 * lastly the lifecycle and the routes. The installed callbacks keep references to the context and
 * the manager, so both must outlive them. The channel senders open the credentials from the
 * channel row they are given at send time, and nothing here caches them.
 */
#include "modules/agent/feishu/feishu.h"

#include "common/secret/secret.h"
#include "modules/agent/channel/adapter.h"
#include "modules/agent/channeloutbound/outbound.h"
#include "modules/agent/feishu/manager.h"
#include "modules/agent/feishu/routes.h"
#include "modules/agent/feishu/service.h"
#include "modules/agent/feishu/texts.h"
#include "modules/agent/kit/feishu_reply.h"
#include "modules/agent/model/channel_credentials.h"
#include "platform/core/strings.h"

namespace orv::agent::feishu {

namespace {

struct Credentials {
  std::string app_id;
  std::string app_secret;
};

Credentials CredentialsOf(const ::orv::contract::ModuleContext& ctx, const model::Channel& channel) {
  // A config that does not open becomes an empty object, so both fields come back empty and no
  // error is reported from here.
  const Json config =
      model::OpenChannelConfig(ctx.Service<secret::KeyCache>(), channel.config_json).value_or(Json::object());
  return {StringValue(config, "app_id"), StringValue(config, "app_secret")};
}

// The manager as the channel routes and the desktop lifecycle see a Feishu bot.
class ChannelBot : public channel::FeishuBot {
 public:
  ChannelBot(const ::orv::contract::ModuleContext& ctx, Manager& manager) : ctx_(ctx), manager_(manager) {}

  Result<std::string> Connect(const ContextPtr& ctx, const model::Channel& channel) override {
    return manager_.Connect(ctx, channel);
  }
  std::string Disconnect(const ContextPtr& ctx, int64_t channel_id) override {
    return manager_.Disconnect(ctx, channel_id);
  }
  bool IsRunning(int64_t channel_id) override { return manager_.IsRunning(channel_id); }
  Result<Json> SendText(const ContextPtr& ctx, const model::Channel& channel, std::string_view receive_id,
                        std::string_view text) override {
    const auto [app_id, app_secret] = CredentialsOf(ctx_, channel);
    // The fourth field, the receive id type, is passed on empty here, while the outbound senders
    // below fill in "open_id" themselves.
    return Service::ForContext(ctx_)->SendText(ctx, {app_id, app_secret, std::string(receive_id), "", std::string(text)});
  }

 private:
  const ::orv::contract::ModuleContext& ctx_;
  Manager& manager_;
};

// An image, else a file of the Feishu type its extension gives, after the caption when there is one.
Result<Json> SendMedia(const ContextPtr& run, const Service& service, const Credentials& c, const std::string& target,
                       const std::string& target_type, const confined::PlacedFile& file, const std::string& kind,
                       const std::string& caption) {
  const std::string type = target_type.empty() ? "open_id" : target_type;
  // The caption goes first, and a failure ends the call before anything is uploaded, so a file
  // never arrives without its caption. A caption of only spaces counts as none.
  if (!str::Trim(caption).empty())
    if (auto sent = service.SendSmartText(run, c.app_id, c.app_secret, target, type, caption); !sent)
      return Fail(sent.error());
  // The kind is compared in lower case, so "Image" and "IMAGE" also take this path. Whatever else
  // arrives, an empty kind included, is sent as a file.
  if (str::ToLower(kind) == "image") {
    auto key = service.UploadImage(run, c.app_id, c.app_secret, file);
    if (!key) return Fail(key.error());
    return service.SendImage(run, c.app_id, c.app_secret, target, type, *key);
  }
  // The upload has to come first because the message carries only the key it returns.
  auto key = service.UploadFile(run, c.app_id, c.app_secret, file, DirectFileType(file.Name()));
  if (!key) return Fail(key.error());
  return service.SendFile(run, c.app_id, c.app_secret, target, type, *key);
}

// Texts and media to a chosen target of a channel (the shared channels). A Feishu session's own
// files are not sent: its chat has no session-file sender, and send_channel_file says so.
void RegisterSenders(const ::orv::contract::ModuleContext& ctx) {
  channeloutbound::RegisterText(ctx, "feishu", [&ctx](const ContextPtr& run, const channeloutbound::TextRequest& r) -> Result<Json> {
    const Credentials c = CredentialsOf(ctx, r.channel);
    auto sent = Service::ForContext(ctx)->SendSmartText(run, c.app_id, c.app_secret, r.target_id,
                                                        r.target_type.empty() ? "open_id" : r.target_type, r.content);
    if (!sent) return Fail(sent.error());
    // The caller learns how the text was sent, not what the platform answered.
    return Json{{"send_mode", "smart_text"}};
  });
  channeloutbound::RegisterMedia(ctx, "feishu", [&ctx](const ContextPtr& run, const channeloutbound::MediaRequest& r) {
    return SendMedia(run, *Service::ForContext(ctx), CredentialsOf(ctx, r.channel), r.target_id, r.target_type,
                     r.file, r.kind, r.caption);
  });
}

}  // namespace

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx) {
  Manager& manager = ctx.Service<Manager>();
  manager.Attach(ctx);
  RegisterSenders(ctx);
  ctx.Service<kit::FeishuReplySlot>().Install([&ctx](const ContextPtr& run, const kit::FeishuReply& reply) -> Result<> {
    return Service::ForContext(ctx)->AutoReplyText(run, reply.app_id, reply.app_secret, reply.receive_id,
                                                   reply.receive_id_type, reply.text);
  });
  ctx.Service<channel::BotSlots>().SetFeishu(std::make_shared<ChannelBot>(ctx, manager));
  group.AddLifecycle({.name = "feishu.connections",
                      .start = [&manager, &ctx]() -> Result<> {
                        // Resume runs before any task is spawned, and in local mode too; only the
                        // connecting of the enabled channels is left out there.
                        manager.Resume();
                        // Connecting runs as a task of the manager, so the server's start does not
                        // wait for the platform.
                        if (!ctx.local_mode) manager.Spawn([&manager] { manager.StartEnabled(manager.base()); });
                        return Ok();
                      },
                      .stop = [&manager] { manager.Stop(); }});
  RegisterRoutes(group, ctx);
}

}  // namespace orv::agent::feishu
