/*
 * Describes the LAN collaboration tables to the database mapper and carries the steps that migrate
 * them. Each record type has a Fields overload listing its columns and a model accessor naming the
 * table and, where needed, a unique index over several columns. Tables() gathers the table
 * definitions from those models, and MigrateTables hands them to the migrator. The sender index of
 * the event table needs a fixed order of calls: RepairSenderIndexBefore, then MigrateTables, then
 * CheckSenderIndexAfter. Both checks compare the index in the database with the one column list
 * that the event model is also built from.
 */
#include "modules/lan/model/lan.h"

#include "common/database/database.h"

namespace orv::lan::model {

namespace {

// Nullable unless the second argument says otherwise, so Text(500) may hold NULL while Text(100,
// true) may not.
db::Field Text(int size, bool not_null = false) {
  return {.sql_type = "varchar(" + std::to_string(size) + ")", .not_null = not_null};
}
// An indexed text column made here is also not null; a column that needs an index but may be NULL,
// such as the node_id of a member, is spelled out by hand.
db::Field IndexedText(int size) {
  return {.sql_type = "varchar(" + std::to_string(size) + ")", .not_null = true, .index = true};
}
db::Field LongText(bool not_null = false) { return {.sql_type = "text", .not_null = not_null}; }
// Sets no sql_type, only the two flags. lan_sequences does not use it: its owner column has no
// index of its own and relies on the unique index that begins with it.
const db::Field kOwner{.not_null = true, .index = true};

// "[a b c]".
std::string Bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += " ";
    out += items[i];
  }
  return out + "]";
}

}  // namespace

// The pointer only selects the overload and is never read, so a null pointer of the right type
// will do. The list is built on the first call and lives until the program ends, which keeps the
// returned reference valid.
const db::RecordFields<NodeIdentity>& Fields(const NodeIdentity*) {
  using N = NodeIdentity;
  static const db::RecordFields<N> f = {
      {&N::node_id, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true}},
      {&N::display_name, Text(100, true)},
      {&N::device_name, Text(100, true)},
      {&N::avatar_url, Text(500)},
      {&N::cert_pem, {.sql_type = "text", .not_null = true, .json = db::JsonAs::kHidden}},
      {&N::key_pem, {.sql_type = "text", .not_null = true, .json = db::JsonAs::kHidden}},
  };
  return f;
}

const db::Model<NodeIdentity>& NodeIdentityModel() {
  static const auto m = db::Model<NodeIdentity>::Described("lan_node_identities");
  return m;
}

const db::RecordFields<Contact>& Fields(const Contact*) {
  using C = Contact;
  // remote_avatar_url is the picture address the peer announced and stays out of JSON; avatar_url
  // is the address of the copy cached here.
  static const db::RecordFields<C> f = {
      {&C::owner_user_id, kOwner},
      {&C::node_id, Text(64, true)},
      {&C::display_name, Text(100, true)},
      {&C::remark, Text(100)},
      {&C::device_name, Text(100)},
      {&C::avatar_url, Text(500)},
      {&C::remote_avatar_url, {.sql_type = "varchar(500)", .json = db::JsonAs::kHidden}},
      {&C::endpoint, Text(500)},
      {&C::cert_fingerprint, Text(64)},
      {&C::trust_state, IndexedText(20)},
      {&C::direction, Text(20)},
  };
  return f;
}

const db::Model<Contact>& ContactModel() {
  // A node is one contact per local user: owners 1 and 2 may both know the same node, but owner 1
  // cannot hold it twice.
  static const auto m = db::Model<Contact>::Described("lan_contacts")
      .Index("uq_lan_contact_owner_node", {"owner_user_id", "node_id"}, true);
  return m;
}

const db::RecordFields<Conversation>& Fields(const Conversation*) {
  using C = Conversation;
  // conversation_type is the one column here whose JSON name differs: it appears as "type".
  static const db::RecordFields<C> f = {
      {&C::owner_user_id, kOwner},
      {&C::conversation_id, Text(64, true)},
      {&C::local_session_id, IndexedText(64)},
      {&C::conversation_type, {.sql_type = "varchar(20)", .not_null = true, .index = true, .json_name = "type"}},
      {&C::name, Text(200, true)},
      {&C::avatar_url, Text(500)},
      {&C::created_by_node_id, Text(64, true)},
      {&C::version, {.not_null = true, .has_default = true}},
      {&C::is_dismissed, {.not_null = true, .has_default = true, .index = true}},
  };
  return f;
}

const db::Model<Conversation>& ConversationModel() {
  static const auto m = db::Model<Conversation>::Described("lan_conversations")
      .Index("uq_lan_conversation_owner", {"owner_user_id", "conversation_id"}, true);
  return m;
}

const db::RecordFields<ConversationMember>& Fields(const ConversationMember*) {
  using M = ConversationMember;
  static const db::RecordFields<M> f = {
      {&M::owner_user_id, kOwner},
      {&M::conversation_id, IndexedText(64)},
      {&M::participant_id, Text(160, true)},
      {&M::participant_type, IndexedText(24)},
      {&M::node_id, {.sql_type = "varchar(64)", .index = true}},
      {&M::role_id, Text(64)},
      {&M::name, Text(100, true)},
      {&M::avatar_url, Text(500)},
      {&M::remote_avatar_url, {.sql_type = "varchar(500)", .json = db::JsonAs::kHidden}},
      {&M::runtime, Text(80)},
      {&M::is_admin, {.has_default = true}},
      {&M::is_active, {.has_default = true}},
  };
  return f;
}

const db::Model<ConversationMember>& ConversationMemberModel() {
  // The key includes the conversation, so a participant in three conversations has three rows.
  // Code that changes a participant's picture or name must therefore update by participant or
  // node, not by a single row id.
  static const auto m = db::Model<ConversationMember>::Described("lan_conversation_members")
      .Index("uq_lan_member", {"owner_user_id", "conversation_id", "participant_id"}, true);
  return m;
}

// The order counts, because both index checks compare the lists element by element. Changing this
// list makes RepairSenderIndexBefore drop the index of every existing database that still has the
// former order.
const std::vector<std::string>& SenderSequenceIndexColumns() {
  static const std::vector<std::string> cols{"owner_user_id", "conversation_id", "sender_node_id", "sender_sequence"};
  return cols;
}

const db::RecordFields<Event>& Fields(const Event*) {
  using E = Event;
  // event_id is unique across the whole table, not per owner, while the sender sequence is unique
  // only within owner, conversation and sender.
  static const db::RecordFields<E> f = {
      {&E::event_id, {.sql_type = "varchar(64)", .not_null = true, .unique_index = true}},
      {&E::owner_user_id, kOwner},
      {&E::conversation_id, IndexedText(64)},
      {&E::sender_node_id, IndexedText(64)},
      {&E::sender_sequence, {.not_null = true}},
      {&E::logical_time, {.not_null = true, .index = true}},
      {&E::kind, Text(32, true)},
      {&E::payload_json, {.sql_type = "text", .not_null = true, .json = db::JsonAs::kAny}},
      {&E::origin_certificate, {.sql_type = "text", .not_null = true, .has_default = true, .json = db::JsonAs::kHidden}},
      {&E::signature, {.sql_type = "text", .not_null = true, .has_default = true, .json = db::JsonAs::kHidden}},
  };
  return f;
}

const db::Model<Event>& EventModel() {
  // The name must stay kSenderSequenceIndex, since the repair and the check look the index up by
  // it. With this key, sequence 7 of one sender can be stored once per owner and conversation.
  static const auto m = db::Model<Event>::Described("lan_events")
      .Index(std::string(kSenderSequenceIndex), SenderSequenceIndexColumns(), true);
  return m;
}

const db::RecordFields<Sequence>& Fields(const Sequence*) {
  using S = Sequence;
  static const db::RecordFields<S> f = {
      {&S::owner_user_id, {.not_null = true}},
      {&S::conversation_id, Text(64, true)},
      {&S::node_id, Text(64, true)},
      {&S::value, {.not_null = true, .has_default = true}},
  };
  return f;
}

const db::Model<Sequence>& SequenceModel() {
  // One counter row exists for each owner, conversation and node; a second insert for the same
  // three fails instead of starting a rival count.
  static const auto m = db::Model<Sequence>::Described("lan_sequences")
      .Index("uq_lan_sequence", {"owner_user_id", "conversation_id", "node_id"}, true);
  return m;
}

const db::RecordFields<FileTransfer>& Fields(const FileTransfer*) {
  using F = FileTransfer;
  static const db::RecordFields<F> f = {
      {&F::owner_user_id, kOwner},
      {&F::conversation_id, IndexedText(64)},
      {&F::local_session_id, IndexedText(64)},
      {&F::message_id, IndexedText(64)},
      {&F::path, Text(500, true)},
      {&F::local_path, Text(500, true)},
      {&F::name, Text(255, true)},
      {&F::size, {.not_null = true}},
      {&F::sha256, Text(64, true)},
      {&F::source_node_id, IndexedText(64)},
      {&F::direction, Text(16, true)},
      {&F::transferred_bytes, {.not_null = true, .has_default = true}},
      {&F::status, IndexedText(20)},
      {&F::error_message, LongText()},
  };
  return f;
}

const db::Model<FileTransfer>& FileTransferModel() {
  // The path is part of the key because one message may carry several files; the same path twice
  // in one message is refused.
  static const auto m = db::Model<FileTransfer>::Described("lan_file_transfers")
      .Index("uq_lan_file_transfer", {"owner_user_id", "message_id", "path"}, true);
  return m;
}

// The pointers lead to the static models, so they stay valid after the vector is gone. The order
// given here is the order of migration.
std::vector<const db::TableDef*> Tables() {
  return {&NodeIdentityModel().Def(), &ContactModel().Def(),  &ConversationModel().Def(),
          &ConversationMemberModel().Def(), &EventModel().Def(), &SequenceModel().Def(),
          &FileTransferModel().Def()};
}

Result<> RepairSenderIndexBefore(db::Executor& ex) {
  auto columns = database::SqliteIndexColumns(ex, kSenderSequenceIndex);
  if (!columns) return Fail(columns.error());
  // An empty list means there is no such index to drop, as in a new database. The same columns in
  // another order count as different and lead to the drop.
  if (columns->empty() || *columns == SenderSequenceIndexColumns()) return Ok();
  auto dropped = ex.Exec("DROP INDEX IF EXISTS \"" + std::string(kSenderSequenceIndex) + "\"");
  if (!dropped) return Fail(Wrap("drop legacy LAN event index", dropped.error()));
  return Ok();
}

Result<> CheckSenderIndexAfter(db::Executor& ex) {
  auto columns = database::SqliteIndexColumns(ex, kSenderSequenceIndex);
  if (!columns) return Fail(columns.error());
  // An empty list is an error here, unlike in the repair step: after the migration the index must
  // exist. A missing one is reported as "[]".
  if (*columns != SenderSequenceIndexColumns())
    return Fail("LAN event index columns are invalid: " + Bracketed(*columns));
  return Ok();
}

Result<> MigrateTables(db::Executor& ex) { return db::MigrateAll(ex, Tables()); }

}  // namespace orv::lan::model
