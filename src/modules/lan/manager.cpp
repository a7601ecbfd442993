/*
 * Runs the LAN node: its peer listener, its advertisement, the list of nearby nodes and the pinned
 * requests to peers. Create loads the identity and builds the router, Start opens the listener and
 * starts the threads, and Stop undoes that, so a node can be switched off and on again. Nodes
 * found by DiscoverOnce pass through ObserveNode into nearby_, and changes leave as events through
 * Emit to the signed-in owner. Locks nest as runtime_mu_, advertise_mu_, mu_; mu_ guards the
 * owner, the changing profile, nearby_ and mismatched_, and is released before events are emitted
 * or tasks started.
 */
#include "modules/lan/manager.h"

#include <fmt/format.h>

#include "common/settings_group/store.h"
#include "common/settings_group/system_config.h"
#include "modules/lan/contacts.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/json.h"

namespace orv::lan {

namespace {

constexpr std::string_view kServiceKey = "lan_service";
constexpr auto kBrowseTime = std::chrono::milliseconds(1200);

// An id shorter than 12 characters comes back whole, so an empty one is fine too.
std::string ShortNodeID(std::string_view id) { return std::string(id.substr(0, 12)); }

}  // namespace

Manager::Manager(const contract::ModuleContext& ctx, ManagerOptions options)
    : ctx_(ctx), options_(std::move(options)), available_(options_.available) {
  // Fills in a stand-alone implementation when none is given, so the code below can use
  // options_.discovery without a null check.
  if (!options_.discovery) options_.discovery = NoDiscovery();
  max_file_bytes_ = options_.max_file_bytes;
}

Manager::~Manager() { Close(); }

void Manager::Close() {
  {
    // The hooks' target is cleared first, under its own lock, so that it no longer points at a
    // manager being torn down. Cancelling life_ then ends requests made by PostJSON, and Stop
    // joins the loops before tasks_ stops, because those loops start tasks.
    std::unique_lock lock(hook_target_->mu);
    hook_target_->manager = nullptr;
  }
  life_->Cancel();
  (void)Stop(Context::WithTimeout(Context::Background(), std::chrono::seconds(3)));
  tasks_.Stop();
}

Result<std::unique_ptr<Manager>> Manager::Create(const contract::ModuleContext& ctx, ManagerOptions options) {
  std::unique_ptr<Manager> m(new Manager(ctx, std::move(options)));
  // Where the service cannot run, the manager is returned without an identity, hooks or router,
  // and the database is not touched.
  if (!m->available_) return m;
  m->enabled_ = m->LoadServiceSwitch();
  auto identity = EnsureIdentity(*ctx.db, ctx.Service<secret::KeyCache>(), m->options_.host_name);
  if (!identity) return Fail(identity.error());
  m->identity_ = std::move(*identity);
  // The owner's name and avatar come back with the next activation, not from the last run.
  m->identity_.record.display_name = m->identity_.record.device_name;
  m->identity_.record.avatar_url.clear();
  for (const auto& c : RepairStoredDiscoveryText(*ctx.db))
    m->SyncNodeProfile(c.owner_user_id, c.node_id, c.display_name, c.avatar_url);
  m->RegisterHooks();
  m->BuildPeerRouter();
  return m;
}

// The service counts as on unless a stored boolean says otherwise: a missing row, a failed read or
// broken JSON gives true. So {"enabled": false} gives false, but {"enabled": "false"} gives true,
// since a string is not a boolean.
bool Manager::LoadServiceSwitch() const {
  auto row = db::Query(*ctx_.db, settings_group::SystemConfigModel()).Where("key = ?", {db::V(std::string(kServiceKey))}).Take();
  if (!row || !*row) return true;
  auto value = json::Parse((*row)->value_json);
  if (!value || !value->is_object() || !value->contains("enabled") || !(*value)["enabled"].is_boolean()) return true;
  return (*value)["enabled"].get<bool>();
}

Result<> Manager::SaveServiceSwitch(bool on, int64_t user_id) const {
  return settings_group::WriteGroup(*ctx_.db, kServiceKey, user_id,
                                    [&](const std::optional<settings_group::SystemConfig>&) -> Result<std::string> {
                                      return json::Dump(Json{{"enabled", on}});
                                    });
}

// Does nothing when the service is off or the listener already runs, so it can be called again.
// The threads start only after Listen has succeeded; a failed start therefore has just background_
// to undo and can be retried.
Result<> Manager::Start() {
  if (!Enabled()) return Ok();
  std::lock_guard runtime(runtime_mu_);
  if (peer_server_) return Ok();
  auto tls = http::MakeServerTls({.cert_pem = identity_.cert_pem,
                                  .key_pem = identity_.key_pem,
                                  .tls13_only = true,
                                  .request_client_certificate = true});
  if (!tls) return Fail(tls.error());
  background_ = Context::WithCancel(Context::Background());
  http::ServerOptions so;
  so.address = options_.peer_address;
  so.header_timeout = std::chrono::seconds(10);
  so.max_body_bytes = 16ull * 1024 * 1024;
  so.max_json_body_bytes = 16ull * 1024 * 1024;
  so.base = background_;
  so.tls = *tls;
  auto server = std::make_unique<http::Server>(so, peer_router_->AsHandler());
  if (auto listened = server->Listen(); !listened) {
    background_.reset();
    return Fail(Wrap("lan peer listener", listened.error()));
  }
  // Must be set before RestartAdvertisement, which returns early while the port is 0.
  port_ = server->Port();
  server->ServeInBackground();
  peer_server_ = std::move(server);
  RestartAdvertisement();
  // The first discovery round gets its own thread, because browsing blocks for its whole listening
  // time. The threads hold their own copy of the context, as Stop resets background_.
  discovery_task_ = std::thread([this, ctx = background_] { DiscoverOnce(ctx); });
  loops_.emplace_back([this, ctx = background_] { Loop(ctx, &Manager::SyncPass); });
  loops_.emplace_back([this, ctx = background_] { Loop(ctx, &Manager::ResumePendingTransfers); });
  Go([this] { BackfillMissingMessageEvents(); });
  Go([this] { RemoveEventsOfDismissedCopies(); });
  // Without an owner there is nobody to sync for; ActivateUser starts the same two tasks after a
  // sign-in.
  if (const int64_t owner = Owner(); owner != 0) {
    Go([this, owner, me = Me()] { SyncNodeProfile(owner, me.node_id, me.display_name, me.avatar_url); });
    Go([this, owner] { ReconcileConfiguredLocalAIMembers(owner); });
  }
  log::Printf("[LAN] node ready node_id={} port={}", ShortNodeID(NodeID()), port_.load());
  return Ok();
}

// Works on a node that never started: each step accepts an empty state, and without a server the
// result is Ok. ctx bounds only the server's shutdown, not the joins.
Result<> Manager::Stop(const ContextPtr& ctx) {
  std::lock_guard runtime(runtime_mu_);
  RemoveLocalRegistry(options_.registry_dir, NodeID());
  if (background_) background_->Cancel();
  // runtime_mu_ is held during these joins, so code run by the joined threads must not take it, or
  // neither side would ever go on. A discovery round in progress is waited for, since Browse is
  // not given the context.
  if (discovery_task_.joinable()) discovery_task_.join();
  for (auto& loop : loops_) loop.join();
  loops_.clear();
  background_.reset();
  {
    std::lock_guard advertise(advertise_mu_);
    options_.discovery->StopAdvertising();
  }
  {
    std::unique_lock lock(mu_);
    // Cleared after the joins, so the discovery thread cannot put nodes back.
    nearby_.clear();
  }
  auto server = std::move(peer_server_);
  // A port of 0 tells WriteRegistry and RestartAdvertisement that there is nothing to announce.
  port_ = 0;
  if (!server) return Ok();
  return server->Shutdown(ctx);
}

Result<> Manager::ConfigureEnabled(bool on, int64_t user_id) {
  if (on && !available_) return Fail("局域网通讯仅在本地桌面模式可用");
  // The running state already fits, so only the stored choice is written, and no event is sent.
  if (on == Enabled()) return SaveServiceSwitch(on, user_id);
  if (on) {
    // Has to come before Start, which returns Ok without starting anything while the service is
    // off. If starting or saving fails, the flag goes back to false; after a failed save the node
    // is stopped as well.
    enabled_ = true;
    if (auto started = Start(); !started) {
      enabled_ = false;
      return started;
    }
    if (auto saved = SaveServiceSwitch(true, user_id); !saved) {
      enabled_ = false;
      (void)Stop(Context::WithTimeout(Context::Background(), std::chrono::seconds(3)));
      return saved;
    }
  } else {
    // Saved before stopping: if the write fails, the node keeps running and still agrees with the
    // stored switch.
    if (auto saved = SaveServiceSwitch(false, user_id); !saved) return saved;
    enabled_ = false;
    if (auto stopped = Stop(Context::WithTimeout(Context::Background(), std::chrono::seconds(3))); !stopped)
      return stopped;
  }
  Emit({.type = "service_changed"});
  return Ok();
}

void Manager::ActivateUser(int64_t user_id, std::string_view raw_name, std::string_view avatar_url) {
  if (!available_ || user_id == 0) return;
  const std::string name = str::Trim(raw_name);
  bool changed = false, new_owner = false;
  {
    std::unique_lock lock(mu_);
    auto& rec = identity_.record;
    new_owner = user_id != active_user_id_;
    // An empty name keeps the current one and is no change, but an empty avatar does replace the
    // old one. With "Ann" stored, the same user, the same avatar and a raw name of "  " give
    // changed = false.
    changed = new_owner || (!name.empty() && name != rec.display_name) || avatar_url != rec.avatar_url;
    active_user_id_ = user_id;
    if (!name.empty()) rec.display_name = name;
    rec.avatar_url = std::string(avatar_url);
  }
  // Runs even when nothing changed. It has to stay outside the block above, because it takes mu_
  // through Me, and mu_ cannot be locked twice by one thread.
  WriteRegistry();
  if (!changed) return;
  Self me = Me();
  (void)db::UpdateById(*ctx_.db, model::NodeIdentityModel(), identity_.record.id,
                       {{"display_name", db::V(me.display_name)}, {"avatar_url", db::V(me.avatar_url)}});
  if (!Enabled()) return;
  RestartAdvertisement();
  // The new owner's contacts among the nodes seen meanwhile: where they are now is proved for them.
  if (new_owner)
    for (const auto& node : NearbyNodes()) Go([this, user_id, node] { TrustDiscoveredNode(user_id, node); });
  Go([this, user_id, me] { SyncNodeProfile(user_id, me.node_id, me.display_name, me.avatar_url); });
  Go([this, user_id] { ReconcileConfiguredLocalAIMembers(user_id); });
}

void Manager::DeactivateUser(int64_t user_id) {
  if (!available_) return;
  {
    std::unique_lock lock(mu_);
    // Signing out someone who is not the owner leaves the owner alone: if user 2 is active, a
    // sign-out of user 1 clears nothing. The stored row is not changed here; Create resets the
    // name and avatar when it loads.
    if (user_id == active_user_id_) {
      active_user_id_ = 0;
      identity_.record.display_name = identity_.record.device_name;
      identity_.record.avatar_url.clear();
    }
  }
  if (Enabled()) RestartAdvertisement();
}

int64_t Manager::Owner() const {
  std::shared_lock lock(mu_);
  return active_user_id_;
}

// Copies the profile under one lock, so name and avatar belong together. The port is 0 while the
// listener is not running.
Manager::Self Manager::Me() const {
  std::shared_lock lock(mu_);
  const auto& rec = identity_.record;
  return {rec.node_id, rec.display_name, rec.device_name, rec.avatar_url, port_.load()};
}

Json Manager::PairPayload() const {
  Self me = Me();
  return Json{{"node_id", me.node_id},
              {"display_name", me.display_name},
              {"device_name", me.device_name},
              {"avatar_url", me.avatar_url},
              {"port", me.port}};
}

void Manager::RestartAdvertisement() {
  if (!Enabled() || port_ == 0 || !options_.discovery->Advertises()) return;
  // Keeps each stop and advertise pair whole when a start and a sign-in overlap. Me is read under
  // this lock, so the last caller announces the latest profile.
  std::lock_guard advertise(advertise_mu_);
  options_.discovery->StopAdvertising();
  auto chosen = PreferredLANInterface(SystemInterfaces());
  Self me = Me();
  ServiceRecord record = BuildServiceRecord(me.node_id, me.display_name, me.device_name, me.avatar_url, me.port,
                                            chosen ? std::optional<IPv4>(chosen->address) : std::nullopt,
                                            options_.host_name);
  // A failure is only logged: the listener stays up, and the node can still be found through the
  // local registry.
  if (auto advertised = options_.discovery->Advertise(record, chosen ? std::optional<IPv4>(chosen->address) : std::nullopt);
      !advertised) {
    log::Printf("[LAN] mDNS advertisement unavailable: {}", advertised.error().message);
    return;
  }
  if (chosen)
    log::Printf("[LAN] mDNS advertise node_id={} endpoint=https://{}:{}", ShortNodeID(me.node_id),
                IPv4Text(chosen->address), me.port);
}

void Manager::WriteRegistry() {
  if (!Enabled()) return;
  Self me = Me();
  if (me.port == 0) return;
  WriteLocalRegistry(options_.registry_dir, {.node_id = me.node_id,
                                             .display_name = me.display_name,
                                             .device_name = me.device_name,
                                             .avatar_url = me.avatar_url,
                                             .endpoint = fmt::format("https://127.0.0.1:{}", me.port),
                                             .cert_fingerprint = me.node_id,
                                             .last_seen_at = Time::Now()});
}

std::vector<NearbyNode> Manager::NearbyNodes() const {
  std::shared_lock lock(mu_);
  std::vector<NearbyNode> out;
  for (const auto& [id, node] : nearby_) out.push_back(node);
  return out;
}

std::optional<NearbyNode> Manager::Nearby(std::string_view node_id) const {
  std::shared_lock lock(mu_);
  auto it = nearby_.find(std::string(node_id));
  if (it == nearby_.end()) return std::nullopt;
  return it->second;
}

// Takes in one sighting from the registry or a browse. The entry is replaced whole and the
// previous one copied out under the lock, so the comparison can follow after it is released.
void Manager::ObserveNode(NearbyNode node) {
  if (node.node_id.empty() || node.node_id == NodeID() || node.endpoint.empty()) return;
  if (node.last_seen_at.IsZero()) node.last_seen_at = Time::Now();
  std::optional<NearbyNode> previous;
  int64_t owner = 0;
  {
    std::unique_lock lock(mu_);
    if (auto it = nearby_.find(node.node_id); it != nearby_.end()) previous = it->second;
    nearby_[node.node_id] = node;
    owner = active_user_id_;
  }
  // Done on every sighting, not only on a change, and skipped while nobody is signed in;
  // ActivateUser makes up for that when a new owner arrives.
  if (owner != 0) TrustDiscoveredNode(owner, node);
  // The time of the sighting is not compared. A node seen again with the same endpoint, names and
  // avatar causes no event and no sync, while a new port in its endpoint causes both.
  const bool changed = !previous || previous->endpoint != node.endpoint ||
                       previous->display_name != node.display_name || previous->avatar_url != node.avatar_url ||
                       previous->device_name != node.device_name;
  if (!changed) return;
  Emit({.type = "presence_changed", .node_id = node.node_id});
  Go([this, id = node.node_id] { SyncWithNode(id); });
}

void Manager::ExpireNearby(SinceBoot::time_point now) {
  const auto cutoff = now - kNearbyTTL;
  std::vector<std::string> gone;
  {
    std::unique_lock lock(mu_);
    for (auto it = nearby_.begin(); it != nearby_.end();) {
      // A node heard exactly at the cutoff stays; only older ones go.
      if (it->second.heard_at < cutoff) {
        gone.push_back(it->first);
        it = nearby_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Sent after mu_ is released, since Emit takes it again to read the owner.
  for (const auto& id : gone) Emit({.type = "presence_changed", .node_id = id});
}

void Manager::DiscoverOnce(const ContextPtr& ctx) {
  std::lock_guard round(discovery_mu_);
  // Checked once the lock is held, so a round that waited behind another ends here if the node was
  // stopped meanwhile. A null context means the round cannot be cancelled.
  if (ctx && ctx->Done()) return;
  WriteRegistry();
  for (auto& node : ReadLocalRegistry(options_.registry_dir, NodeID(), Time::Now())) ObserveNode(std::move(node));
  auto chosen = PreferredLANInterface(SystemInterfaces());
  // The browse asks once and listens for its own time.
  auto results = options_.discovery->Browse(kBrowseTime, chosen ? std::optional<IPv4>(chosen->address) : std::nullopt);
  const Time now = Time::Now();
  for (const auto& result : results)
    if (auto node = NodeFromBrowse(result, NodeID(), now)) ObserveNode(std::move(*node));
  // Expiry comes last, after this round's sightings have replaced their entries.
  ExpireNearby(SinceBoot::now());
}

httpclient::Request Manager::PeerRequest(std::string_view method, const std::string& url,
                                         const std::string& fingerprint) const {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = url;
  // The certificate and key are read without mu_, so they must stay as Create set them; only the
  // profile in record changes later.
  req.client_cert_pem = identity_.cert_pem;
  req.client_key_pem = identity_.key_pem;
  // Peer certificates are self-signed, so the expected fingerprint, not a certificate authority,
  // proves who answers. Timeout and context are left to the caller.
  req.pin_server_certificate = true;
  req.server_sha256 = fingerprint;
  req.tls13_only = true;
  req.max_body_bytes = 16ull * 1024 * 1024;
  return req;
}

Result<httpclient::Response> Manager::DoPeer(const httpclient::Request& req) {
  auto resp = httpclient::Do(req);
  if (!resp) {
    // The mismatch is known only by this text in the error, so it must match the wording of the
    // HTTP client. Other failures, such as a timeout, leave the mark as it was.
    if (resp.error().message.find("peer certificate fingerprint mismatch") != std::string::npos)
      MarkIdentity(req.server_sha256, req.url, true);
    return resp;
  }
  // Any answer clears the mark, even an error status, because the connection got past the pinned
  // certificate.
  MarkIdentity(req.server_sha256, req.url, false);
  return resp;
}

Result<httpclient::Response> Manager::CallPeer(std::string_view method, const std::string& url,
                                                const std::string& fingerprint, std::string body,
                                                std::chrono::milliseconds timeout) {
  httpclient::Request req = PeerRequest(method, url, fingerprint);
  req.body = std::move(body);
  if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.timeout = timeout;
  return DoPeer(req);
}

// Records whether the node's last proof failed and emits only when that flips: a first mismatch
// gives an event, a second just a log line, and the next good answer another event. The
// fingerprint is lower-cased to serve as node id; IdentityMismatch looks up its argument
// unchanged.
void Manager::MarkIdentity(const std::string& fingerprint, const std::string& url, bool mismatch) {
  const std::string node_id = str::ToLower(fingerprint);
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    auto it = mismatched_.find(node_id);
    const bool before = it != mismatched_.end();
    if (mismatch && !before) mismatched_[node_id] = true;
    if (!mismatch && before) mismatched_.erase(it);
    changed = before != mismatch;
  }
  if (mismatch) log::Printf("[LAN] peer certificate mismatch node={} endpoint={}", ShortNodeID(node_id), url);
  if (changed) Emit({.type = "contacts_changed", .node_id = node_id});
}

bool Manager::IdentityMismatch(std::string_view node_id) const {
  std::shared_lock lock(mu_);
  return mismatched_.contains(std::string(node_id));
}

Result<> Manager::PostJSON(const std::string& url, const std::string& fingerprint, const Json& body, Json* out,
                           std::chrono::milliseconds timeout, size_t max_answer_bytes) {
  auto encoded = json::Encode(body);
  if (!encoded) return Fail(encoded.error());
  httpclient::Request req = PeerRequest("POST", url, fingerprint);
  req.body = std::move(*encoded);
  req.headers.emplace_back("Content-Type", "application/json");
  req.timeout = timeout;
  // Lets Close cut the request short, where CallPeer relies on its timeout alone.
  req.ctx = life_;
  req.max_body_bytes = max_answer_bytes;
  auto resp = DoPeer(req);
  if (!resp) return Fail(resp.error());  // already "POST <url>: <cause>"
  if (resp->OK()) {
    // With a null out the body is ignored; otherwise it must parse, so an empty body is then an
    // error.
    if (!out) return Ok();
    auto decoded = json::Parse(resp->body);
    if (!decoded) return Fail(decoded.error());
    *out = std::move(*decoded);
    return Ok();
  }
  Json detail = nullptr;
  // A 403 with {"detail": "no"} becomes "peer returned 403: no". A detail that is not a string is
  // written as JSON, and a body that is not JSON still yields an error with the status.
  if (auto answer = json::Parse(resp->body); answer && answer->is_object() && answer->contains("detail"))
    detail = (*answer)["detail"];
  std::string detail_text = detail.is_null() ? "<nil>" : detail.is_string() ? detail.get<std::string>() : json::Dump(detail);
  return Fail(fmt::format("peer returned {}: {}", resp->status, detail_text));
}

// Events are dropped while nobody is signed in. The subscribers' wakes run on the calling thread,
// and Owner takes mu_, so a caller must not hold it.
void Manager::Emit(LocalEvent event) {
  int64_t owner = Owner();
  if (owner != 0) hub_.Emit(owner, event);
}

void Manager::SetIncomingMessageHandler(std::function<void(const IncomingMessage&)> handler) {
  std::unique_lock lock(mu_);
  message_handler_ = std::move(handler);
}

void Manager::NotifyIncomingMessage(const IncomingMessage& message) {
  std::function<void(const IncomingMessage&)> handler;
  {
    std::shared_lock lock(mu_);
    // Copied so that the handler runs without mu_ and may call back into the manager; one replaced
    // in the meantime can still get this message.
    handler = message_handler_;
  }
  if (handler) handler(message);
}

// Waits before the first pass, and counts the five seconds from the end of each pass, so passes of
// one loop do not overlap. Cancelling the context ends the wait and the loop.
void Manager::Loop(const ContextPtr& ctx, void (Manager::*pass)()) {
  while (!ctx->WaitFor(std::chrono::seconds(5))) (this->*pass)();
}

void Manager::SyncPass() {
  // Each node gets a task of its own, which holds a copy of the id because the list is a
  // temporary.
  for (const auto& node : NearbyNodes()) Go([this, id = node.node_id] { SyncWithNode(id); });
}

}  // namespace orv::lan
