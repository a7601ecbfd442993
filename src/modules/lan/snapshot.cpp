/*
 * Moves a conversation between four forms: stored rows, the in-memory snapshot, the JSON that
 * nodes exchange and the LAN keys of a session config. Rows become a snapshot through one of two
 * builders that differ only in the avatar address they pick, and SnapshotJson writes it out. On
 * the way in, ReadSnapshot checks the JSON, and its result can then go to MemberRow or
 * MergeSnapshotConfig. The functions share no state, so each result depends on the arguments
 * alone.
 */
#include "modules/lan/snapshot.h"

#include <algorithm>

#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"

namespace orv::lan {

namespace {

// Empty optional texts are left out here, and ReadSnapshot accepts a member without those keys.
Json MemberJson(const MemberWire& m) {
  Json j = {{"participant_id", m.participant_id}, {"participant_type", m.participant_type}};
  if (!m.node_id.empty()) j["node_id"] = m.node_id;
  if (!m.role_id.empty()) j["role_id"] = m.role_id;
  j["name"] = m.name;
  if (!m.avatar_url.empty()) j["avatar_url"] = m.avatar_url;
  if (!m.runtime.empty()) j["runtime"] = m.runtime;
  j["is_admin"] = m.is_admin;
  return j;
}

// Null counts as absent; a number, array or object under the key does not pass. The contains test
// comes first, so the key is looked up only when it is there.
bool TextOrAbsent(const Json& j, std::string_view key) { return !j.contains(key) || j[std::string(key)].is_string() || j[std::string(key)].is_null(); }

// Unlike the wire form, the config form keeps empty texts and does not carry is_admin. Role,
// runtime and owner keys are added for AI members only, whose name doubles as mention key.
Json MemberMap(const MemberWire& m) {
  Json j = {{"participant_id", m.participant_id},
            {"participant_type", m.participant_type},
            {"node_id", m.node_id},
            {"name", m.name},
            {"avatar_url", m.avatar_url}};
  if (m.participant_type == kAI) {
    j["role_id"] = m.role_id;
    j["runtime"] = m.runtime;
    j["mention_key"] = m.name;
    j["enabled"] = true;
    j["owner_node_id"] = m.node_id;
  }
  return j;
}

// The pointer goes into s.members, so it holds only while that vector is unchanged. It is null
// when the members are just this node's person and AIs.
const MemberWire* OtherPerson(const Snapshot& s, std::string_view self) {
  for (const auto& m : s.members)
    if (m.participant_type == kHuman && m.node_id != self) return &m;
  return nullptr;
}

Snapshot HeaderOf(const model::Conversation& c) {
  return {c.conversation_id, c.conversation_type, c.name, c.avatar_url, c.created_by_node_id, c.version, {}};
}

// The remote avatar address is used only when asked for and not empty; otherwise the row's own
// avatar_url stands.
MemberWire Wire(const model::ConversationMember& r, bool remote_address) {
  return {r.participant_id, r.participant_type, r.node_id, r.role_id, r.name,
          remote_address && !r.remote_avatar_url.empty() ? r.remote_avatar_url : r.avatar_url, r.runtime, r.is_admin};
}

}  // namespace

Json SnapshotJson(const Snapshot& s) {
  Json j = {{"conversation_id", s.conversation_id}, {"type", s.type}, {"name", s.name}};
  if (!s.avatar_url.empty()) j["avatar_url"] = s.avatar_url;
  j["created_by_node_id"] = s.created_by_node_id;
  j["version"] = s.version;
  Json members = Json::array();
  for (const auto& m : s.members) members.push_back(MemberJson(m));
  j["members"] = std::move(members);
  return j;
}

Result<Snapshot> ReadSnapshot(const Json& j) {
  if (!j.is_object()) return Fail("snapshot is not an object");
  for (auto key : {"conversation_id", "type", "name", "avatar_url", "created_by_node_id"})
    if (!TextOrAbsent(j, key)) return Fail("snapshot field is not text");
  Snapshot s{json::GetString(j, "conversation_id"), json::GetString(j, "type"), json::GetString(j, "name"),
             json::GetString(j, "avatar_url"), json::GetString(j, "created_by_node_id"), 0, {}};
  // A missing or null version stays 0. A fraction such as 1.5 fails the type test, while -1 passes
  // it and is refused after reading.
  if (j.contains("version") && !j["version"].is_null()) {
    if (!j["version"].is_number_unsigned() && !j["version"].is_number_integer()) return Fail("snapshot version");
    s.version = j["version"].get<int64_t>();
    if (s.version < 0) return Fail("snapshot version");
  }
  // Missing or null members give an empty list; one malformed member fails the whole snapshot.
  if (j.contains("members") && !j["members"].is_null()) {
    if (!j["members"].is_array()) return Fail("snapshot members");
    for (const auto& m : j["members"]) {
      if (!m.is_object()) return Fail("snapshot member");
      for (auto key : {"participant_id", "participant_type", "node_id", "role_id", "name", "avatar_url", "runtime"})
        if (!TextOrAbsent(m, key)) return Fail("snapshot member field is not text");
      if (m.contains("is_admin") && !m["is_admin"].is_boolean() && !m["is_admin"].is_null()) return Fail("snapshot member");
      s.members.push_back({json::GetString(m, "participant_id"), json::GetString(m, "participant_type"),
                           json::GetString(m, "node_id"), json::GetString(m, "role_id"), json::GetString(m, "name"),
                           json::GetString(m, "avatar_url"), json::GetString(m, "runtime"), json::GetBool(m, "is_admin")});
    }
  }
  if (s.conversation_id.empty()) return Fail("snapshot without conversation id");
  return s;
}

// Sorting the two ids first makes the result independent of who asks: (n2, n1) and (n1, n2) both
// hash the text ending in ":n1:n2". The 32 hex digits kept are the first 16 bytes of the digest.
// Changing the prefix or the length would give existing pairs a new id.
std::string PrivateConversationID(std::string_view a, std::string_view b) {
  std::string x(a), y(b);
  if (y < x) std::swap(x, y);
  return crypto::Sha256Hex("lumeran-lan-private-v1:" + x + ":" + y).substr(0, 32);
}

Json SnapshotConfig(std::string_view self, const Snapshot& s) {
  Json humans = Json::array(), ais = Json::array();
  // Whatever is not exactly kAI is listed among the humans.
  for (const auto& m : s.members) (m.participant_type == kAI ? ais : humans).push_back(MemberMap(m));
  Json config = {{"lan_enabled", true},
                 {"lan_conversation_id", s.conversation_id},
                 {"lan_local_node_id", std::string(self)},
                 {"lan_kind", s.type},
                 {"group_unread_context_max_messages", 1000},
                 {"lan_human_participants", humans},
                 {"lan_ai_participants", ais},
                 {"group_participants", ais}};
  if (s.type == kPrivate)
    if (const MemberWire* other = OtherPerson(s, self))
      config["chat_with"] = Json{{"node_id", other->node_id}, {"user_name", other->name}, {"user_avatar", other->avatar_url}};
  return config;
}

// Each LAN key replaces the stored value whole, without a merge in depth. Keys that SnapshotConfig
// leaves out, such as chat_with for a group, keep what was stored.
std::string MergeSnapshotConfig(std::string_view stored, std::string_view self, const Snapshot& s) {
  auto parsed = json::Parse(stored);
  Json config = parsed && parsed->is_object() ? *parsed : Json::object();
  // Held in a variable because items() refers to the object for as long as the loop runs.
  const Json keys = SnapshotConfig(self, s);
  for (const auto& [key, value] : keys.items()) config[key] = value;
  return json::Dump(json::SortedKeys(config));
}

model::ConversationMember MemberRow(const MemberWire& m) {
  model::ConversationMember row;
  row.participant_id = m.participant_id;
  row.participant_type = m.participant_type;
  row.node_id = m.node_id;
  row.role_id = m.role_id;
  row.name = m.name;
  row.avatar_url = m.avatar_url;
  row.runtime = m.runtime;
  row.is_admin = m.is_admin;
  return row;
}

Snapshot LocalSnapshotFromConversation(const model::Conversation& c, const std::vector<model::ConversationMember>& rows) {
  Snapshot s = HeaderOf(c);
  for (const auto& r : rows) s.members.push_back(Wire(r, false));
  return s;
}

Snapshot SnapshotFromConversation(const model::Conversation& c, const std::vector<model::ConversationMember>& rows) {
  Snapshot s = HeaderOf(c);
  for (const auto& r : rows) s.members.push_back(Wire(r, true));
  return s;
}

// Groups, and private conversations without another person, keep their name and picture.
void PersonalizePrivateSnapshot(Snapshot& s, std::string_view self) {
  if (s.type != kPrivate) return;
  if (const MemberWire* other = OtherPerson(s, self)) {
    s.name = other->name;
    s.avatar_url = other->avatar_url;
  }
}

}  // namespace orv::lan
