/*
 * Checks the LAN tables at three levels: what the database refuses, what the JSON form of a record
 * gives away, and how a faulty index is repaired. The table tests insert through the record models
 * into a seeded database, so defaults, timestamps and unique keys act together. The JSON tests
 * need no database. The repair test builds a bare lan_events table by hand and takes it through
 * missing, wrong and right indexes in turn.
 */
#include <gtest/gtest.h>

#include "support/seeded_db.h"
#include "common/database/database.h"
#include "common/record/json_text.h"
#include "modules/lan/model/lan.h"

namespace orv::lan::model {
namespace {

using record::ToJson;

class LanTables : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture for each test, so rows never carry over; db_ points to the
  // database that s_ opens and must not outlive it.
  void SetUp() override { db_ = &s_.Open(); }
  test::SeededDB s_;
  db::Database* db_ = nullptr;
};

TEST_F(LanTables, SenderSequenceIsUniquePerOwnerConversationAndSender) {
  // Conversation and sender are fixed, so owner and sequence alone decide whether two events
  // clash.
  auto event = [](std::string id, int64_t owner, int64_t seq) {
    Event e;
    e.event_id = std::move(id);
    e.owner_user_id = owner;
    e.conversation_id = "c";
    e.sender_node_id = "n";
    e.sender_sequence = seq;
    e.kind = "message";
    e.payload_json = "{}";
    return e;
  };
  auto a = event("e1", 1, 1), b = event("e2", 1, 2), other_owner = event("e3", 2, 1), dup = event("e4", 1, 1);
  ASSERT_TRUE(db::Insert(*db_, EventModel(), a));
  ASSERT_TRUE(db::Insert(*db_, EventModel(), b));
  ASSERT_TRUE(db::Insert(*db_, EventModel(), other_owner));
  // The event id e4 is new, so the refusal comes from owner 1, "c", "n" and sequence 1, already
  // taken by e1. The same sequence under owner 2 went in.
  EXPECT_FALSE(db::Insert(*db_, EventModel(), dup));
  EXPECT_FALSE(a.created_at.IsZero());
  // no updated_at; the origin's certificate and signature travel with each event
  EXPECT_EQ(s_.Rows("PRAGMA table_info('lan_events')").size(), 12u);
}

TEST_F(LanTables, OwnersKeepSeparateContactsAndConversationsStartAtVersionOne) {
  for (int64_t owner : {1, 2}) {
    Contact c;
    c.owner_user_id = owner;
    c.node_id = "node-x";
    c.display_name = "X";
    c.trust_state = "trusted";
    ASSERT_TRUE(db::Insert(*db_, ContactModel(), c)) << owner;
  }
  Contact dup;
  dup.owner_user_id = 1;
  dup.node_id = "node-x";
  dup.display_name = "X";
  dup.trust_state = "pending";
  // Another trust state does not make it another contact: owner and node id already exist
  // together.
  EXPECT_FALSE(db::Insert(*db_, ContactModel(), dup));

  Conversation conv;
  conv.owner_user_id = 1;
  conv.conversation_id = "c1";
  conv.local_session_id = "s1";
  conv.conversation_type = "group";
  conv.name = "g";
  conv.created_by_node_id = "n";
  // Insert raises the 0 to 1 both in the object passed in and in the stored row.
  conv.version = 0;
  ASSERT_TRUE(db::Insert(*db_, ConversationModel(), conv));
  EXPECT_EQ(conv.version, 1);
  EXPECT_EQ(db::FindById(*db_, ConversationModel(), conv.id)->version, 1);
}

TEST(LanRecordJson, KeysAndCertificatesStayOut) {
  NodeIdentity n;
  n.cert_pem = "CERT";
  n.key_pem = "KEY";
  Json nj = ToJson(n);
  EXPECT_FALSE(nj.contains("cert_pem"));
  EXPECT_FALSE(nj.contains("key_pem"));
  // Searches the whole text, so the key would also be found under another name; the match is
  // case-sensitive.
  EXPECT_FALSE(nj.dump().contains("KEY"));
  EXPECT_EQ(nj.rbegin().key(), "updated_at");

  Contact c;
  c.remote_avatar_url = "http://peer/a.png";
  EXPECT_FALSE(ToJson(c).contains("remote_avatar_url"));
  ConversationMember m;
  m.remote_avatar_url = "http://peer/a.png";
  EXPECT_FALSE(ToJson(m).contains("remote_avatar_url"));

  Conversation conv;
  conv.conversation_type = "private";
  EXPECT_EQ(ToJson(conv)["type"], "private");
  Event e;
  e.payload_json = R"({"k":1})";
  // The stored text is embedded as a parsed object, not as a quoted string.
  EXPECT_EQ(ToJson(e)["payload"]["k"], 1);
}

TEST(Repair, LanSenderIndexIsJudgedByItsColumns) {
  test::SeededDB seeded;
  seeded.MakeFolder();
  db::Database* db = &seeded.Raw();
  ASSERT_TRUE(db->Exec(
      "CREATE TABLE lan_events (id integer PRIMARY KEY AUTOINCREMENT, owner_user_id integer, conversation_id text,"
      " sender_node_id text, sender_sequence integer);"));
  // The two calls have separate roles: this one drops an index with wrong columns, and
  // CheckSenderIndexAfter reports what it finds, an absent index as an empty list.
  ASSERT_TRUE(RepairSenderIndexBefore(*db));  // no index: nothing to drop
  auto missing = CheckSenderIndexAfter(*db);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "LAN event index columns are invalid: []");

  ASSERT_TRUE(db->Exec("CREATE UNIQUE INDEX uq_lan_sender_sequence ON lan_events (conversation_id, sender_sequence)"));
  auto wrong = CheckSenderIndexAfter(*db);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "LAN event index columns are invalid: [conversation_id sender_sequence]");
  ASSERT_TRUE(RepairSenderIndexBefore(*db));
  // No columns means the index is gone, which frees its name for the next CREATE.
  EXPECT_TRUE(database::SqliteIndexColumns(*db, "uq_lan_sender_sequence").value().empty());

  // The right columns in another order are still wrong.
  ASSERT_TRUE(db->Exec(
      "CREATE UNIQUE INDEX uq_lan_sender_sequence ON lan_events"
      " (conversation_id, owner_user_id, sender_node_id, sender_sequence)"));
  EXPECT_FALSE(CheckSenderIndexAfter(*db));
  ASSERT_TRUE(RepairSenderIndexBefore(*db));
  EXPECT_TRUE(database::SqliteIndexColumns(*db, "uq_lan_sender_sequence").value().empty());

  ASSERT_TRUE(db->Exec(
      "CREATE UNIQUE INDEX uq_lan_sender_sequence ON lan_events"
      " (owner_user_id, conversation_id, sender_node_id, sender_sequence)"));
  // A correct index must survive the repair; the check after it would fail with an empty list
  // otherwise.
  ASSERT_TRUE(RepairSenderIndexBefore(*db));
  EXPECT_TRUE(CheckSenderIndexAfter(*db));
}

}  // namespace
}  // namespace orv::lan::model
