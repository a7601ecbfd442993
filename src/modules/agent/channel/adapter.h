#pragma once
// One surface over the IM bots: the routes, the desktop lifecycle and the install flows
// validate, connect, disconnect and query any channel through its type's Adapter without
// knowing its kind. A Channel handed to an adapter carries its config opened (credentials in
// plain text, see credentials.h); it never leaves the process that way.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "modules/agent/model/channel.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::channel {

class Adapter {
 public:
  virtual ~Adapter() = default;
  // The bot's status message ("QQ WebSocket 连接已启动").
  virtual Result<std::string> Connect(const ContextPtr& ctx, const model::Channel& channel) const = 0;
  // Absent when the state cannot be told.
  virtual std::optional<bool> ConnectionStatus(const ContextPtr& ctx, const model::Channel& channel) const = 0;
  // Never fails; the bot's message, whether or not the channel was connected.
  virtual std::string Disconnect(const ContextPtr& ctx, const model::Channel& channel) const = 0;
  virtual std::string Label() const = 0;
  virtual Result<Json> SendText(const ContextPtr& ctx, const model::Channel& channel, std::string_view target_id,
                                std::string_view text) const = 0;
  // The channel_type it serves.
  virtual std::string Type() const = 0;
  // A 400 naming what is missing, or nothing when the config is usable.
  virtual Result<> ValidateConfig(const Json& config) const = 0;
};

// What the QQ adapter asks of the QQ bot manager.
class QqBot {
 public:
  virtual ~QqBot() = default;
  virtual Result<std::string> Connect(const ContextPtr& ctx, const model::Channel& channel) = 0;
  virtual std::string Disconnect(const ContextPtr& ctx, int64_t channel_id) = 0;
  virtual bool IsRunning(int64_t channel_id) = 0;
  // scope "c2c" or "group"; reply_to is a received message id or empty.
  virtual Result<Json> SendText(const ContextPtr& ctx, const model::Channel& channel, std::string_view scope,
                                std::string_view target_id, std::string_view reply_to, std::string_view text) = 0;
};

// What the WeCom adapter asks of the WeCom bot manager.
class WecomBot {
 public:
  virtual ~WecomBot() = default;
  virtual Result<std::string> Connect(const ContextPtr& ctx, const model::Channel& channel) = 0;
  virtual std::string Disconnect(const ContextPtr& ctx, int64_t channel_id) = 0;
  virtual bool IsRunning(int64_t channel_id) = 0;
  // A markdown message to a chat (a group's chat id or a user's id).
  virtual Result<Json> SendText(const ContextPtr& ctx, const model::Channel& channel, std::string_view chat_id,
                                std::string_view text) = 0;
};

// What the Feishu adapter asks of the Feishu bot.
class FeishuBot {
 public:
  virtual ~FeishuBot() = default;
  virtual Result<std::string> Connect(const ContextPtr& ctx, const model::Channel& channel) = 0;
  virtual std::string Disconnect(const ContextPtr& ctx, int64_t channel_id) = 0;
  virtual bool IsRunning(int64_t channel_id) = 0;
  // A plain text to an open_id.
  virtual Result<Json> SendText(const ContextPtr& ctx, const model::Channel& channel, std::string_view receive_id,
                                std::string_view text) = 0;
};

// What both Weixin login routes answer.
struct WeixinLogin {
  std::string login_id;
  std::string qrcode_url;
  std::string status;
  std::string message;
};

// What the Weixin adapter and the login routes ask of the Weixin bot manager.
class WeixinBot {
 public:
  virtual ~WeixinBot() = default;
  virtual Result<std::string> Connect(const ContextPtr& ctx, const model::Channel& channel) = 0;
  virtual std::string Disconnect(const ContextPtr& ctx, int64_t channel_id) = 0;
  virtual bool IsRunning(int64_t channel_id) = 0;
  // A text to a Weixin user; the context token may be empty.
  virtual Result<Json> SendText(const ContextPtr& ctx, const model::Channel& channel, std::string_view user_id,
                                std::string_view context_token, std::string_view text) = 0;
  // A QR login of the channel: the code to scan, then its state until confirmed.
  virtual Result<WeixinLogin> StartLogin(const ContextPtr& ctx, const model::Channel& channel) = 0;
  virtual Result<WeixinLogin> PollLogin(const ContextPtr& ctx, const model::Channel& channel,
                                        std::string_view login_id, std::string_view verify_code) = 0;
};

// The bots of one server, filled by the modules that make them before the channel routes take
// requests; an empty slot is a kind of channel that this build does not run yet. A service of
// the module context.
class BotSlots {
 public:
  void SetQq(std::shared_ptr<QqBot> bot);
  void SetFeishu(std::shared_ptr<FeishuBot> bot);
  void SetWecom(std::shared_ptr<WecomBot> bot);
  std::shared_ptr<QqBot> Qq() const;
  std::shared_ptr<FeishuBot> Feishu() const;
  std::shared_ptr<WecomBot> Wecom() const;
  void SetWeixin(std::shared_ptr<WeixinBot> bot);
  std::shared_ptr<WeixinBot> Weixin() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<QqBot> qq_;
  std::shared_ptr<FeishuBot> feishu_;
  std::shared_ptr<WecomBot> wecom_;
  std::shared_ptr<WeixinBot> weixin_;
};

// What the channel kinds are answered as while their bot is missing.
inline constexpr std::string_view kQqNotEnabled = "QQ 渠道尚未启用";
inline constexpr std::string_view kFeishuNotEnabled = "飞书渠道尚未启用";
inline constexpr std::string_view kWecomNotEnabled = "企业微信渠道尚未启用";
inline constexpr std::string_view kWeixinNotEnabled = "微信渠道尚未启用";

// The adapters of one server by channel type; built once and read-only after.
class Registry {
 public:
  void Add(std::unique_ptr<Adapter> adapter);
  // Nothing for a type no adapter serves (an empty type included).
  const Adapter* Find(std::string_view type) const;

 private:
  std::map<std::string, std::unique_ptr<Adapter>, std::less<>> items_;
};

// The QQ, Feishu and WeCom adapters over the server's bot slots (borrowed: they outlive the registry).
std::unique_ptr<Adapter> NewQqAdapter(const BotSlots& bots);
std::unique_ptr<Adapter> NewFeishuAdapter(const BotSlots& bots);
std::unique_ptr<Adapter> NewWecomAdapter(const BotSlots& bots);
std::unique_ptr<Adapter> NewWeixinAdapter(const BotSlots& bots);
// The registry of every kind this build serves.
std::unique_ptr<Registry> NewRegistry(const BotSlots& bots);

}  // namespace orv::agent::channel
