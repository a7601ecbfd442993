/*
 * Carries Feishu bot events from a long connection to batched agent turns. Connect opens a
 * channel's client, whose callbacks record the link state in the channel's entry and turn incoming
 * messages into payloads handled in spawned tasks; Enqueue gathers messages by session and passes
 * them on in batches. These paths share mu_ for their maps and base_ as the context that Stop
 * cancels and Resume replaces. Attach must come before anything that reads module_, and after Stop
 * a Connect fails until Resume.
 */
#include "modules/agent/feishu/manager.h"

#include <fmt/format.h>

#include <optional>

#include "modules/agent/feishu/handler.h"
#include "modules/agent/feishu/longconn.h"
#include "modules/agent/feishu/service.h"
#include "modules/agent/feishu/texts.h"
#include "modules/agent/feishuauth/oauth.h"
#include "modules/agent/model/channel_credentials.h"
#include "common/secret/secret.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/net/io_threads.h"

namespace orv::agent::feishu {

namespace {

constexpr auto kEventWindow = std::chrono::minutes(10);

// The result holds every requested key even if the source lacks it or isn't an object, so readers
// need no presence check.
Json TextFields(const Json& object, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* key : keys) out[key] = RawStringValue(object.is_object() && object.contains(key) ? object[key] : Json());
  return out;
}

Json IdsOf(const Json& ids) {
  // No ids gives {} rather than three blank fields, which keeps "no id object" distinct from "ids
  // without text".
  if (!ids.is_object() || ids.empty()) return Json::object();
  return TextFields(ids, {"user_id", "open_id", "union_id"});
}

// The first error of a connection attempt; later ones are dropped.
struct ErrorSlot {
  // Guards the fields below. The slot is held by shared_ptr because the client's callbacks can
  // still fire after Connect has returned.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> error;
  bool ready = false;

  void Put(const Error& e) {
    std::lock_guard lock(mu);
    if (!error) error = e;
    cv.notify_all();
  }
  void Ready() {
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  }
};

}  // namespace

// Leaves received_at at zero; on_message stamps it after the call.
EventPayload MessageEventPayload(const Json& event_json) {
  EventPayload payload;
  payload.schema = RawStringValue(event_json.is_object() && event_json.contains("schema") ? event_json["schema"] : Json());
  const Json& header = ObjectOf(event_json, "header");
  if (!header.empty())
    payload.header = TextFields(header, {"event_id", "event_type", "app_id", "tenant_key", "create_time", "token"});
  const Json& event = ObjectOf(event_json, "event");
  if (const Json& sender = ObjectOf(event, "sender"); !sender.empty()) {
    Json out = TextFields(sender, {"sender_type", "tenant_key"});
    out["sender_id"] = IdsOf(ObjectOf(sender, "sender_id"));
    payload.event["sender"] = std::move(out);
  }
  if (const Json& message = ObjectOf(event, "message"); !message.empty()) {
    Json out = TextFields(message, {"message_id", "root_id", "parent_id", "create_time", "update_time", "chat_id",
                                    "thread_id", "chat_type", "message_type", "content", "user_agent"});
    Json mentions = Json::array();
    // Entries that aren't objects are skipped, so a list holding nothing else leaves "mentions"
    // out altogether.
    for (const auto& m : ListOf(message, "mentions")) {
      if (!m.is_object()) continue;
      Json mention = TextFields(m, {"key", "mentioned_type", "name", "tenant_key"});
      mention["id"] = IdsOf(ObjectOf(m, "id"));
      mentions.push_back(std::move(mention));
    }
    if (!mentions.empty()) out["mentions"] = std::move(mentions);
    payload.event["message"] = std::move(out);
  }
  return payload;
}

std::string NanoIds::Next() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(mu_);
  // Takes the clock unless it has not moved past the last id. With last_ at 1000, a reading of
  // 1000 gives 1001, and a clock set back to 900 then gives 1002.
  last_ = std::max(now, last_ + 1);
  return std::to_string(last_);
}

Manager::Manager() : now_([] { return SinceBoot::now(); }), base_(Context::WithCancel(Context::Background())) {}

// Tasks and callbacks capture this, so they must be ended before the members they use are
// destroyed.
Manager::~Manager() { Stop(); }

// Keeps the address, not a copy: the context must outlive the manager.
void Manager::Attach(const ::orv::contract::ModuleContext& ctx) { module_ = &ctx; }

// Written without a lock, like the clock below, so set both before connections or workers start.
void Manager::SetOptions(ManagerOptions options) { options_ = std::move(options); }

void Manager::SetClock(Clock now) { now_ = std::move(now); }

// Returns a copy of the pointer under the lock because Resume swaps in a new context.
ContextPtr Manager::base() const {
  std::lock_guard lock(mu_);
  return base_;
}

std::shared_ptr<Service> Manager::NewService() const { return Service::ForContext(*module_); }

// Built at first use and kept across Stop and Resume. It has its own mutex, so mu_ isn't held
// while the threads are created.
net::IoThreads& Manager::Io() {
  std::lock_guard lock(io_mu_);
  if (!io_) io_ = std::make_unique<net::IoThreads>(2);
  return *io_;
}

void Manager::SetConnectionState(int64_t channel_id, const std::shared_ptr<Entry>& entry, bool connected,
                                 bool starting, const std::string& error) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(channel_id);
  // A callback of a client that is no longer the channel's changes nothing.
  if (it == clients_.end() || it->second != entry) return;
  entry->connected = connected;
  entry->starting = starting;
  // An empty error keeps the previous text, so last_error survives a later reconnect.
  if (!error.empty()) entry->last_error = error;
}

// Call without mu_: the client's state callbacks lock it, and it isn't recursive. The same entry
// can arrive here twice, for instance from Disconnect and then from the cleanup of a Connect still
// waiting.
void Manager::CloseEntry(const std::shared_ptr<Entry>& entry) {
  if (!entry) return;
  if (entry->cancel) entry->cancel->Cancel();
  if (entry->client) entry->client->Close();
}

Result<std::string> Manager::Connect(const ContextPtr& ctx, const model::Channel& channel) {
  const Json config = json::Parse(channel.config_json).value_or(Json::object());
  const std::string app_id = StringValue(config, "app_id");
  const std::string app_secret = StringValue(config, "app_secret");
  if (app_id.empty() || app_secret.empty()) return Fail("飞书 app_id 或 app_secret 未配置", ErrorCode::kInvalid);

  // Two connects of one channel take turns, so one of them never leaves a client unclosed.
  auto turn = connecting_.Lock(channel.id);
  std::shared_ptr<Entry> stale;
  ContextPtr root;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Fail("飞书渠道已停止", ErrorCode::kIO);
    auto it = clients_.find(channel.id);
    if (it != clients_.end()) {
      if (it->second->connected) return std::string(kAlreadyRunning);
      // An entry that exists but isn't connected, such as one between reconnects, is replaced
      // rather than waited for. Once it is out of the map, its late callbacks are ignored by
      // SetConnectionState.
      stale = it->second;
      stale->connected = stale->starting = false;
      clients_.erase(it);
    }
    // Read under the same lock as stopped_. A Stop that comes later cancels this very context, and
    // with it the connection made from it.
    root = base_;
  }
  CloseEntry(stale);

  auto slot = std::make_shared<ErrorSlot>();
  auto entry = std::make_shared<Entry>();
  entry->cancel = Context::WithCancel(root);
  const int64_t channel_id = channel.id;

  LongConnOptions options;
  std::string domain = StringValue(config, "domain");
  options.base_url = domain.empty() ? feishuauth::OpenBaseURL(module_->settings) : domain;
  options.app_id = app_id;
  options.app_secret = app_secret;
  options.auto_reconnect = true;
  options.second = options_.link_second;
  // The entry owns the client and the client holds these callbacks, so a strong pointer here would
  // form a cycle and keep both alive.
  std::weak_ptr<Entry> weak = entry;
  auto state = [this, channel_id, weak](bool connected, bool starting, const std::string& error) {
    if (auto e = weak.lock()) SetConnectionState(channel_id, e, connected, starting, error);
  };
  options.on_ready = [state, slot] {
    state(true, false, "");
    slot->Ready();
  };
  options.on_reconnected = [state] { state(true, false, ""); };
  options.on_reconnecting = [state] { state(false, true, ""); };
  options.on_disconnected = [state] { state(false, false, ""); };
  // Fills the slot that the waiting Connect polls. After Connect has returned, the state update is
  // the part that still matters.
  options.on_error = [state, slot](const Error& e) {
    state(false, false, e.message);
    slot->Put(e);
  };
  options.on_message = [this, channel_id](const Json& event) -> Result<> {
    EventPayload payload = MessageEventPayload(event);
    payload.received_at = std::chrono::system_clock::now();
    const Json& message = ObjectOf(payload.event, "message");
    log::Printf("[Feishu] 收到 WebSocket 消息 channel_id={} event_id={} message_id={} type={} chat_type={}",
                channel_id, StringValue(payload.header, "event_id"), StringValue(message, "message_id"),
                StringValue(message, "message_type"), StringValue(message, "chat_type"));
    // The handler runs in a task so the connection's callback returns at once. The log above reads
    // message, a reference into payload, and so has to come before the move.
    Spawn([this, channel_id, payload = std::move(payload)] {
      Handler handler(*module_, *this, NewService());
      if (auto handled = handler.HandleEvent(base(), channel_id, payload); !handled)
        log::Printf("[Feishu] 消息处理失败 channel_id={} event_id={} err={}", channel_id,
                    StringValue(payload.header, "event_id"), handled.error().message);
    });
    return Ok();
  };
  // Runs inside the callback, unlike messages, because its result is the toast sent as the answer.
  // Any card action other than "stop_agent" yields no answer.
  options.on_card = [this, channel_id](const Json& event) -> Result<std::optional<Json>> {
    const Json& action = ObjectOf(ObjectOf(event, "event"), "action");
    if (action.empty()) return std::optional<Json>();
    Json value = ActionValue(action.contains("value") ? action["value"] : Json());
    if (StringValue(value, "action") != "stop_agent") return std::optional<Json>();
    Handler handler(*module_, *this, NewService());
    auto [ok, message] = handler.StopAgentFromCardAction(channel_id, value);
    return std::optional<Json>(Json{{"toast", {{"type", ok ? "success" : "error"}, {"content", message}}}});
  };

  entry->client = std::make_shared<LongConnClient>(Io(), std::move(options));
  entry->starting = true;
  {
    // The entry must be in the map before Start. SetConnectionState drops reports from
    // unregistered entries, so an early ready would be lost and IsRunning would stay false.
    std::lock_guard lock(mu_);
    clients_[channel_id] = entry;
  }
  entry->client->Start(entry->cancel);

  // Disconnect and Stop don't take the connecting_ turn and may have removed the entry already,
  // hence the comparison before erasing.
  auto cleanup = [&] {
    CloseEntry(entry);
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(channel_id); it != clients_.end() && it->second == entry) clients_.erase(it);
  };
  const auto deadline = std::chrono::steady_clock::now() + options_.connect_wait;
  std::unique_lock lock(slot->mu);
  while (true) {
    // Ready is tested first, so a link that came up counts as connected even if an error was also
    // recorded.
    if (slot->ready) return std::string(kConnected);
    if (slot->error) {
      Error cause = *slot->error;
      // Released before cleanup, since closing the client may run callbacks that need this mutex.
      lock.unlock();
      cleanup();
      return Fail(Wrap("飞书 WebSocket 连接失败", cause));
    }
    if (ctx && ctx->Done()) {
      lock.unlock();
      cleanup();
      return Fail(ctx->Err(), ErrorCode::kCancelled);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      cleanup();
      return Fail("飞书 WebSocket 连接超时", ErrorCode::kIO);
    }
    // Wakes at least every 50 ms because cancelling ctx doesn't signal the condition variable.
    // With the default 15 s wait, a cancel is noticed well before the deadline.
    slot->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

// Doesn't queue behind a running Connect. The entry leaves the map before it is closed, so the
// closing callbacks change no state.
std::string Manager::Disconnect(const ContextPtr&, int64_t channel_id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    if (auto it = clients_.find(channel_id); it != clients_.end()) {
      entry = it->second;
      clients_.erase(it);
    }
  }
  CloseEntry(entry);
  return std::string(kDisconnected);
}

bool Manager::IsRunning(int64_t channel_id) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(channel_id);
  return it != clients_.end() && it->second->connected;
}

bool Manager::MarkEvent(const std::string& event_id) {
  if (event_id.empty()) return false;
  const auto now = now_();
  std::lock_guard lock(mu_);
  // Ages are compared strictly and a repeat doesn't renew the time. An id recorded at minute 0 is
  // a duplicate at minute 9 and at exactly 10; a second later it is forgotten and recorded afresh.
  std::erase_if(events_, [&](const auto& entry) { return now - entry.second > kEventWindow; });
  if (events_.contains(event_id)) return true;
  events_[event_id] = now;
  return false;
}

void Manager::Enqueue(QueuedMessage message, Process process) {
  const std::string session_id = message.session_id;
  {
    std::lock_guard lock(mu_);
    queues_[session_id].push_back(std::move(message));
    // The running worker will pick the message up. It keeps the process it was started with, so
    // the one passed here is dropped.
    if (workers_[session_id]) return;
    workers_[session_id] = true;
  }
  const bool started = Spawn([this, session_id, process = std::move(process)] {
    const auto wait = options_.batch_wait;
    for (;;) {
      // The pause before each batch lets messages sent in quick succession join one turn: two
      // arriving 100 ms apart fall within the default 150 ms.
      if (base()->WaitFor(wait)) {
        // Stopping: the queued messages go with the worker.
        std::lock_guard lock(mu_);
        queues_.erase(session_id);
        workers_.erase(session_id);
        return;
      }
      std::vector<QueuedMessage> batch;
      {
        std::lock_guard lock(mu_);
        auto it = queues_.find(session_id);
        if (it != queues_.end()) {
          batch = std::move(it->second);
          queues_.erase(it);
        }
        // The empty check and the flag's removal share one lock. An Enqueue therefore either adds
        // its message before this check or finds no flag and starts a new worker.
        if (batch.empty()) {
          workers_.erase(session_id);
          return;
        }
      }
      // Runs in the worker itself, so one session's batches don't overlap. Messages arriving
      // meanwhile form the next batch.
      process(session_id, std::move(batch));
    }
  });
  // The task group refused the work, so the flag must go too; left set, it would keep later calls
  // from starting a worker.
  if (!started) {
    std::lock_guard lock(mu_);
    queues_.erase(session_id);
    workers_.erase(session_id);
  }
}

void Manager::StartEnabled(const ContextPtr& ctx) {
  auto channels = db::Query(*module_->db, model::ChannelModel())
                      .Where("channel_type = ? AND is_enabled = ?", {db::V("feishu"), db::V(true)})
                      .All();
  if (!channels) {
    log::Printf("[Feishu] 加载启用渠道失败: {}", channels.error().message);
    return;
  }
  if (channels->empty()) return;
  log::Printf("[Feishu] 准备自动连接 {} 个启用渠道", channels->size());
  for (auto& stored : *channels) {
    Spawn([this, ctx, stored] {
      // Connect reads app_secret straight from config_json, so the stored credentials are opened
      // first.
      auto channel = model::OpenedChannel(module_->Service<secret::KeyCache>(), stored);
      if (!channel) return;
      auto connected = Connect(ctx, *channel);
      if (connected)
        log::Printf("[Feishu] 渠道自动连接成功 channel_id={} name={} message={}", channel->id, channel->name, *connected);
      else
        log::Printf("[Feishu] 渠道自动连接失败 channel_id={} name={} err={}", channel->id, channel->name,
                    connected.error().message);
    });
  }
}

void Manager::Stop() {
  std::map<int64_t, std::shared_ptr<Entry>> clients;
  {
    std::lock_guard lock(mu_);
    // Set together with the cancel under one lock, so a Connect either sees the flag or holds a
    // context that is cancelled here.
    stopped_ = true;
    clients.swap(clients_);
    base_->Cancel();
  }
  for (auto& [id, entry] : clients) CloseEntry(entry);
  // Must run without mu_: finishing workers lock it to remove their queues, and this call waits
  // for them.
  tasks_.Stop();
  std::lock_guard lock(mu_);
  queues_.clear();
  workers_.clear();
}

// Reopens the task group with a fresh context but restores no connection; channels need Connect or
// StartEnabled again. Event ids recorded before Stop still count as seen.
void Manager::Resume() {
  std::lock_guard lock(mu_);
  if (!stopped_) return;
  stopped_ = false;
  base_ = Context::WithCancel(Context::Background());
  tasks_.Reopen();
}

}  // namespace orv::agent::feishu
