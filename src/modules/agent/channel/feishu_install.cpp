/*
 * Takes a scanned install from its first request to a stored and connected channel. Start opens a
 * registration and keeps a Session in sessions_; Poll moves that session on until the service says
 * "authorized", when Authorized inserts the channel and spawns Complete, which configures the app
 * and connects the bot in the background. The front end sees progress only through the session's
 * status. mu_ guards the map and base_, a session's own mu guards its changing fields, and the two
 * are never held together.
 */
#include "modules/agent/channel/feishu_install.h"

#include <fmt/format.h>

#include "common/auth/request.h"
#include "common/handler/body.h"
#include "common/record/answers.h"
#include "common/response/response.h"
#include "modules/agent/channel/module_state.h"
#include "modules/agent/channel/values.h"
#include "modules/agent/feishuapi/registration.h"
#include "modules/agent/feishuauth/redirect.h"
#include "modules/agent/model/channel_credentials.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"

namespace orv::agent::channel {

using Clock = SinceBoot;

namespace {

constexpr std::string_view kNoInstall = "扫码连接任务不存在或已过期";
// A session outlives its code by this much, so a late poll is told "expired" and not 404.
constexpr std::chrono::minutes kKeepAfterExpiry{10};
// The two steps have separate limits, each counted from the start of its own call, so slow
// configuring takes nothing from connecting: 20 s and 18 s, 38 s together.
constexpr std::chrono::seconds kConfigureLimit{20};
constexpr std::chrono::seconds kConnectLimit{18};

// Writes two digits per byte, high half first: 0xA7 becomes "a7", and 16 bytes give 32 characters.
// A failed random source gives nullopt, which Start turns into a 500.
std::optional<std::string> RandomHex(size_t bytes) {
  auto random = crypto::RandomBytes(bytes);
  if (!random) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : *random) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

int64_t Seconds(std::chrono::seconds d) { return d.count(); }

// Only the test trims; text that isn't blank is returned with its spaces. Blank becomes nullopt,
// so an error that never happened is no value in the answer.
std::optional<std::string> UnlessBlank(const std::string& text) {
  if (str::TrimView(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

struct FeishuInstaller::Session {
  std::mutex mu;
  std::string id;
  // Fixed before the session enters the map, as is expires_at. Find and the sweep in Start read
  // them under mu_ alone, so they must not change later.
  int64_t user_id = 0;
  std::string name;
  std::string description;
  std::string role_id;
  bool allow_external_ai = false;
  std::string device_code;
  std::string base_url;
  std::chrono::seconds interval{0};
  Clock::time_point expires_at;
  Clock::time_point next_poll_at;
  std::string status;
  std::string message;
  // 0 until the insert succeeds. Poll uses it to choose between asking the service and reporting
  // on the completion task.
  int64_t channel_id = 0;
  std::string configuration_error;
  std::string connection_error;

  // Takes no lock: the caller holds mu, or, in Start, nobody else has the session yet.
  void Set(std::string new_status, std::string new_message) {
    status = std::move(new_status);
    message = std::move(new_message);
  }
  // The poll answer as it stands; channel is the completed channel's answer.
  Json Answer(Json channel = nullptr) const {
    FeishuInstallPollAnswer a;
    a.status = status;
    a.message = message;
    a.done = !channel.is_null();
    a.channel = std::move(channel);
    a.configuration_error = UnlessBlank(configuration_error);
    a.connection_error = UnlessBlank(connection_error);
    a.interval = Seconds(interval);
    return record::ToJson(a);
  }
};

FeishuInstaller::FeishuInstaller(const Module& module)
    : module_(module), base_(Context::WithCancel(Context::Background())) {}

FeishuInstaller::~FeishuInstaller() { Stop(); }

Clock::time_point FeishuInstaller::Now() const { return module_.ctx.Service<FeishuInstallClock>().now(); }

void FeishuInstaller::Stop() {
  {
    std::lock_guard lock(mu_);
    base_->Cancel();
  }
  tasks_.Stop();
}

void FeishuInstaller::Resume() {
  {
    std::lock_guard lock(mu_);
    // A cancelled context stays cancelled, so a new one is needed after Stop. Without a Stop
    // before it, the current one is kept and running tasks can still be cancelled. This precedes
    // Reopen so that new tasks find a live context.
    if (base_->Done()) base_ = Context::WithCancel(Context::Background());
  }
  tasks_.Reopen();
}

// The registration service unreachable or answering nonsense is an outside failure: 502.
// Anything else (an address the settings got wrong) is the server's.
namespace {
Error RegistrationFailed(const Error& e) {
  return response::HTTPError(e.Is(ErrorCode::kIO) ? 502 : 500, e.message);
}
}  // namespace

Result<Json> FeishuInstaller::Start(const http::Request& r, const identity::User& user) {
  FeishuInstallStartBody body;
  auto decoded = auth::ParseBody(r);
  if (!decoded || !decoded->is_object() || !handler::Decode(*decoded, body))
    return Fail(response::BadRequest("请求参数格式错误"));
  const std::string name(str::TrimView(body.name));
  if (name.empty()) return Fail(response::BadRequest("请填写渠道名称"));
  const std::string role_id(str::TrimView(body.role_id.value_or("")));
  // Checked before the registration begins, so an unusable role is refused without calling the
  // service.
  if (auto ok = ValidateRole(module_, user.id, role_id); !ok) return Fail(ok.error());
  const std::string description(str::TrimView(body.description.value_or("")));

  auto client = feishuapi::RegistrationClient::ForContext(module_.ctx);
  auto begun = client.Begin(r.ctx, name, description);
  if (!begun) return Fail(RegistrationFailed(begun.error()));
  auto id = RandomHex(16);
  if (!id) return Fail(response::HTTPError(500, "生成扫码连接任务失败"));

  auto s = std::make_shared<Session>();
  const Clock::time_point now = Now();
  s->id = *id;
  s->user_id = user.id;
  s->name = name;
  s->description = description;
  s->role_id = role_id;
  s->allow_external_ai = body.allow_external_ai_messages;
  s->device_code = begun->device_code;
  s->base_url = begun->base_url;
  s->interval = begun->interval;
  s->expires_at = now + begun->expires_in;
  // Due at once: the first poll goes to the service without waiting an interval.
  s->next_poll_at = now;
  s->Set("pending", "请使用飞书扫码创建并授权应用");
  {
    std::lock_guard lock(mu_);
    // Old sessions are dropped only here, when another install starts. One whose code expired at
    // minute 10 goes with the first Start after minute 20. A task or poll still using it holds its
    // own shared pointer.
    std::erase_if(sessions_, [&](const auto& entry) { return entry.second->expires_at + kKeepAfterExpiry < now; });
    sessions_[s->id] = s;
  }
  // Reading s without its lock is fine here: the caller doesn't know the id yet, so no poll can be
  // changing it.
  FeishuInstallStartAnswer a{.install_id = s->id,
                             .qrcode_url = begun->qrcode_url,
                             .user_code = begun->user_code,
                             .status = s->status,
                             .message = s->message,
                             .interval = Seconds(s->interval),
                             .expires_in = Seconds(begun->expires_in)};
  return record::ToJson(a);
}

FeishuInstaller::SessionPtr FeishuInstaller::Find(const std::string& id, int64_t user_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // Another user's install looks the same as an unknown id, and Poll answers 404 for both.
  if (it == sessions_.end() || it->second->user_id != user_id) return nullptr;
  return it->second;
}

Result<Json> FeishuInstaller::Poll(const http::Request& r, const identity::User& user) {
  SessionPtr s = Find(r.Param("install_id"), user.id);
  if (!s) return Fail(response::NotFound(std::string(kNoInstall)));
  // Held through the service call and the insert: polls of one install take turns, and one
  // install makes at most one channel.
  std::lock_guard lock(s->mu);
  // Comes before the expiry test, so a code that runs out during configuring doesn't spoil an
  // install whose channel exists. Until "completed", the answer carries the status without the
  // channel.
  if (s->channel_id != 0) {
    if (s->status != "completed") return s->Answer();
    auto channel = db::FindById(module_.DB(), model::ChannelModel(), s->channel_id);
    if (!channel) return Fail(response::HTTPError(500, channel.error().message));
    auto answer = ChannelResponse(module_, *channel);
    if (!answer) return Fail(response::HTTPError(500, answer.error().message));
    return s->Answer(std::move(*answer));
  }
  const Clock::time_point now = Now();
  if (now > s->expires_at) {
    s->Set("expired", "二维码已过期，请重新生成");
    return s->Answer();
  }
  // An early poll gets the last known state and makes no outside call: with a 5 s interval, a poll
  // 2 s after the last answer stops here.
  if (s->next_poll_at > now) return s->Answer();

  auto client = feishuapi::RegistrationClient::ForContext(module_.ctx);
  auto polled = client.Poll(r.ctx, s->base_url, s->device_code, s->interval);
  if (!polled) {
    s->Set("failed", polled.error().message);
    return s->Answer();
  }
  // The service may move the install to another address or change the pace; the next poll and
  // Complete use the values kept here.
  s->base_url = polled->base_url;
  s->interval = polled->interval;
  s->Set(polled->status, polled->message);
  // The clock is read again because the call took time; the interval runs from the answer, not
  // from the request.
  s->next_poll_at = Now() + s->interval;
  if (polled->status != "authorized") return s->Answer();
  return Authorized(s, polled->app_id, polled->app_secret, polled->owner_open_id);
}

// Stores the new app as the caller's channel and starts its completion. Called under s.mu.
Result<Json> FeishuInstaller::Authorized(const SessionPtr& session, const std::string& app_id, const std::string& app_secret,
                                         const std::string& owner_open_id) {
  Session& s = *session;
  Json config = Json::object();
  config["app_id"] = app_id;
  config["app_secret"] = app_secret;
  config["owner_open_id"] = owner_open_id;
  config["install_mode"] = "scan";
  config["connection_mode"] = "websocket";
  config["require_mention"] = true;
  if (s.allow_external_ai) config["allow_external_ai_messages"] = true;

  model::Channel c;
  c.user_id = s.user_id;
  c.name = s.name;
  c.channel_type = "feishu";
  c.description = s.description;
  // The role may have been lost since Start checked it. The app already exists by now, so the
  // channel is stored without a role and the install goes on.
  auto role = UsableRole(module_, s.user_id, s.role_id);
  c.role_id = role && *role ? s.role_id : "";
  c.is_enabled = true;
  // The insert is tried only with a sealed config; a failure of either step ends in the same
  // "failed" answer, with channel_id still 0.
  auto sealed = model::SealedChannelConfigText(module_.Keys(), std::move(config));
  Result<> stored = sealed ? Result<>(Ok()) : Result<>(Fail(sealed.error()));
  if (sealed) {
    c.config_json = std::move(*sealed);
    stored = db::Insert(module_.DB(), model::ChannelModel(), c);
  }
  if (!stored) {
    s.Set("failed", "飞书应用已创建，但渠道保存失败: " + stored.error().message);
    return s.Answer();
  }
  s.channel_id = c.id;
  s.Set("configuring", "应用已创建，正在配置权限、事件和回调");
  // The task holds the session by shared pointer, so it survives a sweep of the map. Its first
  // status change waits until Poll releases the session's lock.
  if (!tasks_.Spawn([this, session, id = c.id, base_url = s.base_url] { Complete(session, id, base_url); }))
    log::Printf("[Feishu] 扫码安装的后续配置未能启动 channel_id={}", c.id);
  return s.Answer();
}

void FeishuInstaller::Complete(const SessionPtr& s, int64_t channel_id, const std::string& base_url) {
  ContextPtr base;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock because Resume may replace base_; this task stays with the context it
    // began with.
    base = base_;
  }
  auto channel = db::FindById(module_.DB(), model::ChannelModel(), channel_id);
  Result<> configured = Ok();
  if (!channel) {
    configured = Fail(channel.error());
  } else {
    auto config = model::OpenChannelConfig(module_.Keys(), channel->config_json);
    if (!config) {
      configured = Fail(config.error());
    } else {
      auto client = feishuapi::RegistrationClient::ForContext(module_.ctx);
      const std::string redirect = module_.ctx.Service<feishuauth::RedirectAddress>().URI();
      configured = client.ConfigureApplication(Context::WithTimeout(base, kConfigureLimit),
                                               StringValue(*config, "app_id"), StringValue(*config, "app_secret"),
                                               base_url, redirect);
    }
  }
  {
    // Locked only for the update, so polls are answered while the outside calls run. A
    // configuration error is recorded and connecting is still tried.
    std::lock_guard lock(s->mu);
    if (!configured) s->configuration_error = configured.error().message;
    s->Set("connecting", "开发配置已处理，正在建立 WebSocket 连接");
  }
  // This text stands when the channel row could not be read, as the block below is then skipped.
  Result<std::string> connected = Fail("飞书渠道不存在");
  if (channel) {
    const Adapter* feishu = module_.registry->Find("feishu");
    // The bot reads its credentials in clear, as the connect route hands them over.
    auto opened = model::OpenedChannel(module_.Keys(), *channel);
    if (!feishu) {
      connected = Fail("不支持的渠道类型");
    } else if (!opened) {
      connected = Fail(opened.error());
    } else {
      connected = feishu->Connect(Context::WithTimeout(base, kConnectLimit), *opened);
    }
  }
  std::lock_guard lock(s->mu);
  if (!connected) s->connection_error = connected.error().message;
  // Set even after errors, because the channel itself exists; the two error fields tell the user
  // which step went wrong.
  s->Set("completed", "飞书渠道创建成功");
}

}  // namespace orv::agent::channel
