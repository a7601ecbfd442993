/*
 * Keeps one WebSocket per WeCom channel alive and turns it into a request/reply interface plus a
 * stream of callbacks. Connect registers a client and waits for the first outcome, while the
 * client's task loops over dial, subscribe, heartbeat and wait. Incoming frames split in OnFrame:
 * pushes go to the callback handler on a task of their own, and the rest goes to OnReply, which
 * wakes the Call that registered the same request id. Every ending of a socket passes through
 * EndLink, which fails the requests still waiting. Attach has to come before Connect, and Stop
 * cancels clients before it waits for their tasks.
 */
#include "modules/agent/wecom/manager.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "build_settings.h"
#include "common/secret/secret.h"
#include "modules/agent/model/channel_credentials.h"
#include "platform/core/context_wait.h"
#include "platform/core/logf.h"
#include "platform/core/loopback.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"
#include "platform/net/io_threads.h"
#include "platform/net/proxy.h"
#include "platform/net/websocket.h"

namespace orv::agent::wecom {
namespace {

constexpr std::string_view kUserAgent = "orvane-ai/1.0";
constexpr std::string_view kSubscribe = "aibot_subscribe";
// 4 << 20 is 4,194,304 bytes (4 MiB), handed to the socket as the largest incoming message.
constexpr size_t kMaxFrameBytes = 4 << 20;

// Decides the route in OnFrame. A command not listed here is treated as a reply and dropped unless
// its request id is being waited for.
bool IsPush(std::string_view cmd) { return cmd == "aibot_msg_callback" || cmd == "aibot_event_callback"; }

std::string HeaderRequestID(const Json& frame) {
  auto headers = frame.find("headers");
  return headers == frame.end() ? "" : StringValue(*headers, "req_id");
}

// A missing, null or non-numeric code counts as 0, which callers read as success.
int64_t ErrCode(const Json& frame) {
  auto it = frame.find("errcode");
  if (it == frame.end()) return 0;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

std::string ErrMsg(const Json& frame) {
  std::string text = StringValue(frame, "errmsg");
  return text.empty() ? "未知错误" : text;
}

// The subscription carries the bot's secret: only over TLS, or in the clear to this machine.
Result<> CheckEndpoint(std::string_view url) {
  if (IsSecureOrLoopbackURL(url, "wss", "ws")) return Ok();
  return Fail("企业微信 WebSocket 地址必须使用 wss: " + std::string(url), ErrorCode::kInvalid);
}

}  // namespace

std::string BuiltinEndpoint(const config::Settings& settings) {
  const auto& extra = settings.Sys.Extra;
  auto it = extra.find("wecom_bot_ws_url");
  std::string url = it != extra.end() ? str::Trim(it->second) : "";
  return url.empty() ? std::string(build::kWecomBotWsURL) : url;
}

// Non-string values come back as text, so an id stored as the number 1001 reads as "1001" and
// compares like the quoted form. A non-object gives "" instead of an error, which lets callers
// pass an unchecked "headers" value.
std::string StringValue(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return str::Trim(it->get<std::string>());
  return str::Trim(json::Dump(*it));
}

// The result 0 also stands for "no usable number": -3, 7.5, "42a" and a decimal text too large for
// 64 bits all give 0, while 7.0 gives 7 and " 42 " gives 42.
uint64_t UintValue(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return it->get<int64_t>() > 0 ? static_cast<uint64_t>(it->get<int64_t>()) : 0;
  if (it->is_number_float()) {
    double d = it->get<double>();
    return std::isfinite(d) && d > 0 && d == std::floor(d) ? static_cast<uint64_t>(d) : 0;
  }
  if (it->is_string()) {
    std::string text = str::Trim(it->get<std::string>());
    uint64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars stops at the first non-digit without an error, so the end position is compared
    // too; otherwise "42a" would pass as 42.
    return ec == std::errc() && end == text.data() + text.size() ? out : 0;
  }
  return 0;
}

std::string FirstNonEmpty(std::initializer_list<std::string> texts) {
  for (const auto& text : texts)
    if (auto trimmed = str::Trim(text); !trimmed.empty()) return trimmed;
  return "";
}

// The random part keeps ids of concurrent requests apart, which matters because the id is the key
// in pending_. Removing the four hyphens of a 36-character UUID leaves 32 digits.
std::string RequestID(std::string_view cmd) {
  std::string uuid = crypto::RandomUUID();
  std::erase(uuid, '-');
  return std::string(cmd) + "_" + str::ToLower(uuid);
}

// ---- Client ------------------------------------------------------------------

// One socket of a client: how it ended is decided once, and the connection loop waits on it.
struct Client::Link {
  // Null until Dial has returned, although handlers of the same link can already run by then.
  std::shared_ptr<net::ws::Connection> conn;
  // Set before the dial and not changed afterwards, so OnReply compares it without taking mu.
  std::string subscribe_id;
  // Guards acknowledged, ended and end_error; cv is signalled when either flag turns true.
  std::mutex mu;
  std::condition_variable cv;
  bool acknowledged = false;
  bool ended = false;
  std::optional<Error> end_error;  // why it ended, when the client ended it itself
};

// A request waiting for its reply: one slot, filled once without blocking.
struct Client::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Json> reply;
  // Set by EndLink when the socket is lost, so that Call can tell a lost link from a timeout.
  bool closed = false;
};

Client::Client(Manager& manager, model::Channel channel, Json config, std::string bot_id, std::string secret,
               ContextPtr ctx)
    : manager_(manager),
      channel_(std::move(channel)),
      config_(std::move(config)),
      bot_id_(std::move(bot_id)),
      secret_(std::move(secret)),
      ctx_(std::move(ctx)) {}

Client::~Client() { crypto::Wipe(secret_); }

bool Client::Connected() const {
  std::shared_lock lock(mu_);
  return connected_;
}

Result<> Client::WriteJSON(const Json& frame) {
  // write_mu_ is held through Send, so frames from different threads go out one at a time. mu_ is
  // held just long enough to copy the pointer, and that copy keeps the connection object alive if
  // EndLink resets ws_ meanwhile.
  std::lock_guard write(write_mu_);
  std::shared_ptr<net::ws::Connection> socket;
  {
    std::shared_lock lock(mu_);
    socket = ws_;
  }
  if (!socket) return Fail(std::string(kSocketMissing), ErrorCode::kIO);
  return socket->Send(json::Dump(frame));
}

// Blocks the calling thread until OnReply fills the waiter, EndLink closes it, ctx ends or the
// reply timeout passes. A caller that supplies its own id gets a conflict error while a request
// with that id is still pending.
Result<Json> Client::Call(const ContextPtr& ctx, const std::string& cmd, const Json* body, std::string req_id) {
  if (req_id.empty()) req_id = RequestID(cmd);
  auto waiter = std::make_shared<Waiter>();
  {
    std::unique_lock lock(mu_);
    if (pending_.contains(req_id)) return Fail("企业微信请求正在处理中: " + req_id, ErrorCode::kConflict);
    // Registered before the frame is written, because the reply can arrive on another thread
    // before WriteJSON returns and would find nobody waiting.
    pending_[req_id] = waiter;
  }
  struct Unregister {
    Client& client;
    const std::string& id;
    const std::shared_ptr<Waiter>& waiter;
    ~Unregister() {
      std::unique_lock lock(client.mu_);
      // The identity check matters after EndLink has emptied pending_: a later request may have
      // registered the same id, and its entry must stay.
      if (auto it = client.pending_.find(id); it != client.pending_.end() && it->second == waiter)
        client.pending_.erase(it);
    }
  } unregister{*this, req_id, waiter};

  Json frame = {{"cmd", cmd}, {"headers", {{"req_id", req_id}}}};
  if (body) frame["body"] = *body;
  if (auto written = WriteJSON(frame); !written) return Fail(written.error());

  std::unique_lock lock(waiter->mu);
  WaitCondition(ctx, lock, waiter->cv, [&] { return waiter->reply.has_value() || waiter->closed; },
            Context::Clock::now() + manager_.options().reply_timeout);
  std::optional<Json> reply = waiter->reply;
  const bool closed = waiter->closed;
  lock.unlock();

  // A reply that did arrive wins even if the link closed or the context ended at the same moment.
  if (!reply) {
    if (closed) return Fail(std::string(kLinkLost), ErrorCode::kIO);
    if (ctx->Done()) return Fail(ctx->Err(), ErrorCode::kCancelled);
    return Fail(std::string(kReplyTimeout), ErrorCode::kIO);
  }
  if (int64_t code = ErrCode(*reply); code != 0)
    return Fail(fmt::format("企业微信接口调用失败: {} ({})", ErrMsg(*reply), code), ErrorCode::kIO);
  return std::move(*reply);
}

// Lookup and insertion share one exclusive lock, so of two tasks holding the same message id
// exactly one gets true. Pruning starts with the 2049th entry and drops those older than six
// hours, so the table can stay above 2048 while its ids are recent.
bool Client::MarkSeen(const std::string& message_id) {
  constexpr size_t kPruneAbove = 2048;
  constexpr auto kForgetAfter = std::chrono::hours(6);
  std::unique_lock lock(mu_);
  if (seen_.contains(message_id)) return false;
  const auto now = SinceBoot::now();
  seen_[message_id] = now;
  if (seen_.size() > kPruneAbove)
    std::erase_if(seen_, [&](const auto& entry) { return now - entry.second > kForgetAfter; });
  return true;
}

size_t Client::SeenCount() const {
  std::shared_lock lock(mu_);
  return seen_.size();
}

void Client::AgeSeen(const std::string& message_id, SinceBoot::duration by) {
  std::unique_lock lock(mu_);
  if (auto it = seen_.find(message_id); it != seen_.end()) it->second -= by;
}

void Client::Start() {
  // The queued task does not keep the client alive by itself. Once it starts, self holds the
  // client for as long as Run lasts. The client must be owned by a shared_ptr for this to work.
  std::weak_ptr<Client> weak = weak_from_this();
  manager_.Spawn([weak] {
    if (auto self = weak.lock()) self->Run();
  });
}

void Client::Shutdown() {
  // Cancelled before the socket is closed: Run wakes from the lost connection, finds ctx_ done and
  // returns instead of dialling again.
  ctx_->Cancel();
  CloseSocket();
}

void Client::CloseSocket() {
  std::shared_ptr<net::ws::Connection> socket;
  {
    std::shared_lock lock(mu_);
    socket = ws_;
  }
  // Called with mu_ released, since the end of a socket leads to EndLink, which takes mu_ itself.
  if (socket) socket->Abort();
}

// The connection loop. The attempt counter is never reset: after six ended connections every
// further one waits the longest wait.
void Client::Run() {
  const auto& waits = manager_.options().retry_waits;
  size_t attempts = 0;
  while (!ctx_->Done()) {
    Error why = ConnectOnce();
    if (ctx_->Done()) return;
    // Hands a failed first attempt to Connect. If Connect is still waiting, it shuts this client
    // down, which cancels ctx_ and ends the wait below; if it has already answered "正在连接", the
    // loop goes on retrying.
    ready_.Set(why);
    log::Printf("[WeCom] WebSocket 连接中断 channel_id={} err={}", channel_.id, why.message);
    // With the default list, attempts 0 waits 1 s, 3 waits 10 s, and 5 or more wait 60 s. An empty
    // list means 1 s each time.
    auto wait = waits.empty() ? std::chrono::milliseconds(1000) : waits[std::min(attempts, waits.size() - 1)];
    if (manager_.options().on_wait) manager_.options().on_wait("reconnect", wait);
    if (ctx_->WaitFor(wait)) return;
    ++attempts;
  }
}

// One socket from dial to its end; always ends with the reason.
Error Client::ConnectOnce() {
  // The channel's own "ws_url" takes precedence over the built-in endpoint, and whichever is
  // chosen must pass the check before anything is dialled.
  const std::string url = FirstNonEmpty({StringValue(config_, "ws_url"), BuiltinEndpoint(manager_.module().settings)});
  if (auto ok = CheckEndpoint(url); !ok) return ok.error();

  auto link = std::make_shared<Link>();
  link->subscribe_id = RequestID(kSubscribe);
  net::ws::Options options;
  options.headers = {{"User-Agent", std::string(kUserAgent)}};
  options.max_message_bytes = kMaxFrameBytes;
  options.connect_timeout = manager_.options().dial_timeout;
  std::weak_ptr<Client> weak = weak_from_this();
  net::ws::Handlers handlers;
  // The link holds the connection, so the connection's handlers hold the link weakly.
  std::weak_ptr<Link> weak_link = link;
  handlers.on_message = [weak, weak_link](net::ws::Message m) {
    auto self = weak.lock();
    auto current = weak_link.lock();
    if (self && current) self->OnFrame(current, m.data);
  };
  handlers.on_closed = [weak, weak_link](const Error& e) {
    auto self = weak.lock();
    auto current = weak_link.lock();
    if (self && current) self->EndLink(current, e);
  };
  // Frames may arrive before Dial returns: the subscription is written only once the socket
  // is ours, so nothing the client waits for is among them.
  auto conn = net::ws::Connection::Dial(manager_.Io(), ctx_, url, std::move(options), std::move(handlers));
  if (!conn) return conn.error();
  {
    std::unique_lock lock(mu_);
    link->conn = *conn;
    ws_ = *conn;
    link_ = link;
    connected_ = false;
  }
  // The socket may end while it is being installed. EndLink sets ended first and takes mu_ second,
  // so if ended is still false here, a later EndLink will find link_ equal to link and clean up
  // itself. If it is true, the clean-up may have run too early and is made up for below.
  std::optional<Error> early;
  {
    std::lock_guard lock(link->mu);
    if (link->ended) early = link->end_error.value_or(Error{0, std::string(kLinkLost), ErrorCode::kIO});
  }
  if (early) {  // it ended before it was ours: its clean-up found another socket in place
    std::unique_lock lock(mu_);
    if (link_ == link) {
      link_.reset();
      ws_.reset();
    }
    return *early;
  }

  // Sent without a Waiter: OnReply recognises the answer by subscribe_id and records it on the
  // link, where Heartbeat waits for it.
  Json subscribe = {{"cmd", kSubscribe},
                    {"headers", {{"req_id", link->subscribe_id}}},
                    {"body", {{"bot_id", bot_id_}, {"secret", secret_}}}};
  if (auto written = WriteJSON(subscribe); !written) {
    EndLink(link, written.error());
    return written.error();
  }
  // Blocks for the whole life of the socket; after it returns, just the reason is left to read.
  Heartbeat(link);
  std::lock_guard lock(link->mu);
  return link->end_error.value_or(Error{0, std::string(kLinkLost), ErrorCode::kIO});
}

// Waits for the socket's end; while it is acknowledged, pings every heartbeat interval and
// closes it when a ping fails.
void Client::Heartbeat(const std::shared_ptr<Link>& link) {
  const auto interval = manager_.options().heartbeat_interval;
  auto next_ping = std::chrono::steady_clock::now() + interval;
  std::unique_lock lock(link->mu);
  while (!link->ended && !ctx_->Done()) {
    if (!link->acknowledged) {
      // No ping goes out before the subscription is acknowledged, and the first interval counts
      // from that moment.
      WaitCondition(ctx_, lock, link->cv, [&] { return link->ended || link->acknowledged; });
      next_ping = std::chrono::steady_clock::now() + interval;
      continue;
    }
    if (WaitCondition(ctx_, lock, link->cv, [&] { return link->ended; }, next_ping) || ctx_->Done()) break;
    // Released because Call blocks, and EndLink needs this mutex before it can close the ping's
    // waiter. Holding it would keep a lost link from waking the ping.
    lock.unlock();
    // Both this context's limit and Call's reply timeout apply; with the defaults, the 12 s limit
    // ends the wait before the 20 s one.
    auto ping = Call(Context::WithTimeout(ctx_, manager_.options().ping_timeout), "ping", nullptr);
    if (!ping) {
      // Aborting does not leave the loop directly; the loop ends once EndLink has set ended.
      if (link->conn) link->conn->Abort();
    }
    // The interval restarts when the ping finishes: a ping sent at 30 s and answered at 32 s is
    // followed by one at 62 s.
    next_ping = std::chrono::steady_clock::now() + interval;
    lock.lock();
  }
  // EndLink locks the same non-recursive mutex, so it has to be free before the call below.
  lock.unlock();
  if (ctx_->Done()) EndLink(link, Error{0, ctx_->Err(), ErrorCode::kCancelled});
}

void Client::OnFrame(const std::shared_ptr<Link>& link, const std::string& text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) {
    {
      std::lock_guard lock(link->mu);
      // The first recorded reason stays. It is stored before the abort so that the general close
      // error does not replace it in EndLink.
      if (!link->end_error) link->end_error = Error{0, "企业微信消息解析失败", ErrorCode::kIO};
    }
    if (link->conn) link->conn->Abort();
    return;
  }
  const Json& frame = *parsed;
  const std::string cmd = StringValue(frame, "cmd");
  if (IsPush(cmd)) {
    auto self = shared_from_this();
    const auto& handler = manager_.on_callback_;
    if (!handler) return;
    std::string req_id = HeaderRequestID(frame);
    Json body = frame.contains("body") ? frame["body"] : Json();
    // A separate task lets the handler use Call: the thread delivering frames stays free to bring
    // in the reply. The captures are copies, and self keeps the client alive until the handler
    // returns.
    manager_.Spawn([self, handler, cmd, req_id = std::move(req_id), body = std::move(body)] {
      handler(self, cmd, req_id, body);
    });
    return;
  }
  OnReply(link, frame);
}

void Client::OnReply(const std::shared_ptr<Link>& link, const Json& frame) {
  const std::string req_id = HeaderRequestID(frame);
  if (!req_id.empty() && req_id == link->subscribe_id) {
    if (int64_t code = ErrCode(frame); code != 0) {
      {
        std::lock_guard lock(link->mu);
        if (!link->end_error)
          link->end_error = Error{0, fmt::format("企业微信鉴权失败: {} ({})", ErrMsg(frame), code), ErrorCode::kUnauthorized};
      }
      if (link->conn) link->conn->Abort();
      return;
    }
    {
      std::lock_guard lock(link->mu);
      // A repeated acknowledgement, or one for a link already ended, must not mark the client
      // connected again.
      if (link->acknowledged || link->ended) return;
      link->acknowledged = true;
      link->cv.notify_all();
    }
    {
      std::unique_lock lock(mu_);
      // A link that has been replaced or cleaned up leaves connected_ as it is.
      if (link_ == link) connected_ = true;
    }
    // An empty error means success. It is published after connected_, so a caller that Connect has
    // told of success finds ClientFor working, unless the socket has dropped again since.
    ready_.Set(std::nullopt);
    log::Printf("[WeCom] WebSocket 已连接 channel_id={} bot_id={}", channel_.id, bot_id_);
    return;
  }
  std::shared_ptr<Waiter> waiter;
  {
    std::shared_lock lock(mu_);
    if (auto it = pending_.find(req_id); it != pending_.end()) waiter = it->second;
  }
  if (!waiter) return;  // nobody waits for it (any more)
  std::lock_guard lock(waiter->mu);
  // The slot takes one reply: a second frame with the same id, or one arriving after the link was
  // lost, is ignored.
  if (waiter->reply || waiter->closed) return;
  waiter->reply = frame;
  waiter->cv.notify_all();
}

// The clean-up of a socket, once: it is no longer the client's, every waiting request fails.
void Client::EndLink(const std::shared_ptr<Link>& link, const Error& why) {
  {
    std::lock_guard lock(link->mu);
    // The close handler, Heartbeat and a failed subscribe can each get here for the same link; the
    // first one does the clean-up and the others return.
    if (link->ended) return;
    link->ended = true;
    if (!link->end_error) link->end_error = why;
    link->cv.notify_all();
  }
  std::map<std::string, std::shared_ptr<Waiter>> waiting;
  {
    std::unique_lock lock(mu_);
    // Guards a newer socket: a link that is no longer current must not clear ws_ or connected_.
    if (link_ == link) {
      link_.reset();
      ws_.reset();
      connected_ = false;
    }
    // The table is emptied under mu_ and the waiters are woken after it is released, so mu_ and a
    // waiter's mutex are not held together. Call keeps to the same rule.
    waiting.swap(pending_);
  }
  for (auto& [id, waiter] : waiting) {
    std::lock_guard lock(waiter->mu);
    waiter->closed = true;
    waiter->cv.notify_all();
  }
  if (link->conn) link->conn->Abort();
}

// ---- Manager -----------------------------------------------------------------

Manager::Manager() : base_(Context::WithCancel(Context::Background())) {}

Manager::~Manager() { Stop(); }

// Keeps a pointer to ctx, which must therefore outlive the manager. Connect, StartEnabled and
// orchestrator() dereference what is set here.
void Manager::Attach(const ::orv::contract::ModuleContext& ctx) {
  module_ = &ctx;
  orchestrator_ = std::make_unique<channelcore::Orchestrator>(ctx);
}

ContextPtr Manager::base() const {
  std::shared_lock lock(mu_);
  return base_;
}

// Takes no lock, while client threads read options_ directly, so it belongs before the first
// Connect. The same holds for SetCallbackHandler.
void Manager::SetOptions(Options options) { options_ = std::move(options); }

void Manager::SetCallbackHandler(CallbackHandler handler) { on_callback_ = std::move(handler); }

// Created at the first dial, so a manager without channels starts no I/O threads. Stop takes the
// object away, and the next dial after Resume makes a new one.
net::IoThreads& Manager::Io() {
  std::lock_guard lock(io_mu_);
  if (!io_) io_ = std::make_unique<net::IoThreads>(2);
  return *io_;
}

bool Manager::Spawn(std::function<void()> fn) { return tasks_.Spawn(std::move(fn)); }

void Manager::StartEnabled(const ContextPtr& ctx) {
  auto channels = model::EnabledChannels(*module_->db, "wecom");
  if (!channels) {
    log::Printf("[WeCom] 加载已启用渠道失败: {}", channels.error().message);
    return;
  }
  // Each Connect may block for the whole connect wait: three channels that do not answer take
  // about 54 s at the default 18 s. A failure does not keep the later channels from being tried.
  for (const auto& channel : *channels) {
    if (ctx->Done()) return;
    if (auto status = Connect(ctx, channel); !status)
      log::Printf("[WeCom] 启动渠道失败 channel_id={} err={}", channel.id, status.error().message);
  }
}

Result<std::string> Manager::Connect(const ContextPtr& ctx, const model::Channel& channel) {
  auto config = model::OpenChannelConfig(module_->Service<secret::KeyCache>(), channel.config_json);
  if (!config) return Fail(config.error());
  std::string bot_id = StringValue(*config, "bot_id");
  std::string secret = StringValue(*config, "secret");
  if (bot_id.empty() || secret.empty()) return Fail(std::string(kMissingCredentials), ErrorCode::kInvalid);
  // Comes after the configuration and credential checks, so an unusable record leaves the
  // channel's running client in place. From here on the old client is gone even if the new one
  // fails.
  Disconnect(ctx, channel.id);
  std::shared_ptr<Client> client;
  {
    std::unique_lock lock(mu_);
    // Tested under the lock that also covers the insertion. Stop sets the flag and empties
    // clients_ under the same lock, so no client can be registered behind its back.
    if (stopped_) return Fail("企业微信渠道服务已停止", ErrorCode::kCancelled);
    client = std::make_shared<Client>(*this, channel, std::move(*config), std::move(bot_id), std::move(secret),
                                      Context::WithCancel(base_));
    clients_[channel.id] = client;
  }
  client->Start();
  auto ready = client->ready_.Wait(ctx, options_.connect_wait);
  // Two levels: an empty outer value means no outcome came in time, an empty inner one means
  // success, and otherwise the inner value is the first attempt's error. Without an outcome the
  // client stays registered and keeps trying.
  if (!ready) {
    if (ctx->Done()) return Fail(ctx->Err(), ErrorCode::kCancelled);
    return std::string(kConnecting);
  }
  if (!*ready) return std::string(kConnected);
  {
    std::unique_lock lock(mu_);
    // Another Connect for the channel may have replaced this client during the wait; its entry
    // must not be erased.
    if (auto it = clients_.find(channel.id); it != clients_.end() && it->second == client) clients_.erase(it);
  }
  client->Shutdown();
  return Fail(**ready);
}

// Gives the same text whether or not a client was registered. It signals the client to end but
// does not wait for its task.
std::string Manager::Disconnect(const ContextPtr&, int64_t channel_id) {
  std::shared_ptr<Client> client;
  {
    std::unique_lock lock(mu_);
    if (auto it = clients_.find(channel_id); it != clients_.end()) {
      client = std::move(it->second);
      clients_.erase(it);
    }
  }
  if (client) client->Shutdown();
  return std::string(kDisconnected);
}

std::shared_ptr<Client> Manager::Registered(int64_t channel_id) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(channel_id);
  return it == clients_.end() ? nullptr : it->second;
}

bool Manager::IsRunning(int64_t channel_id) const {
  auto client = Registered(channel_id);
  return client && client->Connected();
}

// Connected describes the moment of the check. The returned pointer keeps the client alive, but
// the socket may drop afterwards, and Call then reports that.
Result<std::shared_ptr<Client>> Manager::ClientFor(const model::Channel& channel) const {
  auto client = Registered(channel.id);
  if (!client || !client->Connected()) return Fail(std::string(kNotConnected), ErrorCode::kInvalid);
  return client;
}

// The order matters: new clients are refused and contexts cancelled first, so that the tasks can
// finish; then the tasks are waited for; the I/O threads go last, because running tasks may still
// use their connections. It must not be called from one of those tasks, which would wait for
// itself.
void Manager::Stop() {
  std::map<int64_t, std::shared_ptr<Client>> clients;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    clients.swap(clients_);
    base_->Cancel();
  }
  for (auto& [id, client] : clients) client->Shutdown();
  clients.clear();
  tasks_.Stop();
  std::unique_ptr<net::IoThreads> io;
  {
    std::lock_guard lock(io_mu_);
    // Moved out under the lock but destroyed at the end of the function, so io_mu_ is not held
    // while the threads wind down.
    io = std::move(io_);
  }
}

void Manager::Resume() {
  {
    std::unique_lock lock(mu_);
    // A cancelled context cannot be revived, so a stopped manager gets a new one. Without a
    // preceding Stop the old one stays, since running clients derive theirs from it. Channels are
    // not reconnected here; that takes StartEnabled or Connect.
    if (stopped_) base_ = Context::WithCancel(Context::Background());
    stopped_ = false;
  }
  tasks_.Reopen();
}

}  // namespace orv::agent::wecom
