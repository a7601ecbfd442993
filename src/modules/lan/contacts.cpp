#include "modules/lan/contacts.h"

#include <fmt/format.h>

#include "common/record/json_text.h"
#include "modules/lan/answers.h"
#include "modules/lan/manager.h"
#include "modules/lan/profile.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/json.h"

namespace orv::lan {

Result<std::optional<model::Contact>> FindContact(db::Executor& ex, int64_t owner, std::string_view node_id) {
  return db::Query(ex, model::ContactModel())
      .Where("owner_user_id = ? AND node_id = ?", {db::V(owner), db::V(std::string(node_id))})
      .Take();
}

Result<model::Contact> UpsertContact(db::Database& db, int64_t owner, std::string_view node_id, const ContactUpdate& u) {
  model::Contact c;
  // Found and written under the write lock: two pairings of one node make one contact.
  auto done = db.ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto found = FindContact(tx, owner, node_id);
    if (!found) return Fail(found.error());
    const bool stored = found->has_value();
    c = stored ? **found : model::Contact{};
    c.owner_user_id = owner;
    c.node_id = std::string(node_id);
    auto keep = [](std::string& field, const std::string& value) {
      if (!value.empty()) field = value;
    };
    keep(c.display_name, u.display_name);
    keep(c.device_name, u.device_name);
    keep(c.remote_avatar_url, u.remote_avatar_url);
    keep(c.endpoint, u.endpoint);
    keep(c.cert_fingerprint, u.cert_fingerprint);
    keep(c.trust_state, u.trust_state);
    keep(c.direction, u.direction);
    c.last_seen_at = Time::Now();
    return stored ? db::Update(tx, model::ContactModel(), c) : db::Insert(tx, model::ContactModel(), c);
  });
  if (!done) return Fail(done.error());
  return c;
}

Result<bool> MoveTrustState(db::Executor& ex, const model::Contact& c, std::string_view from,
                            const std::vector<std::string>& columns) {
  auto n = db::UpdateWhere(ex, model::ContactModel(), model::ContactModel().ValuesOf(c, columns),
                           "id = ? AND trust_state = ?", {db::V(c.id), db::V(from)});
  if (!n) return Fail(n.error());
  return *n > 0;
}

std::optional<model::Contact> TrustedContact(Manager& m, int64_t owner, std::string_view node_id) {
  auto found = FindContact(*m.Context().db, owner, node_id);
  if (!found || !*found || (*found)->trust_state != kTrusted) return std::nullopt;
  // The stored endpoint is one the node proved over a pinned connection; what the network
  // announces reaches it only through TrustDiscoveredNode's proof.
  return **found;
}

Json ContactResponse(const Manager& m, const model::Contact& c) {
  ContactAnswer a;
  a.id = c.id;
  a.node_id = c.node_id;
  a.display_name = c.display_name;
  a.name = str::Trim(c.remark).empty() ? c.display_name : c.remark;
  a.remark = c.remark;
  a.device_name = c.device_name;
  a.avatar_url = c.avatar_url;
  a.trust_state = c.trust_state;
  a.online = m.Nearby(c.node_id).has_value();
  a.last_seen_at = c.last_seen_at;
  if (c.trust_state == kPendingIn || c.trust_state == kPendingOut) a.pair_code = PairCode(m.NodeID(), c.node_id);
  a.identity_mismatch = m.IdentityMismatch(c.node_id);
  return record::ToJson(a);
}

std::vector<model::Contact> RepairStoredDiscoveryText(db::Database& db) {
  std::vector<model::Contact> repaired;
  auto contacts = db::Query(db, model::ContactModel()).All();
  if (!contacts) return repaired;
  for (auto& c : *contacts) {
    std::string display = DecodeMDNSText(c.display_name);
    std::string device = DecodeMDNSText(c.device_name);
    if (display == c.display_name && device == c.device_name) continue;
    if (!db::UpdateById(db, model::ContactModel(), c.id, {{"display_name", db::V(display)}, {"device_name", db::V(device)}}))
      continue;
    c.display_name = display;
    c.device_name = device;
    repaired.push_back(c);
  }
  return repaired;
}

namespace {

// The announcement with its texts decoded as the contact stores them.
NearbyNode CleanedAnnouncement(const NearbyNode& node) {
  NearbyNode out = node;
  out.display_name = str::Trim(DecodeMDNSText(node.display_name));
  out.device_name = str::Trim(DecodeMDNSText(node.device_name));
  out.avatar_url = DecodeMDNSText(node.avatar_url);
  if (out.display_name.empty()) out.display_name = out.device_name.empty() ? "局域网联系人" : out.device_name;
  return out;
}

bool SaysWhatIsStored(const model::Contact& c, const NearbyNode& heard) {
  return heard.endpoint == c.endpoint && heard.display_name == c.display_name && heard.device_name == c.device_name &&
         heard.avatar_url == c.remote_avatar_url;
}

constexpr auto kProofTime = std::chrono::seconds(5);
constexpr size_t kMaxHelloBytes = 64 * 1024;

}  // namespace

// Anyone on the network can announce a trusted contact's node id. What the announcement says
// beyond "seen now" is a hint: the contact takes a new endpoint, name or picture only once the
// node itself answered at that endpoint over a connection pinned to its certificate.
void Manager::TrustDiscoveredNode(int64_t owner, const NearbyNode& node) {
  if (owner == 0 || node.node_id.empty() || node.node_id == NodeID()) return;
  auto found = FindContact(*ctx_.db, owner, node.node_id);
  // Only a paired peer is refreshed: sight alone never makes or promotes a contact.
  if (!found || !*found || (*found)->trust_state != kTrusted) return;
  const NearbyNode heard = CleanedAnnouncement(node);
  if (SaysWhatIsStored(**found, heard)) return RefreshTrustedContact(owner, **found, heard);
  Go([this, owner, heard, pin = (*found)->cert_fingerprint] { ProveAnnouncement(owner, heard, pin); });
}

void Manager::ProveAnnouncement(int64_t owner, const NearbyNode& heard, const std::string& pin) {
  // One proof per address at a time: a stranger answering slowly at one address holds up no other.
  const std::string key = fmt::format("{}:{}:{}", owner, heard.node_id, heard.endpoint);
  if (!BeginKey(probe_mu_, probes_, key)) return;
  AtExit release([&] { EndKey(probe_mu_, probes_, key); });
  httpclient::Request req = PeerRequest("GET", heard.endpoint + "/v1/hello", pin);
  req.timeout = kProofTime;
  req.max_body_bytes = kMaxHelloBytes;
  req.ctx = life_;
  // Not DoPeer: a stranger answering for the node says nothing about the node's own certificate.
  auto resp = httpclient::Do(req);
  auto hello = resp && resp->status == 200 ? json::Parse(resp->body) : Result<Json>(Fail("no answer"));
  if (!hello || !hello->is_object() || json::GetString(*hello, "node_id") != heard.node_id) {
    log::Printf("[LAN] announcement not proved node={} endpoint={} err={}", heard.node_id.substr(0, 12), heard.endpoint,
                resp ? fmt::format("HTTP {}", resp->status) : resp.error().message);
    return;
  }
  // The names and picture the node gives itself, at the endpoint that answered.
  NearbyNode proved = heard;
  proved.display_name = json::GetString(*hello, "display_name");
  proved.device_name = json::GetString(*hello, "device_name");
  proved.avatar_url = json::GetString(*hello, "avatar_url");
  proved = CleanedAnnouncement(proved);
  auto found = FindContact(*ctx_.db, owner, heard.node_id);
  if (!found || !*found || (*found)->trust_state != kTrusted || (*found)->cert_fingerprint != pin) return;
  const bool moved = (*found)->endpoint != proved.endpoint;
  RefreshTrustedContact(owner, **found, proved);
  if (moved) {
    log::Printf("[LAN] contact endpoint proved node={} endpoint={}", heard.node_id.substr(0, 12), proved.endpoint);
    Go([this, id = heard.node_id] { SyncWithNode(id); });
  }
}

void Manager::RefreshTrustedContact(int64_t owner, const model::Contact& c, const NearbyNode& node) {
  const bool copy_missing = !c.avatar_url.empty() && !CachedLANAvatarExists(options_.static_dir, c.avatar_url);
  const bool avatar_changed = c.remote_avatar_url != node.avatar_url;
  const bool profile_changed =
      c.display_name != node.display_name || c.device_name != node.device_name || avatar_changed || copy_missing;
  std::string local_avatar = c.avatar_url;
  std::vector<std::pair<std::string, db::Value>> set = {
      {"display_name", db::V(node.display_name)},
      {"device_name", db::V(node.device_name)},
      {"remote_avatar_url", db::V(node.avatar_url)},
      {"endpoint", db::V(node.endpoint)},
      {"last_seen_at", db::V(node.last_seen_at.DBText())},
  };
  if (avatar_changed || copy_missing) {
    set.emplace_back("avatar_url", db::V(std::string()));
    local_avatar.clear();
  }
  (void)db::UpdateById(*ctx_.db, model::ContactModel(), c.id, set);
  if (profile_changed) SyncNodeProfile(owner, node.node_id, node.display_name, local_avatar);
  if (!node.avatar_url.empty() && (avatar_changed || copy_missing || local_avatar.empty())) {
    NearbyNode cleaned = node;
    // The pin stays the contact's own.
    cleaned.cert_fingerprint = c.cert_fingerprint;
    Go([this, owner, cleaned] { CacheRemoteAvatar(owner, cleaned, cleaned.avatar_url); });
  }
  Go([this, owner, id = node.node_id] { CacheMissingRemoteAIMemberAvatars(owner, id); });
  if (profile_changed) Emit({.type = "contacts_changed", .node_id = node.node_id});
}

}  // namespace orv::lan
