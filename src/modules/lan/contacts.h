#pragma once
// Contacts: the owner's known nodes and their trust states, and how they are answered.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/lan/model/lan.h"
#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/json/json_fwd.h"

namespace orv::lan {

class Manager;

inline constexpr std::string_view kTrusted = "trusted";
inline constexpr std::string_view kPendingIn = "pending_in";
inline constexpr std::string_view kPendingOut = "pending_out";
inline constexpr std::string_view kRemoved = "removed";

Result<std::optional<model::Contact>> FindContact(db::Executor& ex, int64_t owner, std::string_view node_id);

// The owner's contact of the node, made or updated with these values; empty texts leave the
// stored ones. Returns the contact as written.
struct ContactUpdate {
  std::string display_name;
  std::string device_name;
  std::string remote_avatar_url;
  std::string endpoint;
  std::string cert_fingerprint;
  std::string trust_state;
  std::string direction;
};
Result<model::Contact> UpsertContact(db::Database& db, int64_t owner, std::string_view node_id, const ContactUpdate& update);

// Writes the named columns of the contact, changed from its stored row, only while the row is
// still in the trust state from: a request answered, removed or deleted meanwhile is left as it
// is. Whether it was written.
Result<bool> MoveTrustState(db::Executor& ex, const model::Contact& c, std::string_view from,
                            const std::vector<std::string>& columns);

// The owner's trusted contact of the node, its endpoint taken from the nearby table when the
// node is there.
std::optional<model::Contact> TrustedContact(Manager& m, int64_t owner, std::string_view node_id);

// The contact as the local API answers it.
Json ContactResponse(const Manager& m, const model::Contact& contact);

// Once at start: contact names stored in presentation form are decoded; returns the contacts
// it rewrote.
std::vector<model::Contact> RepairStoredDiscoveryText(db::Database& db);

}  // namespace orv::lan
