#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "support/seeded_db.h"
#include "modules/agent/model/activity_order.h"
#include "modules/agent/model/last_message.h"
#include "modules/agent/model/list_version.h"
#include "modules/agent/model/session.h"

namespace orv::agent::model {
namespace {

bool IsName(const std::string& s) {
  return s.size() == 17 && s.find_first_not_of("0123456789") == std::string::npos;
}

TEST(WorkspaceDirNames, StrictlyIncreasingWithinAMillisecondAndWhenTheClockGoesBack) {
  WorkspaceDirNames names;
  const int64_t t = 1767225600007;  // a millisecond ending in 007
  auto a = names.NextAt(t);
  auto b = names.NextAt(t);
  auto c = names.NextAt(t);
  ASSERT_TRUE(IsName(a)) << a;
  EXPECT_EQ(a.substr(14), "007");
  EXPECT_EQ(b.substr(14), "008");
  EXPECT_EQ(c.substr(14), "009");
  EXPECT_EQ(a.substr(0, 14), c.substr(0, 14));

  // The clock goes back: one millisecond per name past the last value until it catches up.
  auto d = names.NextAt(t - 5000);
  EXPECT_EQ(d.substr(14), "010");
  auto e = names.NextAt(t + 1000);
  EXPECT_EQ(e.substr(14), "007");
  EXPECT_LT(d, e);

  // Carrying into the next second keeps the text ordered.
  WorkspaceDirNames carry;
  auto x = carry.NextAt(1767225600999);
  auto y = carry.NextAt(1767225600999);
  EXPECT_EQ(x.substr(14), "999");
  EXPECT_EQ(y.substr(14), "000");
  EXPECT_LT(x, y);
}

TEST(WorkspaceDirNames, ProcessWideNamesIncreaseAcrossThreads) {
  std::vector<std::string> got[4];
  std::vector<std::thread> threads;
  for (auto& list : got) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 200; ++i) list.push_back(NextWorkspaceDirName());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& list : got) {
    for (size_t i = 0; i < list.size(); ++i) {
      ASSERT_TRUE(IsName(list[i])) << list[i];
      if (i > 0) {
        EXPECT_LT(list[i - 1], list[i]);
      }
      all.insert(list[i]);
    }
  }
  EXPECT_EQ(all.size(), 800u);
}

class SessionTable : public ::testing::Test {
 protected:
  void SetUp() override { db_ = &s_.Open(); }
  Session NewSession(std::string id) {
    Session x;
    x.session_id = std::move(id);
    x.user_id = 1;
    x.name = "n";
    return x;
  }
  test::SeededDB s_;
  db::Database* db_ = nullptr;
};

TEST_F(SessionTable, InsertGivesWorkspaceNamesAndDefaults) {
  Session a = NewSession("a"), b = NewSession("b");
  ASSERT_TRUE(InsertSession(*db_, a));
  // Any insert through the model gets a name, not only InsertSession.
  ASSERT_TRUE(db::Insert(*db_, SessionModel(), b));
  EXPECT_TRUE(IsName(a.workspace_dir)) << a.workspace_dir;
  EXPECT_LT(a.workspace_dir, b.workspace_dir);
  EXPECT_EQ(a.max_turns, 2000);
  EXPECT_EQ(a.session_type, "ai");
  EXPECT_EQ(a.runtime, "zede");

  Session c = NewSession("c");
  c.max_turns = 0;
  ASSERT_TRUE(InsertSession(*db_, c));
  auto stored = db::FindById(*db_, SessionModel(), c.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->max_turns, 2000);
  EXPECT_EQ(stored->workspace_dir, c.workspace_dir);
  EXPECT_FALSE(stored->pinned_at.has_value());
  EXPECT_TRUE(s_.Rows("SELECT pinned_at FROM agent_sessions WHERE id = " + std::to_string(c.id))[0].IsNull("pinned_at"));
}

TEST_F(SessionTable, GivenWorkspaceNameIsKeptAndMustBeUnique) {
  Session a = NewSession("a");
  a.workspace_dir = "mine";
  ASSERT_TRUE(InsertSession(*db_, a));
  EXPECT_EQ(db::FindById(*db_, SessionModel(), a.id)->workspace_dir, "mine");
  Session b = NewSession("b");
  b.workspace_dir = "mine";
  EXPECT_FALSE(InsertSession(*db_, b));
}

TEST_F(SessionTable, ConcurrentConfigWritersKeepEachOthersKeys) {
  Session x = NewSession("x");
  x.config_json = R"({"keep":true})";
  ASSERT_TRUE(InsertSession(*db_, x));
  constexpr int kRounds = 25;
  auto writer = [&](std::string prefix) {
    for (int i = 0; i < kRounds; ++i) {
      auto r = UpdateSessionConfig(*db_, x.id, [&](Json& cfg) -> Result<> {
        cfg[prefix + std::to_string(i)] = i;
        return {};
      });
      EXPECT_TRUE(r) << r.error().message;
    }
  };
  std::thread t1(writer, "a"), t2(writer, "b");
  t1.join();
  t2.join();
  auto stored = db::FindById(*db_, SessionModel(), x.id);
  ASSERT_TRUE(stored);
  Json cfg = stored->Config();
  EXPECT_EQ(cfg.size(), 2u * kRounds + 1);
  EXPECT_TRUE(cfg.contains("keep"));
  EXPECT_TRUE(cfg.contains("a24") && cfg.contains("b24"));

  auto state = UpdateSessionRuntimeState(*db_, x.id, [](Json& st) -> Result<> {
    st["compact"] = Json::object();
    return {};
  });
  ASSERT_TRUE(state);
  EXPECT_TRUE(db::FindById(*db_, SessionModel(), x.id)->RuntimeState().contains("compact"));
  EXPECT_FALSE(UpdateSessionConfig(*db_, 999999, [](Json&) -> Result<> { return {}; }));
}

// The order of activity is the order of the writes that stamp last_activity, whatever times they
// stamp: a clock stepped back between two writes does not put the later one below.
class ActivityOrder : public SessionTable {
 protected:
  void Add(const std::string& id, const char* activity) {
    Session s = NewSession(id);
    s.last_activity = *Time::Parse(activity);
    ASSERT_TRUE(InsertSession(*db_, s));
  }
  void Stamp(const std::string& id, std::string_view activity) {
    ASSERT_TRUE(db_->Exec("UPDATE agent_sessions SET last_activity = ? WHERE session_id = ?",
                          {db::V(std::string(activity)), db::V(id)}));
  }
  void Pin(const std::string& id, std::string_view at) {
    ASSERT_TRUE(db_->Exec("UPDATE agent_sessions SET is_pinned = 1, pinned_at = ? WHERE session_id = ?",
                          {db::V(std::string(at)), db::V(id)}));
  }
  std::vector<std::string> Ordered(std::string_view order) {
    std::vector<std::string> out;
    for (const auto& r : s_.Rows("SELECT session_id FROM agent_sessions ORDER BY " + std::string(order)))
      out.push_back(r.Text("session_id"));
    return out;
  }
  std::vector<std::string> Order() { return Ordered(kByActivitySQL); }
  std::vector<std::string> Listed() { return Ordered(kPinnedThenActivitySQL); }
};

TEST_F(ActivityOrder, FollowsTheWritesNotTheStoredTimes) {
  Add("ahead", "2026-12-18T11:00:00+08:00");  // written while the clock stood an hour ahead
  Add("behind", "2026-12-18T10:00:00+08:00");
  EXPECT_EQ(Order(), (std::vector<std::string>{"behind", "ahead"}));
  Stamp("ahead", "2026-12-18 09:00:00+08:00");
  EXPECT_EQ(Order(), (std::vector<std::string>{"ahead", "behind"}));

  // No activity: the same instant in another text (a record written back whole), another column,
  // and a time set back while the session keeps its place.
  Stamp("behind", "2026-12-18T02:00:00Z");
  ASSERT_TRUE(db_->Exec("UPDATE agent_sessions SET name = 'x', is_pinned = 1 WHERE session_id = 'behind'"));
  const int64_t ahead_row = s_.Rows("SELECT id FROM agent_sessions WHERE session_id = 'ahead'")[0].Int("id");
  ASSERT_TRUE(KeepingActivityPlace(*db_, ahead_row, [&]() -> Result<> {
    Stamp("ahead", "2020-01-01 00:00:00+00:00");
    return Ok();
  }));
  EXPECT_EQ(Order(), (std::vector<std::string>{"ahead", "behind"}));
  Stamp("behind", "2026-12-18 02:00:00.5+00:00");
  EXPECT_EQ(Order(), (std::vector<std::string>{"behind", "ahead"}));
  // A time the database cannot read is still a write.
  Stamp("ahead", "not a time");
  EXPECT_EQ(Order(), (std::vector<std::string>{"ahead", "behind"}));

  // Pins likewise: the one pinned last first, whatever time it stamped; unpinned, a session
  // follows its activity again.
  Pin("ahead", "2026-12-18 11:00:00+08:00");
  Pin("behind", "2026-12-18 09:00:00+08:00");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"behind", "ahead"}));
  ASSERT_TRUE(db_->Exec("UPDATE agent_sessions SET is_pinned = 0, pinned_at = NULL WHERE session_id = 'behind'"));
  ASSERT_TRUE(db_->Exec("UPDATE agent_sessions SET is_pinned = 0, pinned_at = NULL WHERE session_id = 'ahead'"));
  EXPECT_EQ(Listed(), Order());
}

// A database from before the order gets it from the stored activity times (by instant: last
// activity, else the row's update time), so its lists stay as they were; then writes go on.
TEST_F(ActivityOrder, AnOlderDatabaseKeepsTheOrderItListed) {
  Add("march", "2024-03-01T00:00:00Z");
  Add("january", "2024-01-01T00:00:00Z");
  Add("february-at-eight", "2024-02-01T07:00:00+08:00");  // later as text than "february"
  Add("february", "2024-02-01T00:00:00Z");
  Add("never-active", "0001-01-01T00:00:00Z");
  ASSERT_TRUE(db_->Exec("UPDATE agent_sessions SET updated_at = '2024-01-15 00:00:00+00:00' WHERE session_id = "
                        "'never-active'"));
  // Pinned at 06:00 UTC ("late") and 05:00 UTC ("early"): "late" is earlier as text.
  Pin("march", "2024-01-10 05:00:00+00:00");
  Pin("january", "2024-01-10 01:00:00-05:00");
  for (const char* drop :
       {"DROP TRIGGER agent_sessions_activity_on_insert", "DROP TRIGGER agent_sessions_activity_on_write",
        "DROP TRIGGER agent_sessions_pin_on_write", "DROP INDEX idx_agent_sessions_activity_seq",
        "DROP INDEX idx_agent_sessions_pin_seq", "DROP INDEX idx_agent_sessions_user_pins_activity",
        "DROP INDEX idx_agent_sessions_user_role_pins_activity", "DROP INDEX idx_agent_sessions_user_activity_order",
        "DROP INDEX idx_agent_sessions_user_primary_activity",
        "ALTER TABLE agent_sessions DROP COLUMN activity_seq", "ALTER TABLE agent_sessions DROP COLUMN pin_seq"})
    ASSERT_TRUE(db_->Exec(drop)) << drop;

  ASSERT_TRUE(MigrateActivityOrder(*db_));
  const std::vector<std::string> by_activity = {"march", "february", "february-at-eight", "never-active", "january"};
  const std::vector<std::string> listed = {"january", "march", "february", "february-at-eight", "never-active"};
  EXPECT_EQ(Order(), by_activity);
  EXPECT_EQ(Listed(), listed);
  ASSERT_TRUE(MigrateActivityOrder(*db_));  // a later start renumbers nothing
  EXPECT_EQ(Order(), by_activity);
  EXPECT_EQ(Listed(), listed);
  Stamp("january", "2024-01-02 00:00:00+00:00");
  Add("new", "2000-01-01T00:00:00Z");
  EXPECT_EQ(Order(), (std::vector<std::string>{"new", "january", "march", "february", "february-at-eight",
                                               "never-active"}));
  Pin("february", "2020-01-01 00:00:00+00:00");  // pinned last, by a clock far behind
  EXPECT_EQ(Listed(), (std::vector<std::string>{"february", "january", "march", "new", "february-at-eight",
                                                "never-active"}));
}

// The lists read a user's sessions in their order straight from an index, seeking the rows they
// ask for: no sort of every session, and the desktop pet's primary session is sought among the
// owner's primary ones, not walked to through all of the owner's sessions.
TEST_F(ActivityOrder, TheListsSeekTheirRowsInTheirOrder) {
  struct Case {
    const char* what;
    std::string where;
    std::string order;
    const char* sought;  // the terms the index is searched with
  };
  const std::string kinds = std::string(kSessionKindSQL) + " IN ('ai', 'group')";
  const std::string plain = " AND (session_type IS NULL OR session_type IN ('', 'ai'))";
  const Case cases[] = {
      {"session list", "user_id = 1", std::string(kPinnedThenActivitySQL), "(user_id=?)"},
      {"pet's primary session", "user_id = 1 AND is_primary = 1" + plain, std::string(kByActivitySQL),
       "(user_id=? AND is_primary=?)"},
      {"pet's default-role session", "user_id = 1 AND role_id = 'r' AND runtime = 'zede'" + plain,
       std::string(kPinnedThenActivitySQL), "(user_id=? AND role_id=?)"},
      {"chat-history directory", "user_id = 1 AND " + kinds, std::string(kByActivitySQL), "(user_id=?)"},
  };
  for (const Case& c : cases) {
    std::string plan;
    for (const auto& r : s_.Rows("EXPLAIN QUERY PLAN SELECT * FROM agent_sessions WHERE " + c.where + " ORDER BY " +
                                 c.order + " LIMIT 16"))
      plan += r.Text("detail") + "\n";
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << c.what << ":\n" << plan;
    EXPECT_NE(plan.find("USING INDEX idx_agent_sessions_user_"), std::string::npos) << c.what << ":\n" << plan;
    EXPECT_NE(plan.find(c.sought), std::string::npos) << c.what << ":\n" << plan;
  }
}

// Each session's newest message as the triggers keep it: session id → message row id.
class LastMessages : public SessionTable {
 protected:
  void SetUp() override {
    SessionTable::SetUp();
    for (const char* id : {"a", "b"}) {
      Session s = NewSession(id);
      ASSERT_TRUE(InsertSession(*db_, s));
    }
  }
  int64_t Add(const std::string& session) {
    auto id = db_->Insert(
        "INSERT INTO agent_messages (message_id, session_id, role, content_json) VALUES (?, ?, 'user', '[]')",
        {db::V("m" + std::to_string(++added_)), db::V(session)});
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  std::map<std::string, int64_t> Kept() {
    std::map<std::string, int64_t> out;
    for (const auto& r : s_.Rows("SELECT session_id, message_id FROM agent_session_last_messages"))
      out[r.Text("session_id")] = r.Int("message_id");
    return out;
  }
  int added_ = 0;
};

TEST_F(LastMessages, FollowInsertsDeletesAndMoves) {
  const int64_t a1 = Add("a"), a2 = Add("a"), b1 = Add("b");
  EXPECT_EQ(Kept(), (std::map<std::string, int64_t>{{"a", a2}, {"b", b1}}));

  ASSERT_TRUE(db_->Exec("DELETE FROM agent_messages WHERE id = ?", {db::V(a1)}));  // an older one
  EXPECT_EQ(Kept()["a"], a2);
  const int64_t a3 = Add("a");
  ASSERT_TRUE(db_->Exec("DELETE FROM agent_messages WHERE id = ?", {db::V(a3)}));  // the newest
  EXPECT_EQ(Kept()["a"], a2);

  // Moving a's newest to b: it is b's newest, and a's is the one before it; a has none left
  // once its last one moves too.
  const int64_t a4 = Add("a");
  ASSERT_TRUE(db_->Exec("UPDATE agent_messages SET session_id = 'b' WHERE id = ?", {db::V(a4)}));
  EXPECT_EQ(Kept(), (std::map<std::string, int64_t>{{"a", a2}, {"b", a4}}));
  ASSERT_TRUE(db_->Exec("UPDATE agent_messages SET session_id = 'b' WHERE id = ?", {db::V(a2)}));
  EXPECT_EQ(Kept(), (std::map<std::string, int64_t>{{"b", a4}}));

  // A clear, as of a session that goes with its messages.
  Add("a");
  ASSERT_TRUE(db_->Exec("DELETE FROM agent_messages WHERE session_id = 'b'"));
  EXPECT_EQ(Kept().count("b"), 0u);
  EXPECT_EQ(Kept().size(), 1u);
}

TEST_F(LastMessages, ADatabaseFromBeforeIsFilledOnce) {
  Add("a");
  const int64_t a2 = Add("a"), b1 = Add("b");
  for (const char* drop : {"DROP TRIGGER agent_messages_last_on_insert", "DROP TRIGGER agent_messages_last_on_delete",
                           "DROP TRIGGER agent_messages_last_on_move", "DROP TABLE agent_session_last_messages"})
    ASSERT_TRUE(db_->Exec(drop));

  ASSERT_TRUE(MigrateLastMessages(*db_));
  EXPECT_EQ(Kept(), (std::map<std::string, int64_t>{{"a", a2}, {"b", b1}}));
  // Opening again keeps what is there and the triggers work on.
  ASSERT_TRUE(MigrateLastMessages(*db_));
  const int64_t b2 = Add("b");
  EXPECT_EQ(Kept(), (std::map<std::string, int64_t>{{"a", a2}, {"b", b2}}));
}

// Every write that can change a user's session list moves that user's list version, and only
// that user's, and marks the sessions it changed in that list.
TEST_F(LastMessages, ListVersionsMoveWithEveryWriteTheListShows) {
  Session theirs = NewSession("theirs");
  theirs.user_id = 2;
  ASSERT_TRUE(InsertSession(*db_, theirs));
  auto version = [&](int64_t user) { return ListVersion(*db_, user).value_or(-1); };
  auto marked_since = [&](int64_t user, int64_t since) {
    std::set<std::string> out;
    for (const auto& r : s_.Rows("SELECT session_id FROM agent_session_list_changes WHERE user_id = " +
                                 std::to_string(user) + " AND version > " + std::to_string(since)))
      out.insert(r.Text("session_id"));
    return out;
  };
  int64_t mine = version(1);
  const int64_t other = version(2);
  ASSERT_NE(mine, 0);

  struct Step {
    const char* what;
    std::function<void()> write;
    std::set<std::string> marked;
  };
  const int64_t a1 = Add("a");
  const std::vector<Step> steps = {
      {"a new message", [&] { Add("a"); }, {"a"}},
      {"a session renamed",
       [&] { ASSERT_TRUE(db_->Exec("UPDATE agent_sessions SET name = 'm' WHERE session_id = 'a'")); },
       {"a"}},
      {"the newest message edited",
       [&] {
         ASSERT_TRUE(db_->Exec(
             "UPDATE agent_messages SET content_json = '[1]' WHERE id = (SELECT MAX(id) FROM agent_messages)"));
       },
       {"a"}},
      {"the newest message deleted",
       [&] { ASSERT_TRUE(db_->Exec("DELETE FROM agent_messages WHERE id = (SELECT MAX(id) FROM agent_messages)")); },
       {"a"}},
      {"a message moved",
       [&] { ASSERT_TRUE(db_->Exec("UPDATE agent_messages SET session_id = 'b' WHERE id = ?", {db::V(a1)})); },
       {"a", "b"}},
      {"a session deleted",
       [&] { ASSERT_TRUE(db_->Exec("DELETE FROM agent_sessions WHERE session_id = 'b'")); },
       {"b"}},
      {"a session made",
       [&] {
         Session c = NewSession("c");
         ASSERT_TRUE(InsertSession(*db_, c));
       },
       {"c"}},
      {"a session given another id",
       [&] { ASSERT_TRUE(db_->Exec("UPDATE agent_sessions SET session_id = 'a2' WHERE session_id = 'a'")); },
       {"a", "a2"}},
  };
  for (const auto& step : steps) {
    step.write();
    const int64_t now = version(1);
    EXPECT_NE(now, mine) << step.what;
    EXPECT_EQ(marked_since(1, mine), step.marked) << step.what;
    mine = now;
  }
  EXPECT_EQ(version(2), other);
  EXPECT_TRUE(marked_since(2, other).empty());

  // An older message edited changes no preview; a session handed to another user leaves one
  // list and joins the other.
  Add("c");
  const int64_t c2 = Add("c");
  mine = version(1);
  ASSERT_TRUE(
      db_->Exec("UPDATE agent_messages SET content_json = '[2]' WHERE session_id = 'c' AND id < ?", {db::V(c2)}));
  EXPECT_EQ(version(1), mine);
  ASSERT_TRUE(db_->Exec("UPDATE agent_sessions SET user_id = 2 WHERE session_id = 'c'"));
  EXPECT_NE(version(1), mine);
  EXPECT_NE(version(2), other);
  EXPECT_EQ(marked_since(1, mine), std::set<std::string>{"c"});
  EXPECT_EQ(marked_since(2, other), std::set<std::string>{"c"});
}

// A database from before the marks gets the triggers' present text at its next start.
TEST_F(LastMessages, OlderListTriggersAreReplaced) {
  ASSERT_TRUE(db_->Exec("DROP TRIGGER agent_session_list_on_session_update"));
  ASSERT_TRUE(
      db_->Exec("CREATE TRIGGER agent_session_list_on_session_update AFTER UPDATE ON agent_sessions BEGIN "
                "UPDATE agent_session_list_versions SET version = version + 1 WHERE user_id = NEW.user_id; END"));
  ASSERT_TRUE(MigrateListVersions(*db_));
  const int64_t before = ListVersion(*db_, 1).value_or(-1);
  ASSERT_TRUE(db_->Exec("UPDATE agent_sessions SET name = 'n' WHERE session_id = 'b'"));
  EXPECT_EQ(s_.Rows("SELECT session_id FROM agent_session_list_changes WHERE user_id = 1 AND version > " +
                    std::to_string(before))
                .size(),
            1u);
}

}  // namespace
}  // namespace orv::agent::model
