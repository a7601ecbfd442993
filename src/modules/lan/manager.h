#pragma once
// The LAN manager: the one LAN object of a server. It owns the node identity, the peer
// listener with its own router, the advertisement and the nearby table, the node owner, the
// event hub, and the hook through which the desktop shell hears of messages from peers.
// Reached as ctx.Service<lan::Service>().manager; two servers in one process keep apart.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "common/contract/context.h"
#include "modules/lan/discovery.h"
#include "modules/lan/hub.h"
#include "modules/lan/identity.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json_fwd.h"

namespace orv::http {
class Server;
class Router;
}  // namespace orv::http
namespace orv::httpclient {
struct Response;
}

namespace orv::lan {

// A message from a peer, handed to the desktop shell with a one-line preview.
struct IncomingMessage {
  std::string conversation_id;
  std::string session_id;
  std::string message_id;
  std::string conversation_type;
  std::string sender_node_id;
  std::string sender_name;
  std::string preview;
  bool from_person = false;
};

struct ManagerOptions {
  bool available = false;             // a process that serves one local desktop user
  std::string peer_host = "0.0.0.0";  // where the peer listener listens
  std::string registry_dir;           // the same-machine registry folder
  std::string static_dir;             // avatars are served from below it
  std::string host_name;              // the machine's; the device name of a new identity
  std::unique_ptr<Discovery> discovery;  // none: nothing is advertised or browsed
};

class Manager {
 public:
  static Result<std::unique_ptr<Manager>> Create(const contract::ModuleContext& ctx, ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  bool Available() const { return available_; }
  bool Enabled() const { return available_ && enabled_; }

  // Opens the peer listener, advertises, runs one discovery round. Does nothing unless
  // available and switched on, or when already running.
  Result<> Start();
  // Removes the registry entry, ends the background work and the advertisement, forgets the
  // nearby nodes and shuts the peer server down within the context.
  Result<> Stop(const ContextPtr& ctx);
  // Switches the service and stores the switch ("lan_service").
  Result<> ConfigureEnabled(bool on, int64_t user_id);

  // The owner is the local user on whose behalf the node takes part.
  void ActivateUser(int64_t user_id, std::string_view name, std::string_view avatar_url);
  void DeactivateUser(int64_t user_id);
  int64_t Owner() const;

  struct Self {
    std::string node_id;
    std::string display_name;
    std::string device_name;
    std::string avatar_url;
    uint16_t port = 0;
  };
  Self Me() const;
  const std::string& NodeID() const { return identity_.record.node_id; }
  // {"node_id", "display_name", "device_name", "avatar_url", "port"} of this node.
  Json PairPayload() const;

  // Nearby nodes.
  std::vector<NearbyNode> NearbyNodes() const;
  std::optional<NearbyNode> Nearby(std::string_view node_id) const;
  void ObserveNode(NearbyNode node);
  void ExpireNearby(const Time& now);
  // One round: the registry folder, then one browse; waits at most 1.5 s for the browse.
  void DiscoverOnce(const ContextPtr& ctx);
  // Refreshes the owner's contact of the node when it is already trusted; never creates or
  // promotes one.
  void TrustDiscoveredNode(int64_t owner, const NearbyNode& node);

  // Calls to peers: this node's certificate as client certificate, the peer's pinned, TLS 1.3.
  // A refused pin marks the node until a call to it passes.
  Result<httpclient::Response> CallPeer(std::string_view method, const std::string& url, const std::string& fingerprint,
                                        std::string body, std::chrono::milliseconds timeout);
  // POST of JSON: "POST <url>: <cause>" on transport failures, "peer returned <status>:
  // <detail>" outside 2xx; out (when given) gets the decoded answer.
  Result<> PostJSON(const std::string& url, const std::string& fingerprint, const Json& body, Json* out,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15));
  bool IdentityMismatch(std::string_view node_id) const;

  // Local events go to the owner's event streams.
  EventHub& Hub() { return hub_; }
  void Emit(LocalEvent event);

  void SetIncomingMessageHandler(std::function<void(const IncomingMessage&)> handler);
  void NotifyIncomingMessage(const IncomingMessage& message);

  // Conversation replication joins here; until then these do nothing.
  void SyncWithNode(std::string_view node_id);

  const contract::ModuleContext& Context() const { return ctx_; }
  const ManagerOptions& Options() const { return options_; }
  uint16_t Port() const { return port_; }

 private:
  Manager(const contract::ModuleContext& ctx, ManagerOptions options);
  void BuildPeerRouter();
  void RestartAdvertisement();
  void WriteRegistry();
  bool LoadServiceSwitch() const;
  Result<> SaveServiceSwitch(bool on, int64_t user_id) const;
  void MarkIdentity(const std::string& fingerprint, const std::string& url, bool mismatch);

  const contract::ModuleContext& ctx_;
  ManagerOptions options_;
  const bool available_;
  std::atomic<bool> enabled_{false};
  Identity identity_;
  std::unique_ptr<http::Router> peer_router_;
  std::unique_ptr<http::Server> peer_server_;
  std::atomic<uint16_t> port_{0};
  EventHub hub_;

  mutable std::shared_mutex mu_;  // owner fields, nearby, mismatches, handler
  std::map<std::string, NearbyNode> nearby_;
  std::map<std::string, bool> mismatched_;
  int64_t active_user_id_ = 0;
  std::function<void(const IncomingMessage&)> message_handler_;

  std::mutex discovery_mu_;
  std::mutex advertise_mu_;
  std::mutex runtime_mu_;
  ContextPtr background_;
  std::thread discovery_task_;
};

// The module's service: the manager of this server once Register made it.
struct Service {
  std::unique_ptr<Manager> manager;
};

}  // namespace orv::lan
