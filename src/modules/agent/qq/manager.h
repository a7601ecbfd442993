#pragma once
// The QQ bot: one gateway connection per connected QQ channel, the app access token, the
// OpenAPI calls and the text messages that replies and the outbound senders use.
//
// The manager is a service of the module context (one per server), bound to that context by
// the module's Register. A connection holds no thread: its frames arrive on the network kit's
// I/O threads, the waits between attempts and the heartbeats are timers, and only the REST
// calls of an attempt, each chat event and each stream flush run on short tasks of their own.
// The module's Stop ends every connection and waits for those tasks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/model/channel.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/core/tasks.h"
#include "platform/json/json_fwd.h"

namespace orv::net {
class IoThreads;
}
namespace orv::net::ws {
class Connection;
}

namespace orv::agent::qq {

struct Options {
  // How long Connect waits for READY or RESUMED before it answers "QQ WebSocket 正在连接".
  std::chrono::milliseconds connect_wait{18000};
  // The waits before the next attempt, by the number of attempts made (the last one repeats).
  std::vector<std::chrono::milliseconds> retry_waits{std::chrono::seconds(1),  std::chrono::seconds(2),
                                                     std::chrono::seconds(5),  std::chrono::seconds(10),
                                                     std::chrono::seconds(30), std::chrono::seconds(60)};
  // A private chat's live reply is flushed no sooner than this after the previous flush.
  std::chrono::milliseconds stream_interval{500};
  std::chrono::milliseconds http_timeout{35000};
};

// The platform's public addresses unless the [sys] settings "qq_token_base_url" and
// "qq_api_base_url" name others.
std::string TokenBaseURL(const config::Settings& settings);
std::string APIBaseURL(const config::Settings& settings);

// A value's text: a string as it is, null as "", anything else as its JSON text.
std::string TextForm(const Json& value);

// Reading a channel config's values: texts trimmed, booleans true or "true" in any case,
// whole numbers from a number or a decimal text (else 0).
std::string ConfigText(const Json& config, std::string_view key);
bool ConfigBool(const Json& config, std::string_view key, bool fallback);
int64_t ConfigInt(const Json& config, std::string_view key);

// A random message sequence number, 0 to 65535.
int RandomSeq();

class Manager;

// One channel's state: its token cache, its REST calls and, for a connected channel, its
// gateway connection.
class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Private;
  Client(Manager& manager, model::Channel channel, std::string app_id, std::string secret, Json config,
         ContextPtr ctx, bool registered);
  ~Client();

  int64_t channel_id() const { return channel_.id; }
  const std::string& app_id() const { return app_id_; }
  const Json& config() const;

  // The app access token, fetched when none is held or it expires within 300 seconds.
  Result<std::string> Token(const ContextPtr& ctx);
  // One OpenAPI call; the decoded answer (an empty object for an empty body).
  Result<Json> Call(const ContextPtr& ctx, std::string_view method, const std::string& path, const std::string& token,
                    const Json* body);
  // A text (or, with "markdown_support", Markdown) message to a user ("c2c") or a group.
  Result<Json> SendTextMessage(const ContextPtr& ctx, const std::string& scope, const std::string& target,
                               const std::string& message_id, const std::string& content);

  bool Connected() const;
  // The gateway session kept for a resume (tests read it).
  std::pair<std::string, int64_t> GatewayState() const;

 private:
  friend class Manager;
  struct Link;

  void Start();     // the connection loop's first attempt
  void Shutdown();  // cancels the context and closes the socket
  void Attempt();
  Result<std::string> GatewayURL();
  void Dialled(const std::shared_ptr<Link>& link, Result<std::shared_ptr<net::ws::Connection>> conn);
  void OnFrame(const std::shared_ptr<Link>& link, const std::string& text);
  void OnHello(const std::shared_ptr<Link>& link, const Json& d);
  void Heartbeat(std::weak_ptr<Link> link, std::chrono::milliseconds interval);
  void EndLink(const std::shared_ptr<Link>& link, const Error& why);
  Result<> Write(const Json& frame);
  void PersistGatewayState();

  Manager& manager_;
  model::Channel channel_;
  std::string app_id_;
  std::string secret_;
  std::unique_ptr<Json> config_;
  ContextPtr ctx_;
  bool registered_;

  FirstOutcome ready_;  // of the first connection attempt

  mutable std::shared_mutex state_mu_;
  std::shared_ptr<net::ws::Connection> socket_;
  std::shared_ptr<Link> link_;
  bool connected_ = false;
  std::string token_;
  SinceBoot::time_point token_expiry_{};  // elapsed time: a wall-clock step moves no expiry
  std::string gateway_session_id_;
  int64_t last_seq_ = 0;
  int attempts_ = 0;

  std::mutex write_mu_;
};

// What a chat event becomes: called on a task of its own with the client, the event type and
// its "d" member.
using EventHandler = std::function<void(const std::shared_ptr<Client>&, const std::string& type, const Json& d)>;

class Manager {
 public:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Binds the manager to its server's context (the module's Register does this once).
  void Attach(const ::orv::contract::ModuleContext& ctx);
  void SetOptions(Options options);
  const Options& options() const { return options_; }
  void SetEventHandler(EventHandler handler);

  // Connects every enabled QQ channel, one after the other; failures are logged.
  void StartEnabled(const ContextPtr& ctx);
  // "QQ WebSocket 连接已启动" once READY or RESUMED came, "QQ WebSocket 正在连接" when neither
  // came within the connect wait (the client goes on trying), or the first connection's error.
  Result<std::string> Connect(const ContextPtr& ctx, const model::Channel& channel);
  std::string Disconnect(const ContextPtr& ctx, int64_t channel_id);
  bool IsRunning(int64_t channel_id) const;
  Result<Json> SendText(const ContextPtr& ctx, const model::Channel& channel, const std::string& scope,
                        const std::string& target, const std::string& message_id, const std::string& content);
  // The registered client of the channel, else a REST-only one made from the record.
  Result<std::shared_ptr<Client>> ClientFor(const model::Channel& channel);
  // The registered client (tests and the event path).
  std::shared_ptr<Client> Registered(int64_t channel_id) const;

  // Ends every connection and waits for every task; the manager refuses new work until Resume.
  void Stop();
  void Resume();

  // For the message handling: tasks that Stop waits for, the context runs of chat messages
  // take (ended by Stop), and the server's context.
  bool Spawn(std::function<void()> fn) { return tasks_.Spawn(std::move(fn)); }
  ContextPtr base() const;
  const ::orv::contract::ModuleContext& module() const { return *module_; }

 private:
  friend class Client;
  net::IoThreads& Io();
  Result<std::pair<std::string, std::string>> Credentials(const Json& config, const char* missing) const;

  const ::orv::contract::ModuleContext* module_ = nullptr;
  Options options_;
  EventHandler on_event_;

  mutable std::shared_mutex mu_;
  std::map<int64_t, std::shared_ptr<Client>> clients_;
  ContextPtr base_;
  bool stopped_ = false;

  std::mutex io_mu_;
  std::unique_ptr<net::IoThreads> io_;
  TaskGroup tasks_;
  Timers timers_;
};

}  // namespace orv::agent::qq
