#pragma once
// The Feishu bot of one server: one event long connection per connected Feishu channel, the
// recent event ids that make a redelivered event count once, and one batch worker per session
// that gathers the messages queued for it and hands each batch to its turn.
//
// The manager is a service of the module context, bound to it by the module's Register. Its
// lock guards the connection entries, the event ids, the queues and the worker flags, and is
// never held while a client is built, started or closed, nor while a batch runs or a message
// is sent. Every task it starts (event handling, batch workers) is waited for by Stop.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/feishu/card.h"
#include "modules/agent/model/channel.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/keyed_locks.h"
#include "platform/core/result.h"
#include "platform/core/tasks.h"
#include "platform/json/json.h"

namespace orv::net {
class IoThreads;
}

namespace orv::agent::feishu {

class LongConnClient;
class Service;

inline constexpr std::string_view kConnected = "飞书 WebSocket 已连接";
inline constexpr std::string_view kAlreadyRunning = "连接已在运行";
inline constexpr std::string_view kDisconnected = "连接已断开";

// One inbound message waiting in its session's queue.
struct QueuedMessage {
  std::string session_id;
  std::string message;
  std::string app_id;
  std::string app_secret;
  std::string receive_id;
  std::string receive_id_type;  // "chat_id" in a group, "open_id" in a one-to-one chat
  std::string open_id;
  std::string event_id;
  std::string role_id;
  std::string trigger_sender;
  int64_t read_until_id = 0;  // the stored group message's row id; 0 otherwise
  bool is_group = false;
  bool sender_allowed = false;  // the sender may drive risky tools without the owner
  std::chrono::system_clock::time_point received_at{};
  std::chrono::system_clock::time_point enqueued_at{};
};

// One bot event in generic form: the "schema", "header" and "event" of the platform's JSON.
struct EventPayload {
  std::string schema;
  Json header = Json::object();
  Json event = Json::object();
  std::chrono::system_clock::time_point received_at{};  // zero: not set
};

// The long connection's message event in generic form: text fields that are absent become "",
// "sender" only with a sender, "mentions" only when there is one.
EventPayload MessageEventPayload(const Json& event_json);

struct ManagerOptions {
  std::chrono::milliseconds connect_wait{15'000};
  std::chrono::milliseconds batch_wait{150};
  // One second of the long connection's settings (ping and reconnect periods).
  std::chrono::milliseconds link_second{1'000};
  WorkCardTiming card;
};

// Strictly increasing Unix-nanosecond ids: the session and message ids the bot makes. Two
// records of one nanosecond would drop one of them silently.
class NanoIds {
 public:
  std::string Next();

 private:
  std::mutex mu_;
  int64_t last_ = 0;
};

class Manager {
 public:
  using Process = std::function<void(const std::string& session_id, std::vector<QueuedMessage> batch)>;
  using Clock = std::function<SinceBoot::time_point()>;  // elapsed time

  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Attach(const ::orv::contract::ModuleContext& ctx);
  void SetOptions(ManagerOptions options);
  const ManagerOptions& options() const { return options_; }
  // The clock of the event-id window (tests move it).
  void SetClock(Clock now);

  // Starts the channel's long connection and waits until it is ready: "飞书 WebSocket 已连接",
  // "连接已在运行" for a connected channel, or the failure. Calls for one channel take turns.
  Result<std::string> Connect(const ContextPtr& ctx, const model::Channel& channel);
  // Always "连接已断开".
  std::string Disconnect(const ContextPtr& ctx, int64_t channel_id);
  bool IsRunning(int64_t channel_id) const;
  // True when the id was seen within the last 10 minutes; else it is recorded. "" is never a duplicate.
  bool MarkEvent(const std::string& event_id);
  // Appends to the session's queue and makes sure one worker runs for it.
  void Enqueue(QueuedMessage message, Process process);
  // Connects every enabled Feishu channel, each in a task of its own.
  void StartEnabled(const ContextPtr& ctx);

  // Ends every connection and waits for every task; new work is refused until Resume.
  void Stop();
  void Resume();
  bool Spawn(std::function<void()> fn) { return tasks_.Spawn(std::move(fn)); }
  ContextPtr base() const;
  const ::orv::contract::ModuleContext& module() const { return *module_; }
  std::shared_ptr<Service> NewService() const;

 private:
  struct Entry {
    std::shared_ptr<LongConnClient> client;
    ContextPtr cancel;
    bool connected = false;
    bool starting = false;
    std::string last_error;
  };
  void SetConnectionState(int64_t channel_id, const std::shared_ptr<Entry>& entry, bool connected, bool starting,
                          const std::string& error);
  void CloseEntry(const std::shared_ptr<Entry>& entry);
  net::IoThreads& Io();

  const ::orv::contract::ModuleContext* module_ = nullptr;
  ManagerOptions options_;
  Clock now_;

  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Entry>> clients_;
  std::map<std::string, SinceBoot::time_point> events_;
  std::map<std::string, std::vector<QueuedMessage>> queues_;
  std::map<std::string, bool> workers_;
  ContextPtr base_;
  bool stopped_ = false;

  KeyedLocks<int64_t> connecting_;
  std::mutex io_mu_;
  std::unique_ptr<net::IoThreads> io_;
  TaskGroup tasks_;
};

}  // namespace orv::agent::feishu
