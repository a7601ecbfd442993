#include "modules/lan/model/lan.h"

#include "common/record/json_text.h"

namespace orv::lan::model {

namespace {

db::ColOpts Text(int size, bool not_null = false) {
  return {.sql_type = "varchar(" + std::to_string(size) + ")", .not_null = not_null};
}
db::ColOpts IndexedText(int size) {
  return {.sql_type = "varchar(" + std::to_string(size) + ")", .not_null = true, .index = true};
}
db::ColOpts LongText(bool not_null = false) { return {.sql_type = "text", .not_null = not_null}; }
const db::ColOpts kOwner{.not_null = true, .index = true};

}  // namespace

Json NodeIdentity::ToJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["node_id"] = node_id;
  j["display_name"] = display_name;
  j["device_name"] = device_name;
  j["avatar_url"] = avatar_url;
  j["created_at"] = record::TimeJson(created_at);
  j["updated_at"] = record::TimeJson(updated_at);
  return j;
}

const db::Model<NodeIdentity>& NodeIdentityModel() {
  using N = NodeIdentity;
  static const auto m = db::Model<N>("lan_node_identities")
      .Id(&N::id)
      .Col("node_id", &N::node_id, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true})
      .Col("display_name", &N::display_name, Text(100, true))
      .Col("device_name", &N::device_name, Text(100, true))
      .Col("avatar_url", &N::avatar_url, Text(500))
      .Col("cert_pem", &N::cert_pem, LongText(true))
      .Col("key_pem", &N::key_pem, LongText(true))
      .Created(&N::created_at)
      .Updated(&N::updated_at);
  return m;
}

Json Contact::ToJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["owner_user_id"] = owner_user_id;
  j["node_id"] = node_id;
  j["display_name"] = display_name;
  j["remark"] = remark;
  j["device_name"] = device_name;
  j["avatar_url"] = avatar_url;
  j["endpoint"] = endpoint;
  j["cert_fingerprint"] = cert_fingerprint;
  j["trust_state"] = trust_state;
  j["direction"] = direction;
  j["last_seen_at"] = json::OrNull(last_seen_at);
  j["created_at"] = record::TimeJson(created_at);
  j["updated_at"] = record::TimeJson(updated_at);
  return j;
}

const db::Model<Contact>& ContactModel() {
  using C = Contact;
  static const auto m = db::Model<C>("lan_contacts")
      .Id(&C::id)
      .Col("owner_user_id", &C::owner_user_id, kOwner)
      .Col("node_id", &C::node_id, Text(64, true))
      .Col("display_name", &C::display_name, Text(100, true))
      .Col("remark", &C::remark, Text(100))
      .Col("device_name", &C::device_name, Text(100))
      .Col("avatar_url", &C::avatar_url, Text(500))
      .Col("remote_avatar_url", &C::remote_avatar_url, Text(500))
      .Col("endpoint", &C::endpoint, Text(500))
      .Col("cert_fingerprint", &C::cert_fingerprint, Text(64))
      .Col("trust_state", &C::trust_state, IndexedText(20))
      .Col("direction", &C::direction, Text(20))
      .Col("last_seen_at", &C::last_seen_at)
      .Created(&C::created_at)
      .Updated(&C::updated_at)
      .Index("uq_lan_contact_owner_node", {"owner_user_id", "node_id"}, true);
  return m;
}

Json Conversation::ToJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["owner_user_id"] = owner_user_id;
  j["conversation_id"] = conversation_id;
  j["local_session_id"] = local_session_id;
  j["type"] = conversation_type;
  j["name"] = name;
  j["avatar_url"] = avatar_url;
  j["created_by_node_id"] = created_by_node_id;
  j["version"] = version;
  j["is_dismissed"] = is_dismissed;
  j["created_at"] = record::TimeJson(created_at);
  j["updated_at"] = record::TimeJson(updated_at);
  return j;
}

const db::Model<Conversation>& ConversationModel() {
  using C = Conversation;
  static const auto m = db::Model<C>("lan_conversations")
      .Id(&C::id)
      .Col("owner_user_id", &C::owner_user_id, kOwner)
      .Col("conversation_id", &C::conversation_id, Text(64, true))
      .Col("local_session_id", &C::local_session_id, IndexedText(64))
      .Col("conversation_type", &C::conversation_type, IndexedText(20))
      .Col("name", &C::name, Text(200, true))
      .Col("avatar_url", &C::avatar_url, Text(500))
      .Col("created_by_node_id", &C::created_by_node_id, Text(64, true))
      .Col("version", &C::version, {.not_null = true, .default_sql = "1"})
      .Col("is_dismissed", &C::is_dismissed, {.not_null = true, .default_sql = "false", .index = true})
      .Created(&C::created_at)
      .Updated(&C::updated_at)
      .Index("uq_lan_conversation_owner", {"owner_user_id", "conversation_id"}, true);
  return m;
}

Json ConversationMember::ToJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["owner_user_id"] = owner_user_id;
  j["conversation_id"] = conversation_id;
  j["participant_id"] = participant_id;
  j["participant_type"] = participant_type;
  j["node_id"] = node_id;
  j["role_id"] = role_id;
  j["name"] = name;
  j["avatar_url"] = avatar_url;
  j["runtime"] = runtime;
  j["is_admin"] = is_admin;
  j["is_active"] = is_active;
  j["created_at"] = record::TimeJson(created_at);
  j["updated_at"] = record::TimeJson(updated_at);
  return j;
}

const db::Model<ConversationMember>& ConversationMemberModel() {
  using M = ConversationMember;
  static const auto m = db::Model<M>("lan_conversation_members")
      .Id(&M::id)
      .Col("owner_user_id", &M::owner_user_id, kOwner)
      .Col("conversation_id", &M::conversation_id, IndexedText(64))
      .Col("participant_id", &M::participant_id, Text(160, true))
      .Col("participant_type", &M::participant_type, IndexedText(24))
      .Col("node_id", &M::node_id, {.sql_type = "varchar(64)", .index = true})
      .Col("role_id", &M::role_id, Text(64))
      .Col("name", &M::name, Text(100, true))
      .Col("avatar_url", &M::avatar_url, Text(500))
      .Col("remote_avatar_url", &M::remote_avatar_url, Text(500))
      .Col("runtime", &M::runtime, Text(80))
      .Col("is_admin", &M::is_admin, {.default_sql = "false"})
      .Col("is_active", &M::is_active, {.default_sql = "true"})
      .Created(&M::created_at)
      .Updated(&M::updated_at)
      .Index("uq_lan_member", {"owner_user_id", "conversation_id", "participant_id"}, true);
  return m;
}

Json Event::ToJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["event_id"] = event_id;
  j["owner_user_id"] = owner_user_id;
  j["conversation_id"] = conversation_id;
  j["sender_node_id"] = sender_node_id;
  j["sender_sequence"] = sender_sequence;
  j["logical_time"] = logical_time;
  j["kind"] = kind;
  j["payload"] = record::JsonTextValue(payload_json);
  j["created_at"] = record::TimeJson(created_at);
  return j;
}

const std::vector<std::string>& SenderSequenceIndexColumns() {
  static const std::vector<std::string> cols{"owner_user_id", "conversation_id", "sender_node_id", "sender_sequence"};
  return cols;
}

const db::Model<Event>& EventModel() {
  using E = Event;
  static const auto m = db::Model<E>("lan_events")
      .Id(&E::id)
      .Col("event_id", &E::event_id, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true})
      .Col("owner_user_id", &E::owner_user_id, kOwner)
      .Col("conversation_id", &E::conversation_id, IndexedText(64))
      .Col("sender_node_id", &E::sender_node_id, IndexedText(64))
      .Col("sender_sequence", &E::sender_sequence, {.not_null = true})
      .Col("logical_time", &E::logical_time, {.not_null = true, .index = true})
      .Col("kind", &E::kind, Text(32, true))
      .Col("payload_json", &E::payload_json, LongText(true))
      .Created(&E::created_at)
      .Index(std::string(kSenderSequenceIndex), SenderSequenceIndexColumns(), true);
  return m;
}

Json Sequence::ToJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["owner_user_id"] = owner_user_id;
  j["conversation_id"] = conversation_id;
  j["node_id"] = node_id;
  j["value"] = value;
  return j;
}

const db::Model<Sequence>& SequenceModel() {
  using S = Sequence;
  static const auto m = db::Model<S>("lan_sequences")
      .Id(&S::id)
      .Col("owner_user_id", &S::owner_user_id, {.not_null = true})
      .Col("conversation_id", &S::conversation_id, Text(64, true))
      .Col("node_id", &S::node_id, Text(64, true))
      .Col("value", &S::value, {.not_null = true, .default_sql = "0"})
      .Index("uq_lan_sequence", {"owner_user_id", "conversation_id", "node_id"}, true);
  return m;
}

Json FileTransfer::ToJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["owner_user_id"] = owner_user_id;
  j["conversation_id"] = conversation_id;
  j["local_session_id"] = local_session_id;
  j["message_id"] = message_id;
  j["path"] = path;
  j["local_path"] = local_path;
  j["name"] = name;
  j["size"] = size;
  j["sha256"] = sha256;
  j["source_node_id"] = source_node_id;
  j["direction"] = direction;
  j["transferred_bytes"] = transferred_bytes;
  j["status"] = status;
  j["error_message"] = error_message;
  j["created_at"] = record::TimeJson(created_at);
  j["updated_at"] = record::TimeJson(updated_at);
  return j;
}

const db::Model<FileTransfer>& FileTransferModel() {
  using F = FileTransfer;
  static const auto m = db::Model<F>("lan_file_transfers")
      .Id(&F::id)
      .Col("owner_user_id", &F::owner_user_id, kOwner)
      .Col("conversation_id", &F::conversation_id, IndexedText(64))
      .Col("local_session_id", &F::local_session_id, IndexedText(64))
      .Col("message_id", &F::message_id, IndexedText(64))
      .Col("path", &F::path, Text(500, true))
      .Col("local_path", &F::local_path, Text(500, true))
      .Col("name", &F::name, Text(255, true))
      .Col("size", &F::size, {.not_null = true})
      .Col("sha256", &F::sha256, Text(64, true))
      .Col("source_node_id", &F::source_node_id, IndexedText(64))
      .Col("direction", &F::direction, Text(16, true))
      .Col("transferred_bytes", &F::transferred_bytes, {.not_null = true, .default_sql = "0"})
      .Col("status", &F::status, IndexedText(20))
      .Col("error_message", &F::error_message, LongText())
      .Created(&F::created_at)
      .Updated(&F::updated_at)
      .Index("uq_lan_file_transfer", {"owner_user_id", "message_id", "path"}, true);
  return m;
}

std::vector<const db::TableDef*> Tables() {
  return {&NodeIdentityModel().Def(), &ContactModel().Def(),  &ConversationModel().Def(),
          &ConversationMemberModel().Def(), &EventModel().Def(), &SequenceModel().Def(),
          &FileTransferModel().Def()};
}

Result<> MigrateTables(db::Executor& ex) {
  for (const auto* def : Tables()) {
    if (auto r = db::Migrate(ex, *def); !r) return r;
  }
  return {};
}

}  // namespace orv::lan::model
