/*
 * Puts the four IM bots behind the common Adapter interface and keeps the two lookups this needs.
 * BotSlots holds the current bot of each kind under a mutex, and Registry maps a channel type to
 * its adapter. A call goes from Registry::Find to an adapter, which fetches its bot from the slots
 * at that moment and passes the request on. Adapters keep no bot themselves, so one that is set or
 * replaced later is used from the next call. With an empty slot, connecting and sending fail with
 * a 503, while status and disconnect still give an ordinary answer.
 */
#include <utility>
#include <vector>

#include "common/response/response.h"

#include "common/record/json_text.h"
#include "modules/agent/channel/adapter.h"
#include "modules/agent/channel/values.h"

namespace orv::agent::channel {

// The slot's reference to a replaced bot is dropped while mu_ is held. If it was the last one, the
// bot's destructor runs under the lock and must not call back into these slots, since the mutex is
// not recursive. The other setters work the same way.
void BotSlots::SetQq(std::shared_ptr<QqBot> bot) {
  std::lock_guard lock(mu_);
  qq_ = std::move(bot);
}

void BotSlots::SetFeishu(std::shared_ptr<FeishuBot> bot) {
  std::lock_guard lock(mu_);
  feishu_ = std::move(bot);
}

void BotSlots::SetWecom(std::shared_ptr<WecomBot> bot) {
  std::lock_guard lock(mu_);
  wecom_ = std::move(bot);
}

std::shared_ptr<WecomBot> BotSlots::Wecom() const {
  std::lock_guard lock(mu_);
  return wecom_;
}

// Returns a shared copy, so the lock is held only for the copying and not during the bot's work,
// and a caller's bot stays alive even if the slot is replaced meanwhile.
std::shared_ptr<QqBot> BotSlots::Qq() const {
  std::lock_guard lock(mu_);
  return qq_;
}

std::shared_ptr<FeishuBot> BotSlots::Feishu() const {
  std::lock_guard lock(mu_);
  return feishu_;
}

void BotSlots::SetWeixin(std::shared_ptr<WeixinBot> bot) {
  std::lock_guard lock(mu_);
  weixin_ = std::move(bot);
}

std::shared_ptr<WeixinBot> BotSlots::Weixin() const {
  std::lock_guard lock(mu_);
  return weixin_;
}

// The adapter must not be null, as its type is read here to form the key. Adding a second adapter
// of the same type destroys the first, which would leave pointers from an earlier Find dangling,
// so adding belongs before any lookup.
void Registry::Add(std::unique_ptr<Adapter> adapter) {
  std::string type = adapter->Type();
  items_[std::move(type)] = std::move(adapter);
}

// The registry keeps ownership: the pointer is valid only as long as the registry holds that
// adapter. The map's transparent comparison lets a string_view be looked up without building a
// string.
const Adapter* Registry::Find(std::string_view type) const {
  auto it = items_.find(type);
  return it == items_.end() ? nullptr : it->second.get();
}

namespace {

// The first of the keys whose value reads empty fails with the message.
Result<> RequireFilled(const Json& config, const std::vector<std::string_view>& keys, std::string_view message) {
  // The message is the same whichever key is empty, so it has to name all the fields the user must
  // fill in. Callers pass the keys without which their bot cannot be connected.
  for (auto key : keys) {
    if (StringValue(config, key).empty()) return Fail(response::BadRequest(std::string(message)));
  }
  return Ok();
}

// The pattern the Feishu and WeCom adapters follow too: check the config, fetch the bot, pass the
// call on. They differ in the required keys, the texts and the arguments of SendText.
class QqAdapter final : public Adapter {
 public:
  explicit QqAdapter(const BotSlots& bots) : bots_(bots) {}

  Result<std::string> Connect(const ContextPtr& ctx, const model::Channel& channel) const override {
    // The config is checked before the slot, so incomplete credentials are answered with a 400
    // even while the bot is missing. The parsed object serves this check only; the bot receives
    // the whole channel.
    if (auto valid = ValidateConfig(record::JsonTextObject(channel.config_json)); !valid) return Fail(valid.error());
    auto bot = bots_.Qq();
    if (!bot) return Fail(response::HTTPError(503, std::string(kQqNotEnabled)));
    return bot->Connect(ctx, channel);
  }
  std::optional<bool> ConnectionStatus(const ContextPtr&, const model::Channel& channel) const override {
    auto bot = bots_.Qq();
    // The expression is a plain bool, so the optional is filled in either case: an empty slot
    // reads as not connected rather than as unknown.
    return bot && bot->IsRunning(channel.id);
  }
  // The config is not checked here, so a channel whose credentials were since emptied can still be
  // disconnected. Without a bot nothing can be running, and a fixed text stands for its message.
  std::string Disconnect(const ContextPtr& ctx, const model::Channel& channel) const override {
    auto bot = bots_.Qq();
    return bot ? bot->Disconnect(ctx, channel.id) : "QQ WebSocket 已断开";
  }
  std::string Label() const override { return "QQ"; }
  Result<Json> SendText(const ContextPtr& ctx, const model::Channel& channel, std::string_view target_id,
                        std::string_view text) const override {
    auto bot = bots_.Qq();
    if (!bot) return Fail(response::HTTPError(503, std::string(kQqNotEnabled)));
    // Scope "c2c" addresses a single user, so a group id does not belong in target_id on this
    // path. The empty reply_to makes it a message of its own and not an answer to a received one.
    return bot->SendText(ctx, channel, "c2c", target_id, "", text);
  }
  std::string Type() const override { return "qq"; }
  Result<> ValidateConfig(const Json& config) const override {
    return RequireFilled(config, {"app_id", "app_secret"}, "请填写 QQ 机器人的 AppID 和 AppSecret");
  }

 private:
  // Refers to the slots and not to a bot, which is what lets the adapter be built before its slot
  // is filled.
  const BotSlots& bots_;
};

class FeishuAdapter final : public Adapter {
 public:
  explicit FeishuAdapter(const BotSlots& bots) : bots_(bots) {}

  Result<std::string> Connect(const ContextPtr& ctx, const model::Channel& channel) const override {
    if (auto valid = ValidateConfig(record::JsonTextObject(channel.config_json)); !valid) return Fail(valid.error());
    auto bot = bots_.Feishu();
    if (!bot) return Fail(response::HTTPError(503, std::string(kFeishuNotEnabled)));
    return bot->Connect(ctx, channel);
  }
  std::optional<bool> ConnectionStatus(const ContextPtr&, const model::Channel& channel) const override {
    auto bot = bots_.Feishu();
    return bot && bot->IsRunning(channel.id);
  }
  std::string Disconnect(const ContextPtr& ctx, const model::Channel& channel) const override {
    auto bot = bots_.Feishu();
    return bot ? bot->Disconnect(ctx, channel.id) : "连接已断开";
  }
  std::string Label() const override { return "飞书"; }
  Result<Json> SendText(const ContextPtr& ctx, const model::Channel& channel, std::string_view target_id,
                        std::string_view text) const override {
    auto bot = bots_.Feishu();
    if (!bot) return Fail(response::HTTPError(503, std::string(kFeishuNotEnabled)));
    return bot->SendText(ctx, channel, target_id, text);
  }
  std::string Type() const override { return "feishu"; }
  // The keys are the same as for QQ, but they are read from this channel's own config.
  Result<> ValidateConfig(const Json& config) const override {
    return RequireFilled(config, {"app_id", "app_secret"}, "请填写完整的飞书配置");
  }

 private:
  const BotSlots& bots_;
};

class WecomAdapter final : public Adapter {
 public:
  explicit WecomAdapter(const BotSlots& bots) : bots_(bots) {}

  Result<std::string> Connect(const ContextPtr& ctx, const model::Channel& channel) const override {
    if (auto valid = ValidateConfig(record::JsonTextObject(channel.config_json)); !valid) return Fail(valid.error());
    auto bot = bots_.Wecom();
    if (!bot) return Fail(response::HTTPError(503, std::string(kWecomNotEnabled)));
    return bot->Connect(ctx, channel);
  }
  std::optional<bool> ConnectionStatus(const ContextPtr&, const model::Channel& channel) const override {
    auto bot = bots_.Wecom();
    return bot && bot->IsRunning(channel.id);
  }
  std::string Disconnect(const ContextPtr& ctx, const model::Channel& channel) const override {
    auto bot = bots_.Wecom();
    return bot ? bot->Disconnect(ctx, channel.id) : "企业微信 WebSocket 已断开";
  }
  std::string Label() const override { return "企业微信"; }
  Result<Json> SendText(const ContextPtr& ctx, const model::Channel& channel, std::string_view target_id,
                        std::string_view text) const override {
    auto bot = bots_.Wecom();
    if (!bot) return Fail(response::HTTPError(503, std::string(kWecomNotEnabled)));
    // target_id is handed on as the bot's receive id or chat id unchanged, so the caller must
    // supply the kind of id the channel expects: here a group's chat id or a user's id.
    return bot->SendText(ctx, channel, target_id, text);
  }
  std::string Type() const override { return "wecom"; }
  Result<> ValidateConfig(const Json& config) const override {
    return RequireFilled(config, {"bot_id", "secret"}, "请填写企业微信智能机器人的 Bot ID 和 Secret");
  }

 private:
  const BotSlots& bots_;
};

// A Weixin channel needs no config of its own: the bot token comes later, from the QR login.
class WeixinAdapter final : public Adapter {
 public:
  explicit WeixinAdapter(const BotSlots& bots) : bots_(bots) {}

  // Goes straight to the slot without a config check, so a channel that has not been through the
  // QR login also reaches the bot, and the outcome is the bot's to report.
  Result<std::string> Connect(const ContextPtr& ctx, const model::Channel& channel) const override {
    auto bot = bots_.Weixin();
    if (!bot) return Fail(response::HTTPError(503, std::string(kWeixinNotEnabled)));
    return bot->Connect(ctx, channel);
  }
  std::optional<bool> ConnectionStatus(const ContextPtr&, const model::Channel& channel) const override {
    auto bot = bots_.Weixin();
    return bot && bot->IsRunning(channel.id);
  }
  std::string Disconnect(const ContextPtr& ctx, const model::Channel& channel) const override {
    auto bot = bots_.Weixin();
    return bot ? bot->Disconnect(ctx, channel.id) : "微信消息通道已断开";
  }
  std::string Label() const override { return "微信"; }
  Result<Json> SendText(const ContextPtr& ctx, const model::Channel& channel, std::string_view target_id,
                        std::string_view text) const override {
    auto bot = bots_.Weixin();
    if (!bot) return Fail(response::HTTPError(503, std::string(kWeixinNotEnabled)));
    // The empty string is the context token: the Adapter interface has no parameter for one, so a
    // text sent this way goes out without it.
    return bot->SendText(ctx, channel, target_id, "", text);
  }
  std::string Type() const override { return "weixin"; }
  Result<> ValidateConfig(const Json&) const override { return Ok(); }

 private:
  const BotSlots& bots_;
};

}  // namespace

// The adapter classes are local to this translation unit, so these functions are how other code
// obtains them.
std::unique_ptr<Adapter> NewQqAdapter(const BotSlots& bots) { return std::make_unique<QqAdapter>(bots); }
std::unique_ptr<Adapter> NewFeishuAdapter(const BotSlots& bots) { return std::make_unique<FeishuAdapter>(bots); }
std::unique_ptr<Adapter> NewWecomAdapter(const BotSlots& bots) { return std::make_unique<WecomAdapter>(bots); }
std::unique_ptr<Adapter> NewWeixinAdapter(const BotSlots& bots) { return std::make_unique<WeixinAdapter>(bots); }

// Adapters are registered whether or not their slot is filled, so a known type without a bot is
// found and answers 503, while an unknown type gives nullptr from Find. A new kind of channel has
// to be added here to be found.
std::unique_ptr<Registry> NewRegistry(const BotSlots& bots) {
  auto registry = std::make_unique<Registry>();
  registry->Add(NewQqAdapter(bots));
  registry->Add(NewFeishuAdapter(bots));
  registry->Add(NewWecomAdapter(bots));
  registry->Add(NewWeixinAdapter(bots));
  return registry;
}

}  // namespace orv::agent::channel
