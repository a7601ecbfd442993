#pragma once
// The WeCom smart bot: one outgoing WebSocket per connected WeCom channel. A client dials the
// bot endpoint, subscribes with the bot's id and secret, reads the frames the service pushes
// (chat messages become turns, see inbound.h) and sends its own requests over the same socket,
// each matched to its reply by the request id in its headers.
//
// The manager is a service of the module context (one per server), bound to it by the module's
// Register. Each client runs one connection loop on a thread of its own (dial, subscribe,
// heartbeat, wait, dial again); the frames themselves arrive on the network kit's I/O threads,
// and every callback runs on a task of its own. The module's Stop ends every client and waits
// for all of those threads.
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
#include <string_view>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/channelcore/orchestrator.h"
#include "modules/agent/model/channel.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/core/tasks.h"
#include "platform/json/json.h"

namespace orv::net {
class IoThreads;
}
namespace orv::net::ws {
class Connection;
}

namespace orv::agent::wecom {

using namespace std::chrono_literals;

inline constexpr std::string_view kMissingCredentials = "请填写企业微信智能机器人的 Bot ID 和 Secret";
inline constexpr std::string_view kNotConnected = "企业微信渠道未连接，请先检查渠道配置并重新连接";
inline constexpr std::string_view kSocketMissing = "企业微信 WebSocket 未连接";
inline constexpr std::string_view kLinkLost = "企业微信连接已断开";
inline constexpr std::string_view kReplyTimeout = "企业微信接口响应超时";
inline constexpr std::string_view kDisconnected = "企业微信 WebSocket 已断开";
inline constexpr std::string_view kConnected = "企业微信 WebSocket 连接已启动";
inline constexpr std::string_view kConnecting = "企业微信 WebSocket 正在连接";

// The waits of the bot; tests shorten them.
struct Options {
  // How long Connect waits for the first outcome before it answers "正在连接".
  std::chrono::milliseconds connect_wait = 18s;
  // The waits before the next attempt, by the number of attempts made (the last one repeats).
  std::vector<std::chrono::milliseconds> retry_waits{1s, 2s, 5s, 10s, 30s, 60s};
  std::chrono::milliseconds heartbeat_interval = 30s;
  std::chrono::milliseconds ping_timeout = 12s;
  std::chrono::milliseconds reply_timeout = 20s;   // one request's wait for its reply
  std::chrono::milliseconds dial_timeout = 45s;    // resolving, connecting, TLS and the upgrade
  std::chrono::milliseconds stream_timeout = 12s;  // the placeholder and each progress note
  std::chrono::milliseconds download_timeout = 45s;
  // The waits after the first and the second failed try of an upload chunk.
  std::vector<std::chrono::milliseconds> chunk_retry_waits{500ms, 1000ms};
  // Told of each wait before it is taken: "reconnect" or "chunk" (tests follow the sequence).
  std::function<void(std::string_view what, std::chrono::milliseconds wait)> on_wait;
};

// The bot endpoint: the [sys] setting "wecom_bot_ws_url", else the build's default.
std::string BuiltinEndpoint(const config::Settings& settings);

// A value's text, trimmed: "" for a missing or null value, a string as it is, anything else
// as its JSON text.
std::string StringValue(const Json& object, std::string_view key);
// A whole number from a JSON number or a decimal text; 0 otherwise.
uint64_t UintValue(const Json& object, std::string_view key);
// The first text that is not blank, trimmed; "" when there is none.
std::string FirstNonEmpty(std::initializer_list<std::string> texts);
// cmd + "_" + 32 lower-case hex digits of a random UUID.
std::string RequestID(std::string_view cmd);

class Manager;

// One connected channel record.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Manager& manager, model::Channel channel, Json config, std::string bot_id, std::string secret,
         ContextPtr ctx);
  ~Client();

  int64_t channel_id() const { return channel_.id; }
  const model::Channel& channel() const { return channel_; }
  Manager& manager() const { return manager_; }
  bool Connected() const;

  // Sends one request and waits for its reply frame: an empty id makes one from cmd, a null
  // body leaves "body" out. Fails with the reply's "errcode" when it is not 0.
  Result<Json> Call(const ContextPtr& ctx, const std::string& cmd, const Json* body, std::string req_id = "");
  // One JSON text frame on the current socket.
  Result<> WriteJSON(const Json& frame);
  // True for a message id not seen before by this client (and records it).
  bool MarkSeen(const std::string& message_id);
  // How many ids the de-duplication table holds.
  size_t SeenCount() const;
  // Dates the first sighting of an id back (tests of the pruning).
  void AgeSeen(const std::string& message_id, SinceBoot::duration by);

 private:
  friend class Manager;
  struct Link;
  struct Waiter;

  void Start();
  void Shutdown();
  void Run();
  Error ConnectOnce();
  void OnFrame(const std::shared_ptr<Link>& link, const std::string& text);
  void OnReply(const std::shared_ptr<Link>& link, const Json& frame);
  void EndLink(const std::shared_ptr<Link>& link, const Error& why);
  void Heartbeat(const std::shared_ptr<Link>& link);
  void CloseSocket();

  Manager& manager_;
  model::Channel channel_;
  Json config_;
  std::string bot_id_;
  std::string secret_;
  ContextPtr ctx_;

  FirstOutcome ready_;  // of the first connection attempt

  mutable std::shared_mutex mu_;  // ws_, link_, connected_, pending_, seen_
  std::shared_ptr<net::ws::Connection> ws_;
  std::shared_ptr<Link> link_;
  bool connected_ = false;
  std::map<std::string, std::shared_ptr<Waiter>> pending_;
  std::map<std::string, SinceBoot::time_point> seen_;

  std::mutex write_mu_;
};

// What a callback frame becomes: called on a task of its own with the client, the frame's
// command, its request id and its body.
using CallbackHandler = std::function<void(const std::shared_ptr<Client>&, const std::string& cmd,
                                           const std::string& req_id, const Json& body)>;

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
  void SetCallbackHandler(CallbackHandler handler);

  // Connects every enabled WeCom channel, one after the other; failures are logged.
  void StartEnabled(const ContextPtr& ctx);
  // "企业微信 WebSocket 连接已启动" once the subscription was acknowledged, "正在连接" when the
  // first attempt came to no end within the connect wait (the client goes on), or the first
  // attempt's error (then no client is left).
  Result<std::string> Connect(const ContextPtr& ctx, const model::Channel& channel);
  std::string Disconnect(const ContextPtr& ctx, int64_t channel_id);
  bool IsRunning(int64_t channel_id) const;
  // A markdown message to a chat of a connected channel.
  Result<Json> SendText(const ContextPtr& ctx, const model::Channel& channel, const std::string& chat_id,
                        const std::string& content);
  // The registered client of the channel when it is connected.
  Result<std::shared_ptr<Client>> ClientFor(const model::Channel& channel) const;
  // The registered client, connected or not (tests).
  std::shared_ptr<Client> Registered(int64_t channel_id) const;

  // Ends every client and waits for every thread; the manager refuses new work until Resume.
  void Stop();
  void Resume();

  // Runs fn on a thread of its own that Stop waits for; false (fn not run) once stopped.
  bool Spawn(std::function<void()> fn);
  // The context of the manager's own work (turns, downloads, stream frames): Stop ends it.
  ContextPtr base() const;
  channelcore::Orchestrator& orchestrator() { return *orchestrator_; }
  const ::orv::contract::ModuleContext& module() const { return *module_; }

 private:
  friend class Client;
  net::IoThreads& Io();

  const ::orv::contract::ModuleContext* module_ = nullptr;
  std::unique_ptr<channelcore::Orchestrator> orchestrator_;
  Options options_;
  CallbackHandler on_callback_;

  mutable std::shared_mutex mu_;
  std::map<int64_t, std::shared_ptr<Client>> clients_;
  ContextPtr base_;
  bool stopped_ = false;

  TaskGroup tasks_;

  std::mutex io_mu_;
  std::unique_ptr<net::IoThreads> io_;
};

}  // namespace orv::agent::wecom
