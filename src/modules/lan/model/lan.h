#pragma once
// The LAN collaboration tables. Every row but the node identity belongs to one local user
// (owner_user_id).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::lan::model {

// The identity of this desktop on the LAN. The certificate and key never appear in JSON.
struct NodeIdentity {
  int64_t id = 0;
  std::string node_id;
  std::string display_name;
  std::string device_name;
  std::string avatar_url;
  std::string cert_pem;
  std::string key_pem;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(NodeIdentity, (),
                      (id, node_id, display_name, device_name, avatar_url, cert_pem, key_pem, created_at, updated_at))
const db::RecordFields<NodeIdentity>& Fields(const NodeIdentity*);
const db::Model<NodeIdentity>& NodeIdentityModel();

// A known desktop.
struct Contact {
  int64_t id = 0;
  int64_t owner_user_id = 0;
  std::string node_id;
  std::string display_name;
  std::string remark;
  std::string device_name;
  std::string avatar_url;
  std::string remote_avatar_url;  // never sent
  std::string endpoint;
  std::string cert_fingerprint;
  std::string trust_state;
  std::string direction;
  std::optional<Time> last_seen_at;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(Contact, (),
                      (id, owner_user_id, node_id, display_name, remark, device_name, avatar_url, remote_avatar_url,
                      endpoint, cert_fingerprint, trust_state, direction, last_seen_at, created_at, updated_at))
const db::RecordFields<Contact>& Fields(const Contact*);
const db::Model<Contact>& ContactModel();

struct Conversation {
  int64_t id = 0;
  int64_t owner_user_id = 0;
  std::string conversation_id;
  std::string local_session_id;
  std::string conversation_type;
  std::string name;
  std::string avatar_url;
  std::string created_by_node_id;
  int64_t version = 1;
  bool is_dismissed = false;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(Conversation, (),
                      (id, owner_user_id, conversation_id, local_session_id, conversation_type, name, avatar_url,
                      created_by_node_id, version, is_dismissed, created_at, updated_at))
const db::RecordFields<Conversation>& Fields(const Conversation*);
const db::Model<Conversation>& ConversationModel();

struct ConversationMember {
  int64_t id = 0;
  int64_t owner_user_id = 0;
  std::string conversation_id;
  std::string participant_id;
  std::string participant_type;
  std::string node_id;
  std::string role_id;
  std::string name;
  std::string avatar_url;
  std::string remote_avatar_url;  // never sent
  std::string runtime;
  bool is_admin = false;
  bool is_active = true;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(ConversationMember, (),
                      (id, owner_user_id, conversation_id, participant_id, participant_type, node_id, role_id, name,
                      avatar_url, remote_avatar_url, runtime, is_admin, is_active, created_at, updated_at))
const db::RecordFields<ConversationMember>& Fields(const ConversationMember*);
const db::Model<ConversationMember>& ConversationMemberModel();

// One replicated conversation event.
struct Event {
  int64_t id = 0;
  std::string event_id;
  int64_t owner_user_id = 0;
  std::string conversation_id;
  std::string sender_node_id;
  int64_t sender_sequence = 0;
  int64_t logical_time = 0;
  std::string kind;
  std::string payload_json;  // JSON text
  Time created_at;
  // The sender's certificate and its signature over the event, so that a relayed event
  // cannot be forged; empty on events recorded before events were signed.
  std::string origin_certificate;
  std::string signature;  // base64
};
BOOST_DESCRIBE_STRUCT(Event, (),
                      (id, event_id, owner_user_id, conversation_id, sender_node_id, sender_sequence, logical_time,
                      kind, payload_json, created_at, origin_certificate, signature))
const db::RecordFields<Event>& Fields(const Event*);
const db::Model<Event>& EventModel();

// The last sequence number per owner, conversation and node.
struct Sequence {
  int64_t id = 0;
  int64_t owner_user_id = 0;
  std::string conversation_id;
  std::string node_id;
  int64_t value = 0;
};
BOOST_DESCRIBE_STRUCT(Sequence, (), (id, owner_user_id, conversation_id, node_id, value))
const db::RecordFields<Sequence>& Fields(const Sequence*);
const db::Model<Sequence>& SequenceModel();

struct FileTransfer {
  int64_t id = 0;
  int64_t owner_user_id = 0;
  std::string conversation_id;
  std::string local_session_id;
  std::string message_id;
  std::string path;
  std::string local_path;
  std::string name;
  int64_t size = 0;
  std::string sha256;
  std::string source_node_id;
  std::string direction;
  int64_t transferred_bytes = 0;
  std::string status;
  std::string error_message;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(FileTransfer, (),
                      (id, owner_user_id, conversation_id, local_session_id, message_id, path, local_path, name, size,
                      sha256, source_node_id, direction, transferred_bytes, status, error_message, created_at,
                      updated_at))
const db::RecordFields<FileTransfer>& Fields(const FileTransfer*);
const db::Model<FileTransfer>& FileTransferModel();

inline constexpr std::string_view kSenderSequenceIndex = "uq_lan_sender_sequence";
// The key order of kSenderSequenceIndex.
const std::vector<std::string>& SenderSequenceIndexColumns();

// Before the LAN tables migrate: drops a kSenderSequenceIndex whose columns are not
// SenderSequenceIndexColumns (older builds keyed it otherwise), so the migration makes it anew.
Result<> RepairSenderIndexBefore(db::Executor& ex);
// After they migrate: fails unless the index has exactly those columns, in that order.
Result<> CheckSenderIndexAfter(db::Executor& ex);

// lan_node_identities, lan_contacts, lan_conversations, lan_conversation_members, lan_events,
// lan_sequences, lan_file_transfers.
std::vector<const db::TableDef*> Tables();
// Migrates Tables() in order; the first failure is returned unchanged.
Result<> MigrateTables(db::Executor& ex);

}  // namespace orv::lan::model
