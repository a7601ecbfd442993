#include "modules/lan/contacts.h"

#include "common/record/json_text.h"
#include "modules/lan/answers.h"
#include "modules/lan/manager.h"
#include "modules/lan/profile.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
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
  model::Contact c = **found;
  if (auto nearby = m.Nearby(node_id)) {
    c.endpoint = nearby->endpoint;
    // The pin stays the stored one: a node is never re-pinned by what it announces.
  }
  return c;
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

void Manager::TrustDiscoveredNode(int64_t owner, const NearbyNode& node) {
  if (owner == 0 || node.node_id.empty() || node.node_id == NodeID()) return;
  auto found = FindContact(*ctx_.db, owner, node.node_id);
  // Only a paired peer is refreshed: sight alone never makes or promotes a contact.
  if (!found || !*found || (*found)->trust_state != kTrusted) return;
  const model::Contact& c = **found;
  std::string display = str::Trim(DecodeMDNSText(node.display_name));
  std::string device = str::Trim(DecodeMDNSText(node.device_name));
  std::string avatar = DecodeMDNSText(node.avatar_url);
  if (display.empty()) display = device.empty() ? "局域网联系人" : device;
  const bool copy_missing = !c.avatar_url.empty() && !CachedLANAvatarExists(options_.static_dir, c.avatar_url);
  const bool avatar_changed = c.remote_avatar_url != avatar;
  const bool profile_changed =
      c.display_name != display || c.device_name != device || avatar_changed || copy_missing;
  std::string local_avatar = c.avatar_url;
  std::vector<std::pair<std::string, db::Value>> set = {
      {"display_name", db::V(display)},
      {"device_name", db::V(device)},
      {"remote_avatar_url", db::V(avatar)},
      {"endpoint", db::V(node.endpoint)},
      {"last_seen_at", db::V(node.last_seen_at.DBText())},
  };
  if (avatar_changed || copy_missing) {
    set.emplace_back("avatar_url", db::V(std::string()));
    local_avatar.clear();
  }
  (void)db::UpdateById(*ctx_.db, model::ContactModel(), c.id, set);
  if (profile_changed) SyncNodeProfile(owner, node.node_id, display, local_avatar);
  if (!avatar.empty() && (avatar_changed || copy_missing || local_avatar.empty())) {
    NearbyNode cleaned = node;
    cleaned.display_name = display;
    cleaned.device_name = device;
    cleaned.avatar_url = avatar;
    // The pin stays the contact's own.
    cleaned.cert_fingerprint = c.cert_fingerprint;
    Go([this, owner, cleaned, avatar] { CacheRemoteAvatar(owner, cleaned, avatar); });
  }
  Go([this, owner, id = node.node_id] { CacheMissingRemoteAIMemberAvatars(owner, id); });
  if (profile_changed) Emit({.type = "contacts_changed", .node_id = node.node_id});
}

}  // namespace orv::lan
