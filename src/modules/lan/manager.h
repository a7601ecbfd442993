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
#include <set>
#include <thread>
#include <vector>

#include "common/contract/context.h"
#include "modules/lan/discovery.h"
#include "modules/lan/hub.h"
#include "modules/lan/identity.h"
#include "modules/lan/model/lan.h"
#include "modules/lan/snapshot.h"
#include "modules/lan/tasks.h"
#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/http/http.h"
#include "platform/core/result.h"
#include "platform/core/tasks.h"
#include "platform/json/json_fwd.h"

namespace orv::http {
class Server;
class Router;
}  // namespace orv::http
namespace orv::httpclient {
struct Response;
struct Request;
}
namespace orv::identity {
struct User;
}
namespace orv::agent::model {
struct Session;
struct Message;
}

namespace orv::lan {

// Whether an id may name a folder of its own: a received message's files lie in a folder named
// by its id, so a peer's id is held to letters, digits, "-" and "_", at most 64 of them.
bool SafeFolderName(std::string_view id);

// A message from a peer, handed to the desktop shell with a one-line preview.
struct IncomingMessage {
  std::string message_id;
  std::string session_id;
  std::string conversation_type;  // "private" or "group"
  std::string role;               // "user" for a person, "assistant" for an AI member
  std::string sender_name;
  std::string sender_avatar;
  std::string content;            // the preview
  Time timestamp;
};

// One attached file as the sending node knows it.
struct FileManifest {
  std::string path;
  std::string name;
  int64_t size = 0;
  std::string sha256;
};

// The record of a received message for the shell: who wrote it and one line of it.
IncomingMessage IncomingMessageFromWire(std::string_view conversation_type, std::string_view session_id,
                                        std::string_view message_id, std::string_view role,
                                        std::string_view content_json, const Time& created_at);

struct ManagerOptions {
  bool available = false;             // a process that serves one local desktop user
  std::string peer_address = "0.0.0.0:0";  // "host:port" where the peer listener listens
  std::string registry_dir;           // the same-machine registry folder
  std::string static_dir;             // avatars are served from below it
  std::string host_name;              // the machine's; the device name of a new identity
  std::unique_ptr<Discovery> discovery;  // none: nothing is advertised or browsed
  int64_t max_file_bytes = 2147483648;   // the largest file this node receives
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
  // For good, when the server shuts down: the stop, then every call and download still running
  // is cancelled and waited for, and no hook or task starts again.
  void Close();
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
  void ExpireNearby(SinceBoot::time_point now);
  // One round: the registry folder, then one browse; waits at most 1.5 s for the browse.
  void DiscoverOnce(const ContextPtr& ctx);
  // Refreshes the owner's contact of the node when it is already trusted; never creates or
  // promotes one. A new endpoint, name or picture is taken only once the node answered at the
  // announced endpoint over a connection pinned to the contact's certificate.
  void TrustDiscoveredNode(int64_t owner, const NearbyNode& node);

  // Calls to peers: this node's certificate as client certificate, the peer's pinned, TLS 1.3.
  // A refused pin marks the node until a call to it passes.
  Result<httpclient::Response> CallPeer(std::string_view method, const std::string& url, const std::string& fingerprint,
                                        std::string body, std::chrono::milliseconds timeout);
  // A request to a peer with this node's certificate, pinned to fingerprint; DoPeer sends it
  // and notes a refused pin as CallPeer does.
  httpclient::Request PeerRequest(std::string_view method, const std::string& url, const std::string& fingerprint) const;
  Result<httpclient::Response> DoPeer(const httpclient::Request& request);
  // POST of JSON: "POST <url>: <cause>" on transport failures, "peer returned <status>:
  // <detail>" outside 2xx; out (when given) gets the decoded answer.
  Result<> PostJSON(const std::string& url, const std::string& fingerprint, const Json& body, Json* out,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15),
                    size_t max_answer_bytes = 16ull * 1024 * 1024);
  bool IdentityMismatch(std::string_view node_id) const;

  // Local events go to the owner's event streams.
  EventHub& Hub() { return hub_; }
  void Emit(LocalEvent event);

  void SetIncomingMessageHandler(std::function<void(const IncomingMessage&)> handler);
  void NotifyIncomingMessage(const IncomingMessage& message);

  // Profiles and avatars.
  void CacheRemoteAvatar(int64_t owner, const NearbyNode& node, const std::string& remote_address);
  void CacheRemoteAIMemberAvatars(int64_t owner, const std::string& sender, const Snapshot& snapshot);
  void CacheMissingRemoteAIMemberAvatars(int64_t owner, const std::string& node_id);
  void SyncAIMemberAvatar(int64_t owner, const std::string& participant_id, const std::string& remote_address,
                          const std::string& local_address);
  // Carries a node's name and picture into the owner's members, private headers and sessions.
  void SyncNodeProfile(int64_t owner, const std::string& node_id, std::string_view display_name,
                       const std::string& avatar_url);

  // Conversations. Upsert applies a snapshot to the owner's copy in one transaction and
  // returns the linked session and whether anything was written. peer is the node that sent
  // the snapshot (empty for this node's own changes): it changes a copy held here only as a
  // person member of that copy (403 otherwise), and cannot add an AI member of this node that
  // the copy does not hold already.
  struct Upserted;
  Result<Upserted> UpsertConversation(int64_t owner, Snapshot snapshot, std::string_view peer = {});
  Result<Snapshot> ConversationSnapshot(int64_t owner, const std::string& conversation_id);
  void BroadcastSnapshot(int64_t owner, const std::vector<std::string>& extra_nodes, const Snapshot& snapshot);
  // The linked session id; 404 "局域网会话不存在" for an unknown conversation. A peer dismisses
  // the copy only as a person member of it (403 otherwise).
  Result<std::string> DismissConversation(int64_t owner, const std::string& conversation_id,
                                          std::string_view peer = {});
  // Removes, in steps, the events a dismissal left to remove after its commit (the server
  // stopped first): those of every copy dismissed.
  void RemoveEventsOfDismissedCopies();
  bool PrivatePeerOnline(int64_t owner, const std::string& conversation_id);
  MemberWire LocalHumanMember(const identity::User& user) const;
  void TouchSession(const std::string& session_id);
  void ReconcileConfiguredLocalAIMembers(int64_t owner);

  // Event recording.
  Result<> RecordLocalMessage(const agent::model::Message& message);
  Result<> RecordLocalMessageWithFiles(const std::vector<FileManifest>& files, const model::Conversation& conversation,
                                       const agent::model::Message& message);
  void BackfillMissingMessageEvents();

  // Event exchange.
  void PushEvents(const Json& events, const model::Conversation& conversation);
  Result<> ApplyRemoteEvent(const std::string& peer, const Json& event);
  void SyncWithNode(std::string_view node_id);

  // Files.
  Result<std::vector<FileManifest>> BuildFileManifests(const std::string& session_id, std::string_view content_json);
  void PrepareOutgoingTransfers(const std::vector<FileManifest>& files, const model::Conversation& conversation,
                                const agent::model::Message& message);
  void SaveTransferState(const model::FileTransfer& record, bool report);
  void QueueEventFiles(const std::string& source, const Json& event, const model::Conversation& conversation);
  void RunFileTransfer(model::FileTransfer record);
  void ResumePendingTransfers();
  int64_t MaxFileBytes() const { return max_file_bytes_; }
  // How long a download may go without a byte before it fails.
  void SetDownloadIdleLimit(std::chrono::milliseconds limit) { download_idle_ = limit; }

  // Starts fn on a task of its own unless the manager is going away.
  void Go(std::function<void()> fn) { tasks_.Spawn(std::move(fn)); }
  // Waits until the tasks started so far (and those they started) have ended.
  void WaitForTasks() { tasks_.Wait(); }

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
  // The trusted peer routes of conversations, events and files; guarded wraps each handler in
  // the trust check.
  void RegisterPeerConversationRoutes(http::Router& router, const std::function<http::Handler(http::Handler)>& guarded);
  void ReceiveConversationSnapshot(http::ResponseWriter& w, http::Request& r);
  void ReceiveEvents(http::ResponseWriter& w, http::Request& r);
  void ServeEvents(http::ResponseWriter& w, http::Request& r);
  void ServeConversationFile(http::ResponseWriter& w, http::Request& r);
  void ReceiveFileProgress(http::ResponseWriter& w, http::Request& r);
  void RegisterHooks();
  void Loop(const ContextPtr& ctx, void (Manager::*pass)());
  void SyncPass();
  bool FetchAIMemberAvatar(int64_t owner, const model::Contact& contact, const MemberWire& member, std::string& error);
  void CacheRemoteAIMemberAvatar(int64_t owner, const std::string& source, const MemberWire& member);
  void ProveAnnouncement(int64_t owner, const NearbyNode& heard, const std::string& pin);
  void RefreshTrustedContact(int64_t owner, const model::Contact& contact, const NearbyNode& node);
  bool BeginKey(std::mutex& mu, std::set<std::string>& keys, const std::string& key);
  void EndKey(std::mutex& mu, std::set<std::string>& keys, const std::string& key);
  void FailTransfer(model::FileTransfer& record, const std::string& error);
  void ReportTransferProgress(const model::FileTransfer& record);
  void PatchMessageTransfer(const model::FileTransfer& record);
  Result<> SignEvent(model::Event& event) const;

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
  std::vector<std::thread> loops_;

  std::mutex transfer_mu_;
  std::set<std::string> transfers_;
  std::mutex avatar_mu_;
  std::set<std::string> avatar_caches_;
  std::mutex probe_mu_;
  std::set<std::string> probes_;  // announcements being proved: owner, node and address
  std::mutex file_state_mu_;
  // A peer's progress reports come on tasks of their own, in any order: each is read against the
  // stored state and applied alone, so a late "downloading" never follows a "completed".
  std::mutex received_progress_mu_;
  std::mutex sequence_mu_;
  int64_t max_file_bytes_ = 2147483648;
  std::chrono::milliseconds download_idle_{60'000};
  // Ends the downloads and calls that outlive a stop, when the manager goes away.
  ContextPtr life_ = Context::WithCancel(Context::Background());
  // Database hooks hold this, not the manager: they outlive it on the shared handle.
  struct HookTarget {
    std::shared_mutex mu;
    Manager* manager = nullptr;
  };
  std::shared_ptr<HookTarget> hook_target_ = std::make_shared<HookTarget>();
  TaskGroup tasks_;  // last: joined before the fields above go
};

struct Manager::Upserted {
  std::unique_ptr<agent::model::Session> session;
  bool changed = false;
};

// The module's service: the manager of this server once Register made it.
struct Service {
  std::unique_ptr<Manager> manager;
};

}  // namespace orv::lan
