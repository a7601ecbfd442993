// What deleting messages gives back: the message rows free their pages at once, the search
// index only once a merge meets its deletion marks; both are given back at idle moments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "app/schema.h"
#include "common/database/upkeep.h"
#include "modules/agent/model/message_search.h"
#include "modules/agent/model/session.h"
#include "modules/agent/model/session_removal.h"
#include "platform/crypto/crypto.h"
#include "support/seeded_db.h"

namespace orv::agent::model {
namespace {

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

class StoreSpace : public test::SeededDBTest {
 protected:
  int64_t StoredBytes() const { return FileSize(db_file_.Path()) + FileSize(db_file_.Path() + "-wal"); }

  Session AddSession() {
    Session s;
    s.session_id = crypto::RandomUUID();
    s.user_id = 1;
    s.name = "s";
    s.session_type = "ai";
    s.config_json = "{}";
    s.runtime_state = "{}";
    s.created_at = Time::FromUnix(1'780'000'000);
    s.last_activity = s.created_at;
    EXPECT_TRUE(InsertSession(*db_, s));
    return s;
  }

  // Texts of words that repeat little, as conversations are: an index of them is about half
  // their size. The first word names the message.
  void AddMessages(const Session& s, int count, const std::string& first_word, size_t bytes = 6000) {
    std::mt19937 random(static_cast<unsigned>(count + first_word.size()));
    auto done = db_->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
      for (int i = 0; i < count; ++i) {
        std::string text = first_word + std::to_string(i);
        while (text.size() < bytes) {
          text += ' ';
          for (int k = 3 + static_cast<int>(random() % 6); k > 0; --k) text += static_cast<char>('a' + random() % 26);
        }
        Message m;
        m.message_id = crypto::RandomUUID();
        m.session_id = s.session_id;
        m.role = "user";
        m.content_json = json::Dump(Json::array({{{"type", "text"}, {"text", text}}}));
        m.status = "completed";
        m.created_at = s.created_at;
        if (auto r = db::Insert(tx, MessageModel(), m); !r) return Fail(r.error());
      }
      return Ok();
    });
    ASSERT_TRUE(done) << done.error().message;
  }

  // The messages holding the text, as the search finds them: the index's candidates, matched.
  int64_t Found(const std::string& text) {
    auto query = MessageSearchQuery(text);
    EXPECT_TRUE(query) << text;
    auto rows = db_->Query(
        "SELECT count(*) AS n FROM agent_messages_fts f JOIN agent_messages m ON m.id = f.rowid WHERE "
        "agent_messages_fts MATCH ? AND m.content_json LIKE ?",
        {db::V(query.value_or("")), db::V("%" + text + "%")});
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? rows->front().Int("n") : -1;
  }

  // What the index still lists of deleted messages.
  int64_t ListedButGone(const std::string& text) {
    auto rows = db_->Query(
        "SELECT count(*) AS n FROM (SELECT rowid AS id FROM agent_messages_fts WHERE agent_messages_fts MATCH ?) "
        "WHERE id NOT IN (SELECT id FROM agent_messages)",
        {db::V(MessageSearchQuery(text).value_or(""))});
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? rows->front().Int("n") : -1;
  }

  void ExpectIndexWhole() {
    auto checked = db_->Exec("INSERT INTO agent_messages_fts (agent_messages_fts) VALUES ('integrity-check')");
    EXPECT_TRUE(checked) << checked.error().message;
  }

  // Steps until the upkeep has nothing left to do.
  static int StepsUntilDone(database::Upkeep& upkeep) {
    for (int steps = 0; steps < 20'000; ++steps) {
      auto more = upkeep.RunOneStep();
      EXPECT_TRUE(more) << more.error().message;
      if (!more || !*more) return steps;
    }
    ADD_FAILURE() << "the upkeep never ends";
    return -1;
  }
};

// Half of what is stored deleted (a session of two): the steps the server takes at idle moments
// leave file and -wal at 60 % of before or less, and the index finds what is left and nothing
// deleted.
TEST_F(StoreSpace, DeletingHalfTheMessagesGivesBackWhatTheyHeld) {
  Session kept = AddSession();
  Session gone = AddSession();
  AddMessages(kept, 400, "keptword");
  AddMessages(gone, 400, "goneword");
  ASSERT_TRUE(db_->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  const int64_t before = StoredBytes();
  ASSERT_GT(before, 5'000'000);
  ASSERT_EQ(Found("goneword"), 400);
  ASSERT_TRUE(RemoveSessionInSteps(*db_, gone.id, gone.session_id));

  database::Upkeep upkeep(db_, app::DatabaseUpkeepSteps());
  EXPECT_GE(StepsUntilDone(upkeep), 1);
  EXPECT_LE(StoredBytes(), before * 60 / 100) << "of " << before;
  EXPECT_EQ(FileSize(db_file_.Path() + "-wal"), 0);
  ExpectIndexWhole();
  EXPECT_EQ(Found("keptword1"), 111);  // keptword1, 10-19 and 100-199
  EXPECT_EQ(Found("goneword"), 0);
  EXPECT_EQ(ListedButGone("goneword"), 0);
  auto merge = db_->Query("SELECT deleted, merging FROM agent_messages_fts_merge");
  ASSERT_TRUE(merge && merge->size() == 1);
  EXPECT_EQ(merge->front().Int("merging"), 0);
  EXPECT_EQ(merge->front().Int("deleted"), 0);

  // Done: a later look finds nothing to do.
  auto again = upkeep.RunOneStep();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// Messages written and deleted between the steps of a merge neither restart it nor are lost: it
// ends, the index stays whole and finds them as they are. (The writes are short: a long one
// carries the merge on itself, as the index does after every so many pages written.)
TEST_F(StoreSpace, AMergeCarriesOnThroughWritesBetweenItsSteps) {
  Session s = AddSession();
  AddMessages(s, 40, "shortword", 40);
  AddMessages(s, 300, "firstword");
  ASSERT_TRUE(db_->Exec("DELETE FROM agent_messages WHERE id % 2 = 0 AND content_json LIKE '%firstword%'"));
  int steps = 0;
  int written = 0;
  for (;; ++steps) {
    ASSERT_LT(steps, 5'000) << "the merge never ends";
    auto more = MergeMessageSearchStep(*db_, std::chrono::milliseconds(0));  // one unit a step
    ASSERT_TRUE(more) << more.error().message;
    if (!*more) break;
    // A message of those being merged deleted, one written.
    ASSERT_TRUE(db_->Exec("DELETE FROM agent_messages WHERE id = (SELECT min(id) FROM agent_messages)"));
    AddMessages(s, 1, "laterword" + std::to_string(written++) + "x", 40);
  }
  EXPECT_GE(steps, 3);
  ExpectIndexWhole();
  ASSERT_GT(written, 0);
  EXPECT_EQ(Found("laterword0x"), 1);
  EXPECT_EQ(Found("shortword"), std::max(0, 40 - written));
  auto left = db_->Query("SELECT count(*) AS n FROM agent_messages WHERE content_json LIKE '%firstword%'");
  ASSERT_TRUE(left);
  EXPECT_EQ(Found("firstword"), left->front().Int("n"));
}

}  // namespace
}  // namespace orv::agent::model
