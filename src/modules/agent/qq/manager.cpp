/*
 * Keeps one WebSocket session per enabled QQ channel and sends replies over HTTP, with an access
 * token shared by both paths. A connection runs from Start through token, gateway address and dial
 * to the hello frame, which logs in or resumes and starts the heartbeat; other events go to the
 * handler set on the manager. However a connection ends, it passes through EndLink, which plans
 * the next attempt unless the client's context is cancelled. The manager owns the registered
 * clients, the timers, the tasks and the I/O threads, and Stop takes them down in that order.
 * state_mu_ guards a client's token and socket state, mu_ the manager's client map.
 */
#include "modules/agent/qq/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>

#include "build_settings.h"
#include "common/record/json_text.h"
#include "common/secret/secret.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/channel_credentials.h"
#include "platform/core/logf.h"
#include "platform/core/loopback.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/json.h"
#include "platform/net/io_threads.h"
#include "platform/net/proxy.h"
#include "platform/net/websocket.h"

namespace orv::agent::qq {
namespace {

constexpr std::string_view kUserAgent = "orvane-ai/1.0";
constexpr int64_t kIntents = 100663296;  // 0x6000000: private and group chat messages
// A cached token is given up this long before it expires: one issued for 7200 seconds is reused
// for about 6900. One issued for 300 seconds or less is never served from the cache.
constexpr auto kTokenMargin = std::chrono::seconds(300);
constexpr size_t kMaxAnswerBytes = 4 << 20;
constexpr size_t kMaxFrameBytes = 4 << 20;

std::string Truncate(std::string_view text, size_t limit) {
  // Cut at a character boundary: a UTF-8 continuation byte never starts the tail.
  if (text.size() <= limit) return std::string(text);
  // text[cut] is readable because the text is longer than the limit. If byte 180 is the middle of
  // a character that starts at byte 179, the cut moves back to 179. The dots come on top, so the
  // result can be three bytes over the limit.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// The token travels to these addresses: only over TLS, or in the clear to this machine.
Result<> CheckAddress(std::string_view url, std::string_view secure, std::string_view plain) {
  if (IsSecureOrLoopbackURL(url, secure, plain)) return Ok();
  return Fail(fmt::format("QQ 服务地址必须使用 {}: {}", secure, url), ErrorCode::kInvalid);
}

// Accepts the text only if the number uses up all of it, so "12a", "1.5", an empty string and a
// value outside int64 give nullopt.
std::optional<int64_t> ParseWhole(std::string_view text) {
  int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Reads numbers that may arrive as an integer, a fraction or text: 3.9 gives 3 and " 7200 " gives
// 7200. Whatever can't be read gives 0, so a caller can't tell it from a real zero.
int64_t WholeNumber(const Json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    return std::isfinite(d) ? static_cast<int64_t>(d) : 0;
  }
  if (value.is_string()) return ParseWhole(str::Trim(value.get<std::string>())).value_or(0);
  return 0;
}

}  // namespace

std::string TokenBaseURL(const config::Settings& settings) {
  return settings.Sys.ServiceAddress("qq_token_base_url", build::kQQTokenBaseURL);
}
std::string APIBaseURL(const config::Settings& settings) {
  return settings.Sys.ServiceAddress("qq_api_base_url", build::kQQAPIBaseURL);
}

// Strings come back without quotes and other values as their JSON text, so an app_id stored as the
// number 42 still reads as "42".
std::string TextForm(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return json::Dump(value);
}

std::string ConfigText(const Json& config, std::string_view key) {
  if (!config.is_object()) return "";
  auto it = config.find(key);
  return it == config.end() ? "" : str::Trim(TextForm(*it));
}

// The fallback is for a missing key, a null or a config that isn't an object. A value that is
// present but unusable, such as the number 1 or the text "yes", gives false even when the fallback
// is true.
bool ConfigBool(const Json& config, std::string_view key, bool fallback) {
  if (!config.is_object()) return fallback;
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return str::EqualFold(str::Trim(it->get<std::string>()), "true");
  return false;
}

int64_t ConfigInt(const Json& config, std::string_view key) {
  if (!config.is_object()) return 0;
  auto it = config.find(key);
  return it == config.end() ? 0 : WholeNumber(*it);
}

// Gives 0 to 65535. Replies to the same message draw their own numbers, so they seldom share one,
// but nothing here rules it out.
int RandomSeq() {
  std::random_device device;
  return static_cast<int>(device() % 65536);
}

// ---- Client ------------------------------------------------------------------

// One gateway socket of a client: how it ended is decided once.
struct Client::Link {
  // Stays null until Dialled stores it, and for good if the dial fails, hence the null checks
  // before each Abort.
  std::shared_ptr<net::ws::Connection> conn;
  std::once_flag ended;
  // Guards end_error, which OnHello also sets when the login can't be sent.
  std::mutex mu;
  std::optional<Error> end_error;  // set by op 7 or 9 before the socket is closed
};

// Objects must be owned by a shared_ptr, since Start, the socket handlers and the timers reach the
// client through weak_from_this.
Client::Client(Manager& manager, model::Channel channel, std::string app_id, std::string secret, Json config,
               ContextPtr ctx, bool registered)
    : manager_(manager),
      channel_(std::move(channel)),
      app_id_(std::move(app_id)),
      secret_(std::move(secret)),
      config_(std::make_unique<Json>(std::move(config))),
      ctx_(std::move(ctx)),
      registered_(registered) {
  // The session saved by an earlier run is loaded here, so the first hello can resume it instead
  // of logging in afresh.
  gateway_session_id_ = ConfigText(*config_, "gateway_session_id");
  last_seq_ = ConfigInt(*config_, "gateway_last_seq");
}

// Defined here, where Json is a complete type, as deleting the unique_ptr in config_ requires.
Client::~Client() = default;

const Json& Client::config() const { return *config_; }

bool Client::Connected() const {
  std::shared_lock lock(state_mu_);
  return connected_;
}

// Reads both under one lock, so the sequence number belongs to the session it is returned with.
std::pair<std::string, int64_t> Client::GatewayState() const {
  std::shared_lock lock(state_mu_);
  return {gateway_session_id_, last_seq_};
}

// Answers from the cache while the token has more than the margin left, otherwise fetches one. No
// lock is held during the request, so other users of the state aren't held up; callers that miss
// together each fetch, and the last to finish is the one cached.
Result<std::string> Client::Token(const ContextPtr& ctx) {
  {
    std::shared_lock lock(state_mu_);
    if (!token_.empty() && token_expiry_ - SinceBoot::now() > kTokenMargin) return token_;
  }
  const std::string base = TokenBaseURL(manager_.module().settings);
  if (auto ok = CheckAddress(base, "https", "http"); !ok) return Fail(ok.error());
  httpclient::Request req;
  req.method = "POST";
  req.url = base + "/app/getAppAccessToken";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::Dump(Json{{"appId", app_id_}, {"clientSecret", secret_}});
  req.timeout = manager_.options().http_timeout;
  req.max_body_bytes = kMaxAnswerBytes;
  req.ctx = ctx;
  auto res = httpclient::Do(req);
  if (!res) return Fail(res.error());
  if (!res->OK())
    return Fail(fmt::format("QQ 鉴权失败: HTTP {} {}", res->status, Truncate(res->body, 180)), ErrorCode::kIO);
  Json answer = record::JsonTextObject(res->body);
  std::string token = answer.contains("access_token") ? str::Trim(TextForm(answer["access_token"])) : "";
  // TextForm would also turn a number or an object into text, so the JSON type is tested as well
  // as the emptiness.
  if (token.empty() || !answer["access_token"].is_string())
    return Fail(fmt::format("QQ 鉴权响应异常: {}", Truncate(res->body, 180)), ErrorCode::kIO);
  int64_t expires_in = answer.contains("expires_in") ? WholeNumber(answer["expires_in"]) : 0;
  // A missing, unreadable or non-positive lifetime counts as two hours.
  if (expires_in <= 0) expires_in = 7200;
  std::unique_lock lock(state_mu_);
  token_ = token;
  token_expiry_ = SinceBoot::now() + std::chrono::seconds(expires_in);
  return token;
}

// A null body sends none. Transport errors, unsuccessful statuses and unparsable answers all come
// back as errors, the last two naming the path.
Result<Json> Client::Call(const ContextPtr& ctx, std::string_view method, const std::string& path,
                          const std::string& token, const Json* body) {
  const std::string base = APIBaseURL(manager_.module().settings);
  if (auto ok = CheckAddress(base, "https", "http"); !ok) return Fail(ok.error());
  httpclient::Request req;
  req.method = std::string(method);
  req.url = base + path;
  req.headers = {{"Authorization", "QQBot " + token},
                 {"Content-Type", "application/json"},
                 {"User-Agent", std::string(kUserAgent)}};
  if (body) req.body = json::Dump(*body);
  req.timeout = manager_.options().http_timeout;
  req.max_body_bytes = kMaxAnswerBytes;
  req.ctx = ctx;
  auto res = httpclient::Do(req);
  if (!res) return Fail(res.error());
  if (!res->OK())
    return Fail(fmt::format("QQ API {} 失败: HTTP {} {}", path, res->status, Truncate(res->body, 220)),
                ErrorCode::kIO);
  // A successful answer may have no body, which the parser would reject; callers get an empty
  // object instead.
  if (str::Trim(res->body).empty()) return Json::object();
  auto parsed = json::Parse(res->body);
  if (!parsed) return Fail(fmt::format("QQ API {} 响应解析失败: {}", path, parsed.error().message), ErrorCode::kIO);
  return std::move(*parsed);
}

// Uses HTTP alone, so it works whether or not the client has a socket. Any scope other than
// "group" is addressed as a user.
Result<Json> Client::SendTextMessage(const ContextPtr& ctx, const std::string& scope, const std::string& target,
                                     const std::string& message_id, const std::string& content) {
  auto token = Token(ctx);
  if (!token) return Fail(token.error());
  const std::string path = (scope == "group" ? "/v2/groups/" : "/v2/users/") + target + "/messages";
  Json body = Json::object();
  if (ConfigBool(*config_, "markdown_support", false)) {
    body["markdown"] = Json{{"content", content}};
    body["msg_type"] = 2;
  } else {
    body["content"] = content;
    body["msg_type"] = 0;
  }
  body["msg_seq"] = RandomSeq();
  // The field is left out when there is no message to answer, rather than sent empty.
  if (!message_id.empty()) body["msg_id"] = message_id;
  return Call(ctx, "POST", path, *token, &body);
}

// Attempt blocks on HTTP requests, so it runs as a task of the manager. The weak pointer keeps a
// queued attempt from prolonging the client's life.
void Client::Start() {
  std::weak_ptr<Client> weak = weak_from_this();
  manager_.Spawn([weak] {
    if (auto self = weak.lock()) self->Attempt();
  });
}

void Client::Shutdown() {
  // Cancel before Abort: EndLink then finds the context done and plans no new attempt.
  ctx_->Cancel();
  std::shared_ptr<net::ws::Connection> socket;
  {
    std::unique_lock lock(state_mu_);
    // Only the pointer is copied under the lock. EndLink takes state_mu_ too, so Abort is called
    // after it is released.
    socket = socket_;
  }
  if (socket) socket->Abort();
}

Result<std::string> Client::GatewayURL() {
  auto token = Token(ctx_);
  if (!token) return Fail(token.error());
  auto answer = Call(ctx_, "GET", "/gateway", *token, nullptr);
  if (!answer) return Fail(answer.error());
  std::string url = answer->is_object() && answer->contains("url") ? str::Trim(TextForm((*answer)["url"])) : "";
  if (url.empty()) return Fail("QQ Gateway 地址为空", ErrorCode::kIO);
  // This address comes from the answer, and the token is later sent over that socket, so it gets
  // the same check as the configured ones.
  if (auto ok = CheckAddress(url, "wss", "ws"); !ok) return Fail(ok.error());
  return url;
}

// One connection: token, gateway address, dial. What follows runs on the I/O threads.
void Client::Attempt() {
  if (ctx_->Done()) return;
  {
    std::unique_lock lock(state_mu_);
    ++attempts_;
  }
  auto link = std::make_shared<Link>();
  auto url = GatewayURL();
  // A failure before there is any socket also goes through EndLink and so gets the same wait and
  // retry as a lost connection.
  if (!url) return EndLink(link, url.error());
  net::ws::Options options;
  options.headers = {{"User-Agent", std::string(kUserAgent)}};
  options.max_message_bytes = kMaxFrameBytes;
  // The handlers hold the client weakly, so an open socket doesn't keep it alive, but share the
  // link, so a late event is still matched to its own attempt.
  std::weak_ptr<Client> weak = weak_from_this();
  net::ws::Handlers handlers;
  handlers.on_message = [weak, link](net::ws::Message m) {
    if (auto self = weak.lock()) self->OnFrame(link, m.data);
  };
  handlers.on_closed = [weak, link](const Error& e) {
    if (auto self = weak.lock()) self->EndLink(link, e);
  };
  net::ws::Connection::DialAsync(manager_.Io(), ctx_, *url, std::move(options), std::move(handlers),
                                 [weak, link](Result<std::shared_ptr<net::ws::Connection>> conn) {
                                   if (auto self = weak.lock()) self->Dialled(link, std::move(conn));
                                 });
}

void Client::Dialled(const std::shared_ptr<Link>& link, Result<std::shared_ptr<net::ws::Connection>> conn) {
  if (!conn) return EndLink(link, conn.error());
  std::unique_lock lock(state_mu_);
  link->conn = *conn;
  socket_ = *conn;
  link_ = link;
  // True as soon as the socket is open, before login has been confirmed by READY or RESUMED.
  connected_ = true;
}

void Client::OnFrame(const std::shared_ptr<Link>& link, const std::string& text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return;
  const Json& frame = *parsed;
  const Json d = frame.contains("d") ? frame["d"] : Json();
  // The number is kept for heartbeats and for resuming. The lock must end before
  // PersistGatewayState, which takes state_mu_ again through GatewayState.
  if (frame.contains("s") && frame["s"].is_number_integer()) {
    {
      std::unique_lock lock(state_mu_);
      last_seq_ = frame["s"].get<int64_t>();
    }
    PersistGatewayState();
  }
  // A frame without op becomes -1 and is ignored; 0 would make it an event.
  const int64_t op = frame.contains("op") ? WholeNumber(frame["op"]) : -1;
  const std::string type = frame.contains("t") ? TextForm(frame["t"]) : "";
  switch (op) {
    case 10: return OnHello(link, d);
    case 0:
      if (type == "READY") {
        {
          std::unique_lock lock(state_mu_);
          gateway_session_id_ = d.is_object() && d.contains("session_id") ? TextForm(d["session_id"]) : "";
        }
        PersistGatewayState();
        // An empty value means success and releases a Connect that is waiting; EndLink sets an
        // error in the same place.
        ready_.Set(std::nullopt);
        log::Printf("[QQ] Gateway 已连接 channel_id={} app_id={}", channel_.id, app_id_);
      } else if (type == "RESUMED") {
        ready_.Set(std::nullopt);
      } else {
        // The handler runs as a task, so a slow one doesn't hold up the frames behind it. The
        // strong pointer keeps the client alive until it returns.
        auto self = shared_from_this();
        auto& handler = manager_.on_event_;
        if (handler) manager_.Spawn([self, handler, type, d] { handler(self, type, d); });
      }
      return;
    // The session and sequence number are kept, so the next connection resumes. The break releases
    // link->mu before Abort, because EndLink locks it too.
    case 7: {
      std::lock_guard lock(link->mu);
      link->end_error = Error{0, "QQ Gateway 要求重新连接", ErrorCode::kIO};
      break;
    }
    case 9: {
      {
        // The session can't be resumed any more. With both values cleared and saved, the next
        // hello sends a fresh login, even after a restart.
        std::unique_lock lock(state_mu_);
        gateway_session_id_.clear();
        last_seq_ = 0;
      }
      PersistGatewayState();
      std::lock_guard lock(link->mu);
      link->end_error = Error{0, "QQ Gateway 会话失效", ErrorCode::kIO};
      break;
    }
    default: return;
  }
  // op 7 or 9: this connection is over.
  if (link->conn) link->conn->Abort();
}

void Client::OnHello(const std::shared_ptr<Link>& link, const Json& d) {
  int64_t interval = d.is_object() && d.contains("heartbeat_interval") ? WholeNumber(d["heartbeat_interval"]) : 0;
  auto token = Token(ctx_);
  Result<> written = token ? Result<>() : Fail(token.error());
  if (token) {
    auto [session_id, seq] = GatewayState();
    // Resuming needs both values: a session with sequence 42 sends op 6, while an empty session or
    // sequence 0 sends op 2 with the intents.
    if (!session_id.empty() && seq > 0)
      written = Write({{"op", 6}, {"d", {{"token", "QQBot " + *token}, {"session_id", session_id}, {"seq", seq}}}});
    else
      written = Write({{"op", 2},
                       {"d", {{"token", "QQBot " + *token}, {"intents", kIntents}, {"shard", Json::array({0, 1})}}}});
  }
  // The error is stored before the socket is closed, so EndLink reports it rather than the close
  // it causes.
  if (!written) {
    {
      std::lock_guard lock(link->mu);
      link->end_error = written.error();
    }
    if (link->conn) link->conn->Abort();
    return;
  }
  // A missing or non-positive interval becomes 30 seconds, which keeps the timer from firing
  // without pause.
  Heartbeat(link, std::chrono::milliseconds(interval > 0 ? interval : 30000));
}

// Each beat arms the next, so a chain ends by returning without doing so. It holds client and link
// weakly and keeps neither alive.
void Client::Heartbeat(std::weak_ptr<Link> link, std::chrono::milliseconds interval) {
  std::weak_ptr<Client> weak = weak_from_this();
  manager_.timers_.After(interval, [weak, link, interval] {
    auto self = weak.lock();
    auto current = link.lock();
    if (!self || !current || self->ctx_->Done()) return;
    int64_t seq = 0;
    {
      std::shared_lock lock(self->state_mu_);
      // After a reconnect link_ is another object, so the old chain stops here instead of beating
      // on the new socket beside the new chain.
      if (self->link_ != current || !self->connected_) return;
      seq = self->last_seq_;
    }
    if (!self->Write({{"op", 1}, {"d", seq}})) return;
    self->Heartbeat(link, interval);
  });
}

Result<> Client::Write(const Json& frame) {
  // Held through the whole send, so the login and the heartbeat can't write at once. state_mu_ is
  // held just long enough to copy the pointer.
  std::lock_guard write(write_mu_);
  std::shared_ptr<net::ws::Connection> socket;
  {
    std::shared_lock lock(state_mu_);
    socket = socket_;
  }
  if (!socket) return Fail("QQ WebSocket 未连接", ErrorCode::kIO);
  return socket->Send(json::Dump(frame));
}

// Changes only the two keys on the stored row, so an edit of the channel meanwhile survives.
void Client::PersistGatewayState() {
  // A failed save is ignored: the running client works from memory, and the stored pair is read
  // when a client is next constructed.
  auto [session_id, seq] = GatewayState();
  (void)db::UpdateJSONColumn(*manager_.module().db, "agent_channels", "config_json", channel_.id,
                             [&](Json& config) -> Result<> {
                               config["gateway_session_id"] = session_id;
                               config["gateway_last_seq"] = seq;
                               return Ok();
                             });
}

// A failed address lookup, a failed dial and a closed socket all end here, and one link can report
// more than once. Only the first call counts, so a lost connection plans a single retry.
void Client::EndLink(const std::shared_ptr<Link>& link, const Error& cause) {
  bool first = false;
  std::call_once(link->ended, [&] { first = true; });
  if (!first) return;
  Error why = cause;
  {
    std::lock_guard lock(link->mu);
    // A reason recorded by OnFrame or OnHello says more than the close that followed, so it wins.
    if (link->end_error) why = *link->end_error;
  }
  int attempts = 0;
  {
    std::unique_lock lock(state_mu_);
    // A link that ends late must not clear the socket of its successor.
    if (link_ == link) {
      link_.reset();
      socket_.reset();
      connected_ = false;
    }
    attempts = attempts_;
  }
  if (link->conn) link->conn->Abort();
  if (ctx_->Done()) return;
  ready_.Set(why);
  log::Printf("[QQ] Gateway 连接中断 channel_id={} err={}", channel_.id, why.message);
  const auto& waits = manager_.options().retry_waits;
  // Attempts count from 1 and the last wait repeats: with three waits, attempt 1 takes the first,
  // attempt 3 the third and attempt 7 the third again. The max keeps the subtraction from wrapping
  // below zero.
  auto wait = waits.empty() ? std::chrono::milliseconds(1000)
                            : waits[std::min<size_t>(static_cast<size_t>(std::max(attempts, 1)) - 1, waits.size() - 1)];
  std::weak_ptr<Client> weak = weak_from_this();
  manager_.timers_.After(wait, [weak] {
    if (auto self = weak.lock(); self && !self->ctx_->Done()) self->Start();
  });
}

// ---- Manager -----------------------------------------------------------------

Manager::Manager() : base_(Context::WithCancel(Context::Background())) {}

Manager::~Manager() { Stop(); }

// Keeps a pointer, so the context must outlive the manager's use of it. It must be set before any
// client is made.
void Manager::Attach(const ::orv::contract::ModuleContext& ctx) { module_ = &ctx; }

void Manager::SetOptions(Options options) { options_ = std::move(options); }

// Frames read the handler without a lock, so set it before the first client starts.
void Manager::SetEventHandler(EventHandler handler) { on_event_ = std::move(handler); }

ContextPtr Manager::base() const {
  std::shared_lock lock(mu_);
  return base_;
}

// The threads are created on first use and shared by the sockets of all clients. After Stop has
// taken them away, the next call makes new ones.
net::IoThreads& Manager::Io() {
  std::lock_guard lock(io_mu_);
  if (!io_) io_ = std::make_unique<net::IoThreads>(2);
  return *io_;
}

Result<std::pair<std::string, std::string>> Manager::Credentials(const Json& config, const char* missing) const {
  std::string app_id = ConfigText(config, "app_id");
  std::string secret = ConfigText(config, "app_secret");
  if (app_id.empty() || secret.empty()) return Fail(missing, ErrorCode::kInvalid);
  return std::pair{std::move(app_id), std::move(secret)};
}

// Channels are connected one after another, each taking up to connect_wait for the login. A
// channel that fails is logged and the rest still start.
void Manager::StartEnabled(const ContextPtr& ctx) {
  auto channels = model::EnabledChannels(*module_->db, "qq");
  if (!channels) {
    log::Printf("[QQ] 加载已启用渠道失败: {}", channels.error().message);
    return;
  }
  for (const auto& channel : *channels) {
    if (ctx->Done()) return;
    if (auto status = Connect(ctx, channel); !status)
      log::Printf("[QQ] 启动渠道失败 channel_id={} err={}", channel.id, status.error().message);
  }
}

Result<std::string> Manager::Connect(const ContextPtr& ctx, const model::Channel& channel) {
  auto config = model::OpenChannelConfig(module_->Service<secret::KeyCache>(), channel.config_json);
  if (!config) return Fail(config.error());
  auto credentials = Credentials(*config, "请填写 QQ 机器人的 AppID 和 AppSecret");
  if (!credentials) return Fail(credentials.error());
  // Comes after the configuration has been checked, so an incomplete edit leaves the running
  // client connected.
  Disconnect(ctx, channel.id);
  std::shared_ptr<Client> client;
  {
    std::unique_lock lock(mu_);
    // Checked under the lock that also covers the insertion: either Stop finds the new client in
    // the map, or the client is never made.
    if (stopped_) return Fail("QQ 渠道服务已停止", ErrorCode::kCancelled);
    client = std::make_shared<Client>(*this, channel, credentials->first, credentials->second, std::move(*config),
                                      Context::WithCancel(base_), true);
    clients_[channel.id] = client;
  }
  client->Start();
  auto ready = client->ready_.Wait(ctx, options_.connect_wait);
  // The outer optional is empty when the wait ended without an outcome. Unless the caller gave up,
  // that counts as started, and the client goes on trying in the background.
  if (!ready) {
    if (ctx->Done()) return Fail(ctx->Err(), ErrorCode::kCancelled);
    return std::string("QQ WebSocket 正在连接");
  }
  if (!*ready) return std::string("QQ WebSocket 连接已启动");
  {
    std::unique_lock lock(mu_);
    // Another Connect may have replaced the client meanwhile, so the entry is removed only if it
    // is still this one.
    if (auto it = clients_.find(channel.id); it != clients_.end() && it->second == client) clients_.erase(it);
  }
  // EndLink has already planned a retry for the failed attempt; the cancelled context makes that
  // timer do nothing.
  client->Shutdown();
  return Fail(**ready);
}

std::string Manager::Disconnect(const ContextPtr&, int64_t channel_id) {
  std::shared_ptr<Client> client;
  {
    std::unique_lock lock(mu_);
    if (auto it = clients_.find(channel_id); it != clients_.end()) {
      client = std::move(it->second);
      clients_.erase(it);
    }
  }
  // Done outside mu_, so closing a socket doesn't block other channels. A channel without a client
  // gets the same answer.
  if (client) client->Shutdown();
  return "QQ WebSocket 已断开";
}

bool Manager::IsRunning(int64_t channel_id) const {
  auto client = Registered(channel_id);
  return client && client->Connected();
}

std::shared_ptr<Client> Manager::Registered(int64_t channel_id) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(channel_id);
  return it == clients_.end() ? nullptr : it->second;
}

// A registered client is preferred for its cached token, and it keeps the configuration it was
// connected with. Otherwise a temporary one is built that is never started or put in the map, and
// it goes away with its last pointer.
Result<std::shared_ptr<Client>> Manager::ClientFor(const model::Channel& channel) {
  if (auto client = Registered(channel.id)) return client;
  auto config = model::OpenChannelConfig(module_->Service<secret::KeyCache>(), channel.config_json);
  if (!config) return Fail(config.error());
  auto credentials = Credentials(*config, "QQ 渠道配置不完整");
  if (!credentials) return Fail(credentials.error());
  return std::make_shared<Client>(*this, channel, credentials->first, credentials->second, std::move(*config),
                                  Context::WithCancel(base()), false);
}

Result<Json> Manager::SendText(const ContextPtr& ctx, const model::Channel& channel, const std::string& scope,
                               const std::string& target, const std::string& message_id, const std::string& content) {
  auto client = ClientFor(channel);
  if (!client) return Fail(client.error());
  return (*client)->SendTextMessage(ctx, scope, target, message_id, content);
}

void Manager::Stop() {
  std::map<int64_t, std::shared_ptr<Client>> clients;
  ContextPtr base;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    // The map is emptied under the lock, and the clients are shut down without it. A second Stop
    // finds nothing left to close.
    clients.swap(clients_);
    base = base_;
  }
  base->Cancel();
  for (auto& [id, client] : clients) client->Shutdown();
  // Contexts are cancelled first, so timers and tasks still running see that they should end. The
  // I/O threads go last.
  timers_.Stop();
  tasks_.Stop();
  std::unique_ptr<net::IoThreads> io;
  {
    std::lock_guard lock(io_mu_);
    // Moved out so that the threads are destroyed after io_mu_ is released.
    io = std::move(io_);
  }
}

void Manager::Resume() {
  std::unique_lock lock(mu_);
  if (!stopped_) return;
  stopped_ = false;
  // The old context stays cancelled, so new clients need a new one. Earlier clients aren't brought
  // back; StartEnabled or Connect has to do that.
  base_ = Context::WithCancel(Context::Background());
  timers_.Reopen();
  tasks_.Reopen();
}

}  // namespace orv::agent::qq
