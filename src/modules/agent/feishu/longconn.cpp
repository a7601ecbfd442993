/*
 * Keeps one bot's event connection alive and turns its frames into callbacks. Run, on the client's
 * own thread, repeats Attempt (fetch an address, dial) and Serve (ping until the link is lost or
 * closing begins), while incoming frames pass from the socket's handler through OnMessage and
 * HandleData to Dispatch, which sends the acknowledgement. The two sides share the settings, the
 * closing flag and the current link under mu_, and each link's loss flag and partial events under
 * its own mutex. Where both mutexes are held, mu_ is taken first.
 */
#include "modules/agent/feishu/longconn.h"

#include <fmt/format.h>

#include <cstdlib>
#include <random>

#include "modules/agent/feishu/texts.h"
#include "platform/core/logf.h"
#include "platform/core/loopback.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/httpclient/httpclient.h"
#include "platform/net/io_threads.h"
#include "platform/net/websocket.h"

namespace orv::agent::feishu {

namespace {

using Clock = std::chrono::steady_clock;

// Applied twice: to one WebSocket message at dial time, and to the summed parts of a fragmented
// event in HandleData.
constexpr size_t kMaxMessageBytes = 16u << 20;
constexpr int64_t kMaxFragments = 64;
constexpr auto kFragmentLife = std::chrono::seconds(5);
constexpr int64_t kConnectionLimitCode = 1000040350;

std::string QueryParam(std::string_view url, std::string_view name) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return {};
  for (const auto& pair : str::Split(url.substr(q + 1), "&")) {
    auto eq = pair.find('=');
    if (eq != std::string::npos && std::string_view(pair).substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return {};
}

// The address without its query, for log lines and errors.
std::string WithoutQuery(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

// HTTP header names carry no case, hence the case-insensitive match; an absent header reads as "".
std::string HeaderOf(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (str::EqualFold(key, name)) return value;
  return {};
}

}  // namespace

// One WebSocket of the client: the socket, the connection's service id, its partial events.
struct LongConnClient::Link {
  struct Partial {
    // One slot per seq, empty until that part arrives; a vector of size zero marks an entry that
    // was just created.
    std::vector<std::optional<std::string>> parts;
    size_t bytes = 0;
    Clock::time_point first_seen;
  };
  std::shared_ptr<net::ws::Connection> conn;
  int32_t service_id = 0;
  std::mutex mu;
  // Guarded by mu and set once by the socket's close handler; Serve takes it as the end of the
  // link.
  bool lost = false;
  std::map<std::string, Partial> partials;
};

LongConnClient::LongConnClient(net::IoThreads& io, LongConnOptions options) : io_(io), options_(std::move(options)) {}

LongConnClient::~LongConnClient() { Close(); }

LinkConfig LongConnClient::Config() const {
  std::lock_guard lock(mu_);
  return config_;
}

// Works once per client: started_ is never reset, so a call after Close does nothing. ctx_ is set
// before the thread starts because the thread reads it without a lock.
void LongConnClient::Start(const ContextPtr& ctx) {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  ctx_ = ctx ? ctx : Context::Background();
  // The end of the context only raises the flag and wakes the waits; joining the thread is left to
  // Close.
  on_done_ = ctx_->OnDone([this] {
    std::lock_guard lock(mu_);
    closing_ = true;
    cv_.notify_all();
  });
  thread_ = std::thread([this] { Run(); });
}

void LongConnClient::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) {
    // A callback that runs on the client's thread may end up here, and a thread cannot join
    // itself.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }
  if (ctx_ && on_done_) {
    ctx_->RemoveOnDone(on_done_);
    // Zeroed so that a second Close, such as the destructor's after an explicit one, does not
    // remove the hook again.
    on_done_ = 0;
  }
}

// True as soon as closing begins, false once the wait has run out; a wait of zero just polls the
// flag.
bool LongConnClient::WaitClosing(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [this] { return closing_; });
}

void LongConnClient::Emit(const std::function<void()>& callback) {
  if (callback) callback();
}

// The first attempt stands apart because its success reports on_ready, while later ones report
// on_reconnected. A first failure that is not a client error falls through to the same retry loop
// as a lost link.
void LongConnClient::Run() {
  bool first_loss = true;
  auto failed = Attempt();
  if (failed) {
    if (options_.on_error) options_.on_error(failed->error);
    if (failed->client) return;
  } else {
    Emit(options_.on_ready);
    Serve();
    Emit(options_.on_disconnected);
  }
  std::mt19937_64 random(std::random_device{}());
  while (options_.auto_reconnect && !WaitClosing(std::chrono::milliseconds(0))) {
    Emit(options_.on_reconnecting);
    const LinkConfig config = Config();
    if (first_loss) {
      first_loss = false;
      // A random delay before the first reconnection only, so that many clients cut off together
      // do not return at once. With a nonce of 30 and a 1000 ms second it lies between 0 and 30000
      // ms, both included.
      const int64_t nonce_ms = config.reconnect_nonce * options_.second.count();
      if (nonce_ms > 0 && WaitClosing(std::chrono::milliseconds(static_cast<int64_t>(random() % static_cast<uint64_t>(nonce_ms + 1)))))
        return;
    }
    // The count starts again at 1 after each lost link, so earlier outages do not use up the
    // retries of a later one.
    for (int64_t attempts = 1;; ++attempts) {
      if (WaitClosing(std::chrono::milliseconds(0))) return;
      failed = Attempt();
      if (!failed) {
        Emit(options_.on_reconnected);
        Serve();
        Emit(options_.on_disconnected);
        break;
      }
      if (options_.on_error) options_.on_error(failed->error);
      if (failed->client) return;
      const LinkConfig now = Config();
      // A negative count retries without limit. With a count of 3 the third failure in a row is
      // reported, then the giving-up error, and the thread ends; a count of 0 still allows one
      // attempt.
      if (now.reconnect_count >= 0 && attempts >= now.reconnect_count) {
        if (options_.on_error)
          options_.on_error(Error{0, fmt::format("unable to connect after {} retries", attempts), ErrorCode::kIO});
        return;
      }
      if (WaitClosing(std::chrono::milliseconds(now.reconnect_interval * options_.second.count()))) return;
    }
  }
}

// client_error tells Attempt whether retrying is pointless; it stays false for transport failures,
// statuses other than 200 and an empty address.
Result<std::string> LongConnClient::FetchURL(bool& client_error) {
  client_error = false;
  std::string base = str::Trim(options_.base_url);
  while (base.ends_with("/")) base.pop_back();
  // Checked before the request is built because its body carries the app secret; the same address
  // would fail every time, so the error is final.
  if (!IsSecureOrLoopbackURL(base)) {
    client_error = true;
    return Fail("飞书开放平台地址必须使用 https: " + base, ErrorCode::kInvalid);
  }
  httpclient::Request request;
  request.method = "POST";
  request.url = base + "/callback/ws/endpoint";
  request.headers = {{"Content-Type", "application/json"}, {"locale", "zh"}};
  request.body = json::Dump(Json{{"AppID", options_.app_id}, {"AppSecret", options_.app_secret}});
  request.ctx = ctx_;
  request.timeout = std::chrono::seconds(15);
  request.max_body_bytes = 1 << 20;
  auto response = httpclient::Do(request);
  if (!response) return Fail(Wrap("获取飞书长连接地址失败", response.error()));
  Json answer = json::Parse(response->body).value_or(Json::object());
  const int64_t code = IntValue(answer, "code");
  const std::string msg = StringValue(answer, "msg");
  if (response->status != 200)
    return Fail(fmt::format("获取飞书长连接地址失败: status={} code={} msg={}", response->status, code, msg),
                ErrorCode::kIO);
  if (code != 0) {
    // Codes 1 and 1000040343 are tried again; any other nonzero code ends the connection for good.
    client_error = code != 1 && code != 1000040343;
    return Fail(fmt::format("获取飞书长连接地址失败: code={} msg={}", code, msg), ErrorCode::kIO);
  }
  const Json& data = ObjectOf(answer, "data");
  {
    std::lock_guard lock(mu_);
    // Applied before dialling, so the ping period and retry schedule that follow already use these
    // values.
    config_.Apply(ObjectOf(data, "ClientConfig"));
  }
  std::string url = StringValue(data, "URL");
  if (url.empty()) return Fail("获取飞书长连接地址失败: 地址为空", ErrorCode::kIO);
  return url;
}

// Returns nothing on success, with link_ set for Serve.
std::optional<AttemptError> LongConnClient::Attempt() {
  bool client_error = false;
  auto url = FetchURL(client_error);
  if (!url) return AttemptError{url.error(), client_error};

  auto link = std::make_shared<Link>();
  // A missing or non-numeric service_id becomes 0.
  link->service_id = static_cast<int32_t>(std::strtol(QueryParam(*url, "service_id").c_str(), nullptr, 10));
  // The handlers hold weak pointers because the link owns the connection that keeps them; a strong
  // one would form a cycle. The client must itself be owned by a shared_ptr, otherwise weak_self
  // is empty and every message is dropped.
  std::weak_ptr<Link> weak_link = link;
  std::weak_ptr<LongConnClient> weak_self = weak_from_this();
  net::ws::Options options;
  options.max_message_bytes = kMaxMessageBytes;
  options.connect_timeout = std::chrono::seconds(15);
  int refused_status = 0;
  std::vector<std::pair<std::string, std::string>> refused_headers;
  // Writes to locals of this call by reference, so it must not run after Attempt returns.
  options.on_refused = [&](int status, const std::vector<std::pair<std::string, std::string>>& headers) {
    refused_status = status;
    refused_headers = headers;
  };
  net::ws::Handlers handlers;
  handlers.on_message = [weak_self, weak_link](net::ws::Message message) {
    auto self = weak_self.lock();
    auto l = weak_link.lock();
    if (!self || !l) return;
    if (message.kind == net::ws::Kind::kText) {
      log::Printf("[Feishu] 长连接收到文本消息，已忽略 bytes={}", message.data.size());
      return;
    }
    self->OnMessage(l, std::move(message.data));
  };
  handlers.on_closed = [weak_self, weak_link](const Error&) {
    auto l = weak_link.lock();
    if (!l) return;
    {
      // This lock is released before mu_ is taken, since Serve locks them in the opposite order.
      // Notifying under mu_ keeps the wake-up from falling between Serve's check of the flag and
      // its wait.
      std::lock_guard lock(l->mu);
      l->lost = true;
    }
    if (auto self = weak_self.lock()) {
      std::lock_guard lock(self->mu_);
      self->cv_.notify_all();
    }
  };
  auto conn = net::ws::Connection::Dial(io_, ctx_, *url, std::move(options), std::move(handlers));
  if (!conn) {
    if (refused_status != 0) {
      const std::string auth_code = HeaderOf(refused_headers, "Handshake-Autherrcode");
      const std::string status_header = HeaderOf(refused_headers, "Handshake-Status");
      // The platform's own status header, when present, overrides the HTTP status. A refusal is
      // final for 403, or for 514 together with the connection-limit code; a 514 with another code
      // is retried.
      const int status = status_header.empty() ? refused_status : std::atoi(status_header.c_str());
      const bool client = (status == 514 && std::atoll(auth_code.c_str()) == kConnectionLimitCode) || status == 403;
      return AttemptError{Error{0,
                                fmt::format("飞书长连接握手被拒绝: status={} code={} msg={}", status, auth_code,
                                            HeaderOf(refused_headers, "Handshake-Msg")),
                                ErrorCode::kIO},
                          client};
    }
    return AttemptError{Wrap("飞书长连接失败 " + WithoutQuery(*url), conn.error()), false};
  }
  link->conn = *conn;
  std::lock_guard lock(mu_);
  link_ = link;
  return std::nullopt;
}

// Blocks for the life of the link. The first ping goes out at once, and the period is read anew
// each round because a pong may have changed it.
void LongConnClient::Serve() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    link = link_;
  }
  if (!link) return;
  auto lost = [&] {
    std::lock_guard lock(link->mu);
    return link->lost;
  };
  while (true) {
    Send(link, Frame{.service = link->service_id, .method = 0, .headers = {{"type", "ping"}}});
    const auto wait = std::chrono::milliseconds(Config().ping_interval * options_.second.count());
    std::unique_lock lock(mu_);
    // The predicate takes the link's mutex while mu_ is held; this sets the lock order the close
    // handler has to respect.
    cv_.wait_for(lock, wait, [&] { return closing_ || lost(); });
    if (closing_ || lost()) break;
  }
  const bool closing = WaitClosing(std::chrono::milliseconds(0));
  // On a deliberate close the peer gets up to one real second to finish the closing handshake
  // before Abort; a link already lost skips this.
  if (closing && !lost()) {
    (void)link->conn->Close(1000);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(1), [&] { return lost(); });
  }
  link->conn->Abort();
  std::lock_guard lock(mu_);
  if (link_ == link) link_.reset();
}

// A failed send is only logged and does not end the link; that happens when the close handler
// marks it lost.
void LongConnClient::Send(const std::shared_ptr<Link>& link, const Frame& frame) {
  if (auto sent = link->conn->Send(EncodeFrame(frame), net::ws::Kind::kBinary); !sent)
    log::Printf("[Feishu] 长连接发送失败 err={}", sent.error().message);
}

void LongConnClient::OnMessage(const std::shared_ptr<Link>& link, std::string data) {
  auto frame = DecodeFrame(data);
  if (!frame) {
    log::Printf("[Feishu] 长连接帧无法解析，已丢弃 err={}", frame.error().message);
    return;
  }
  const std::string type = frame->Header("type");
  if (frame->method == 0) {
    // Settings can also arrive in a pong, and take effect from the next time Config is read.
    if (type == "pong" && frame->payload && !frame->payload->empty()) {
      Json config = json::Parse(*frame->payload).value_or(Json::object());
      std::lock_guard lock(mu_);
      config_.Apply(config);
    }
    return;
  }
  if (frame->method != 1 || type != "event") return;  // the older card frames go unanswered
  HandleData(link, std::move(*frame));
}

void LongConnClient::HandleData(const std::shared_ptr<Link>& link, Frame frame) {
  const std::string sum_text = frame.Header("sum"), seq_text = frame.Header("seq");
  // An event without these headers counts as one whole part. Text that is not a number reads as 0,
  // which is refused as a sum but accepted as a seq; with sum 3, seq may be 0, 1 or 2.
  const int64_t sum = sum_text.empty() ? 1 : std::atoll(sum_text.c_str());
  const int64_t seq = seq_text.empty() ? 0 : std::atoll(seq_text.c_str());
  if (sum < 1 || sum > kMaxFragments || seq < 0 || seq >= sum) {
    log::Printf("[Feishu] 长连接分片编号无效，已丢弃 sum={} seq={}", sum_text, seq_text);
    return;
  }
  std::string payload = frame.payload.value_or("");
  if (sum == 1) return Dispatch(link, frame, payload);

  const std::string message_id = frame.Header("message_id");
  std::string joined;
  {
    std::lock_guard lock(link->mu);
    const auto now = Clock::now();
    // Expiry is checked only when another fragment arrives, and age runs from the first part
    // without renewal. Sweeping before the lookup makes a late part open a fresh entry instead of
    // joining a stale one.
    std::erase_if(link->partials, [&](const auto& entry) { return now - entry.second.first_seen > kFragmentLife; });
    auto& partial = link->partials[message_id];
    if (partial.parts.empty()) {
      partial.parts.resize(static_cast<size_t>(sum));
      partial.first_seen = now;
    }
    // Parts that disagree on the total cannot be joined, so the collected ones are discarded along
    // with this one.
    if (partial.parts.size() != static_cast<size_t>(sum)) {
      link->partials.erase(message_id);
      log::Printf("[Feishu] 长连接分片数不一致，已丢弃 message_id={}", message_id);
      return;
    }
    auto& slot = partial.parts[static_cast<size_t>(seq)];
    // A repeated seq keeps the first copy and is not counted twice towards the size.
    if (!slot) {
      partial.bytes += payload.size();
      slot = std::move(payload);
    }
    // Three parts of 6 MiB reach 18 MiB, so the whole event is dropped at the third.
    if (partial.bytes > kMaxMessageBytes) {
      link->partials.erase(message_id);
      log::Printf("[Feishu] 长连接分片过大，已丢弃 message_id={}", message_id);
      return;
    }
    // An incomplete event returns here without an acknowledgement; only the part that completes it
    // is answered.
    for (const auto& part : partial.parts)
      if (!part) return;
    // Joined by seq, whatever the order of arrival. The lock ends with this block, so the
    // callbacks in Dispatch run without it.
    for (const auto& part : partial.parts) joined += *part;
    link->partials.erase(message_id);
  }
  Dispatch(link, frame, joined);
}

// Runs the callback inside the socket's message handler and acknowledges only after it returns, so
// a slow callback delays the answer.
void LongConnClient::Dispatch(const std::shared_ptr<Link>& link, const Frame& frame, const std::string& payload) {
  const auto start = Clock::now();
  Json answer = {{"code", 200}};
  auto event = json::Parse(payload);
  if (!event || !event->is_object()) {
    log::Printf("[Feishu] 长连接事件不是 JSON 对象，已丢弃 message_id={}", frame.Header("message_id"));
    answer["code"] = 500;
  } else {
    const std::string type = StringValue(ObjectOf(*event, "header"), "event_type");
    if (type == "im.message.receive_v1" && options_.on_message) {
      if (auto handled = options_.on_message(*event); !handled) answer["code"] = 500;
    } else if (type == "card.action.trigger" && options_.on_card) {
      // An error gives 500, an empty answer gives 200 without "data", and a JSON answer is sent as
      // Base64 of its text.
      auto response = options_.on_card(*event);
      if (!response) answer["code"] = 500;
      else if (*response) answer["data"] = crypto::Base64Std(json::Dump(**response));
    } else {
      // Also reached for a known event type whose callback was not set.
      answer["code"] = 500;
    }
  }
  // Copied from the received frame to keep its service, method and headers; for a fragmented event
  // that is the part that arrived last.
  Frame ack = frame;
  ack.payload = json::Dump(answer);
  // These two described the incoming payload, which the JSON answer has replaced.
  ack.payload_encoding.reset();
  ack.payload_type.reset();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  ack.headers.emplace_back("biz_rt", std::to_string(elapsed));
  Send(link, ack);
}

}  // namespace orv::agent::feishu
