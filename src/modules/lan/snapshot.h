#pragma once
// A conversation's whole state as nodes send it to each other, and the LAN keys it writes into
// the linked session's config.
#include <cstdint>
#include <string>
#include <vector>

#include "modules/lan/model/lan.h"
#include "platform/core/result.h"
#include "platform/json/json_fwd.h"

namespace orv::lan {

inline constexpr std::string_view kHuman = "human";
inline constexpr std::string_view kAI = "ai";
inline constexpr std::string_view kPrivate = "private";
inline constexpr std::string_view kGroup = "group";

struct MemberWire {
  std::string participant_id;  // "node:<node id>" or "ai:<node id>:<role id>"
  std::string participant_type;
  std::string node_id;
  std::string role_id;
  std::string name;
  std::string avatar_url;
  std::string runtime;
  bool is_admin = false;
};

struct Snapshot {
  std::string conversation_id;
  std::string type;
  std::string name;
  std::string avatar_url;
  std::string created_by_node_id;
  int64_t version = 0;
  std::vector<MemberWire> members;
};

Json SnapshotJson(const Snapshot& s);
// Fails for anything that is not a snapshot object or has an empty conversation id.
Result<Snapshot> ReadSnapshot(const Json& j);

// The one private conversation of two nodes: the same id on both sides.
std::string PrivateConversationID(std::string_view a, std::string_view b);

// The LAN keys of the linked session's config, to be merged over what is stored.
Json SnapshotConfig(std::string_view self_node_id, const Snapshot& s);
// Merges SnapshotConfig over a stored config text (not an object: starts empty); compact text.
std::string MergeSnapshotConfig(std::string_view stored, std::string_view self_node_id, const Snapshot& s);

// The member row of a member record (owner, conversation and addresses of the cache left to
// the caller).
model::ConversationMember MemberRow(const MemberWire& m);

// From stored rows: members with their local avatar addresses.
Snapshot LocalSnapshotFromConversation(const model::Conversation& c, const std::vector<model::ConversationMember>& rows);
// For other nodes: members of other nodes carry the address on their home node.
Snapshot SnapshotFromConversation(const model::Conversation& c, const std::vector<model::ConversationMember>& rows);
// A private conversation is named and pictured after the other person.
void PersonalizePrivateSnapshot(Snapshot& s, std::string_view self_node_id);

}  // namespace orv::lan
