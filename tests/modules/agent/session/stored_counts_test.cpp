// Totals, days and searches over what years of use leave: each answer reads about what it
// answers, and stays what the stored rows say through every kind of write.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "modules/agent/model/counters.h"
#include "modules/agent/model/memory.h"
#include "modules/agent/model/message_search.h"
#include "modules/agent/session/messages_fixture.h"

namespace orv::agent::session {
namespace {

// Every byte but letters and digits written as %XX.
std::string Escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

constexpr const char* kCountTables[] = {"agent_session_message_counts", "agent_session_message_quarters",
                                        "agent_user_activity_quarters", "agent_memory_counts"};

class StoredCounts : public SessionFixture {
 protected:
  // Every row of the count tables, as text.
  std::string CountTables() {
    std::string out;
    for (const char* table : kCountTables) {
      auto rows = DB().Query(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2, 3");
      EXPECT_TRUE(rows) << table;
      out += std::string(table) + ":\n";
      for (const auto& row : rows.value_or(std::vector<db::Row>{})) {
        for (const auto& column : row.Columns()) out += " " + row.Text(column);
        out += "\n";
      }
    }
    return out;
  }

  // n messages in one transaction, their times spread over `spread` seconds from At(0).
  void AddMany(const model::Session& s, int n, int64_t spread, const std::string& text) {
    auto done = DB().ImmediateTransaction([&](db::Tx& tx) -> Result<> {
      for (int i = 0; i < n; ++i) {
        model::Message m;
        m.message_id = crypto::RandomUUID();
        m.session_id = s.session_id;
        m.role = i % 2 ? "assistant" : "user";
        m.content_json = json::Dump(Json::array({{{"type", "text"}, {"text", text + " " + std::to_string(i)}}}));
        m.status = "completed";
        m.created_at = At(spread * i / n);
        if (auto r = db::Insert(tx, model::MessageModel(), m); !r) return Fail(r.error());
      }
      return orv::Ok();
    });
    ASSERT_TRUE(done) << done.error().message;
  }

  void AddMemories(int64_t user_id, int n, int64_t spread) {
    auto done = DB().ImmediateTransaction([&](db::Tx& tx) -> Result<> {
      for (int i = 0; i < n; ++i) {
        model::MemoryEntry e;
        e.user_id = user_id;
        e.content = "kept " + std::to_string(i);
        e.memory_date = At(spread * i / n);
        e.entry_type = i % 3 ? "note" : "reminder";
        e.status = i % 2 ? "pending" : "confirmed";
        e.tags_json = "[]";
        e.source = "manual";
        if (auto r = db::Insert(tx, model::MemoryEntryModel(), e); !r) return Fail(r.error());
      }
      return orv::Ok();
    });
    ASSERT_TRUE(done) << done.error().message;
  }

  // The answer, and the steps SQLite took for the reads while it was made.
  Json Measured(const std::string& path, uint64_t& steps, const std::string& token = "") {
    const uint64_t before = DB().ReadSteps();
    auto r = Call("GET", path, token.empty() ? user_ : token);
    steps = DB().ReadSteps() - before;
    EXPECT_EQ(r.status, 200) << path << ": " << r.body.substr(0, 300);
    return Parse(r);
  }

  // What the stored rows say, counted from scratch as the answers were before the counts: the
  // page total, the days of the session and the user's heatmap of the year of At(0).
  void ExpectAnswersAsStored(const model::Session& s, const std::string& token, const std::string& where) {
    SCOPED_TRACE(where);
    auto total = DB().Query("SELECT COUNT(*) AS n FROM agent_messages WHERE session_id = ?", {db::V(s.session_id)});
    ASSERT_TRUE(total);
    EXPECT_EQ(Parse(Call("GET", Path(s, "/messages?limit=1"), token))["total"], total->front().Int("n"));

    auto days = DB().Query(
        "SELECT date(unixepoch(created_at), 'unixepoch', 'localtime') AS day, COUNT(*) AS n, (SELECT message_id FROM "
        "agent_messages f WHERE f.session_id = m.session_id AND date(unixepoch(f.created_at), 'unixepoch', "
        "'localtime') = date(unixepoch(m.created_at), 'unixepoch', 'localtime') ORDER BY unixepoch(f.created_at), "
        "f.created_at, f.id LIMIT 1) AS first FROM agent_messages m WHERE session_id = ? GROUP BY day ORDER BY day",
        {db::V(s.session_id)});
    ASSERT_TRUE(days);
    Json expected = Json::array();
    for (const auto& d : *days)
      expected.push_back({{"date", d.Text("day")}, {"count", d.Int("n")}, {"message_id", d.Text("first")}});
    EXPECT_EQ(Parse(Call("GET", Path(s, "/messages/dates"), token))["items"], AsWritten(expected));

    auto heat = DB().Query(
        "SELECT day, SUM(msg) AS msg, SUM(mem) AS mem FROM (SELECT date(m.created_at, 'localtime') AS day, 1 AS msg, "
        "0 AS mem FROM agent_messages m JOIN agent_sessions s ON s.session_id = m.session_id WHERE s.user_id = ? AND "
        "strftime('%Y', m.created_at, 'localtime') = '2026' UNION ALL SELECT date(memory_date, 'localtime'), 0, 1 FROM "
        "agent_memory_entries WHERE user_id = ? AND strftime('%Y', memory_date, 'localtime') = '2026') "
        "WHERE true GROUP BY day ORDER BY day",
        {db::V(s.user_id), db::V(s.user_id)});
    ASSERT_TRUE(heat);
    Json days_json = Parse(Call("GET", "/api/agent/memories/heatmap?year=2026", token))["days"];
    ASSERT_EQ(days_json.size(), heat->size()) << days_json;
    for (size_t i = 0; i < heat->size(); ++i) {
      EXPECT_EQ(days_json[i]["date"], (*heat)[i].Text("day"));
      EXPECT_EQ(days_json[i]["message_count"], (*heat)[i].Int("msg")) << days_json[i];
      EXPECT_EQ(days_json[i]["memory_count"], (*heat)[i].Int("mem")) << days_json[i];
    }

    struct Listing {
      std::string query, where;
    } listings[] = {
        {"", "status IN ('pending', 'confirmed', 'active', 'completed')"},
        {"status=pending", "status IN ('pending', 'active')"},
        {"status=completed&entry_type=note", "status IN ('confirmed', 'completed') AND entry_type = 'note'"},
    };
    for (const auto& l : listings) {
      auto n = DB().Query("SELECT COUNT(*) AS n FROM agent_memory_entries WHERE user_id = ? AND " + l.where,
                          {db::V(s.user_id)});
      ASSERT_TRUE(n);
      EXPECT_EQ(Parse(Call("GET", "/api/agent/memories?limit=1&" + l.query, token))["total"], n->front().Int("n"))
          << l.query;
    }
  }
};

// With thousands stored, a page's total, the days, the heatmap, a listing's total and a search
// that finds one or nothing read a few hundred steps, not every message or memory.
TEST_F(StoredCounts, AnswersReadWhatTheyAnswerNotWhatIsStored) {
  auto big = NewSession(user_id_);
  // Over one day: the counts per quarter of an hour that the heatmap and the days read are a few
  // dozen whatever the count.
  AddMany(big, 6000, 86400, "stored words of a year of use");
  AddText(big, "user", "a needle in the hay", At(100));
  AddMemories(user_id_, 6000, 86400);

  struct Case {
    std::string path;
    std::function<void(const Json&)> check;
  } cases[] = {
      {Path(big, "/messages?limit=20"), [](const Json& a) { EXPECT_EQ(a["total"], 6001); }},
      {Path(big, "/messages/dates"),
       [](const Json& a) {
         int64_t sum = 0;
         for (const auto& d : a["items"]) sum += d["count"].get<int64_t>();
         EXPECT_EQ(sum, 6001);
         EXPECT_LE(a["items"].size(), 5u);
       }},
      {Path(big, "/messages/search?q=needle"), [](const Json& a) { EXPECT_EQ(a["total"], 1); }},
      {Path(big, "/messages/search?q=nowhere%20at%20all"), [](const Json& a) { EXPECT_EQ(a["total"], 0); }},
      {"/api/agent/memories/heatmap?year=2026",
       [](const Json& a) {
         int64_t messages = 0, memories = 0;
         for (const auto& d : a["days"]) {
           messages += d["message_count"].get<int64_t>();
           memories += d["memory_count"].get<int64_t>();
         }
         EXPECT_EQ(messages, 6001);
         EXPECT_EQ(memories, 6000);
       }},
      {"/api/agent/memories?limit=20", [](const Json& a) { EXPECT_EQ(a["total"], 6000); }},
      {"/api/agent/memories?limit=20&status=pending&entry_type=note",
       [](const Json& a) { EXPECT_EQ(a["total"], 2000); }},
      {Path(big, "/context-usage"), [](const Json& a) { EXPECT_EQ(a["message_count"], 6001); }},
  };
  // Answers already read once: what is measured is the read, not a first look at the schema.
  uint64_t steps = 0;
  for (const auto& c : cases) (void)Measured(c.path, steps);
  for (const auto& c : cases) {
    Json answer = Measured(c.path, steps);
    c.check(answer);
    if (c.path.ends_with("/context-usage")) continue;  // estimates from every stored message
    EXPECT_LT(steps, 3000u) << c.path;
  }
}

TEST_F(StoredCounts, StayAsStoredThroughEveryKindOfWrite) {
  auto mine = NewSession(user_id_);
  auto other = NewSession(user_id_);
  auto admins = NewSession(admin_id_);
  AddMany(mine, 40, 2 * 86400, "mine");
  AddMany(other, 30, 86400, "other");
  AddMany(admins, 10, 86400, "admin's");
  AddMemories(user_id_, 25, 5 * 86400);
  ExpectAnswersAsStored(mine, user_, "written");

  auto page = Parse(Call("GET", Path(mine, "/messages?limit=1"), user_));
  const std::string newest = page["messages"][0]["message_id"];
  ASSERT_EQ(Call("DELETE", Path(mine, "/messages/" + newest), user_).status, 200);
  ExpectAnswersAsStored(mine, user_, "one message deleted");

  // Written by hand, as an import or a peer might: a time moved to another day and another offset.
  ASSERT_TRUE(DB().Exec("UPDATE agent_messages SET created_at = '2026-06-02 23:30:00+02:00' WHERE id = (SELECT "
                        "MIN(id) FROM agent_messages WHERE session_id = ?)",
                        {db::V(mine.session_id)}));
  ASSERT_TRUE(DB().Exec("UPDATE agent_messages SET session_id = ? WHERE id = (SELECT MAX(id) FROM agent_messages "
                        "WHERE session_id = ?)",
                        {db::V(mine.session_id), db::V(other.session_id)}));
  ExpectAnswersAsStored(mine, user_, "moved by hand");
  ExpectAnswersAsStored(other, user_, "moved by hand, the other session");

  // A session handed to another user takes its messages out of the first one's heatmap.
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET user_id = ? WHERE session_id = ?",
                        {db::V(admin_id_), db::V(other.session_id)}));
  ExpectAnswersAsStored(mine, user_, "handed over");
  ExpectAnswersAsStored(admins, admin_, "handed over, the new owner");

  ASSERT_EQ(Call("POST", Path(mine, "/clear"), user_).status, 200);
  ExpectAnswersAsStored(mine, user_, "cleared");
  AddMany(mine, 5, 3600, "again");
  ASSERT_EQ(Call("DELETE", Path(other, ""), admin_).status, 200);
  ExpectAnswersAsStored(admins, admin_, "a session deleted");

  auto made = Parse(Call("POST", "/api/agent/memories", user_, Json{{"content", "new one"}}));
  const std::string id = std::to_string(made["id"].get<int64_t>());
  ASSERT_EQ(Call("PATCH", "/api/agent/memories/" + id, user_,
                 Json{{"status", "confirmed"}, {"entry_type", "note"}, {"memory_date", "2026-05-01 10:00"}})
                .status,
            200);
  ExpectAnswersAsStored(mine, user_, "a memory made and changed");
  ASSERT_EQ(Call("DELETE", "/api/agent/memories/" + id, user_).status, 200);
  ExpectAnswersAsStored(mine, user_, "a memory deleted");

  // A user deleted keeps their sessions and memories, and the counts stay as those rows say: all
  // of them, counted anew from the rows (as for a database from before the counts), are the same.
  ASSERT_EQ(Call("DELETE", "/api/users/" + std::to_string(user_id_), admin_).status, 200);
  const std::string kept = CountTables();
  auto recount = DB().ImmediateTransaction([](db::Tx& tx) -> Result<> {
    for (const char* table : kCountTables)
      if (auto r = tx.Exec(std::string("DROP TABLE ") + table); !r) return Fail(r.error());
    return model::MigrateCounters(tx);
  });
  ASSERT_TRUE(recount) << recount.error().message;
  EXPECT_EQ(CountTables(), kept);
  ExpectAnswersAsStored(admins, admin_, "counted again");
}

class MessageSearchIndex : public StoredCounts {
 protected:
  // The session's matches as the store's LIKE finds them, newest first.
  std::vector<std::string> Scanned(const model::Session& s, const std::string& text) {
    std::string pattern = "%";
    for (char c : text) {
      if (c == '%' || c == '\\') pattern += '\\';
      pattern += c;
    }
    auto rows = DB().Query("SELECT message_id FROM agent_messages WHERE session_id = ? AND content_json LIKE ? ESCAPE "
                           "'\\' ORDER BY unixepoch(created_at) DESC, created_at DESC, id DESC",
                           {db::V(s.session_id), db::V(pattern + "%")});
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& r : rows.value_or(std::vector<db::Row>{})) out.push_back(r.Text("message_id"));
    return out;
  }
  std::vector<std::string> Searched(const model::Session& s, const std::string& text) {
    auto r = Call("GET", Path(s, "/messages/search?limit=100&q=" + Escaped(text)), user_);
    EXPECT_EQ(r.status, 200) << text << ": " << r.body;
    Json a = Parse(r);
    std::vector<std::string> out;
    for (const auto& item : a["items"]) out.push_back(item["message_id"]);
    EXPECT_EQ(a["total"], Scanned(s, text).size()) << text;
    return out;
  }
  void ExpectSearchesAsScanned(const model::Session& s, const std::string& where) {
    SCOPED_TRACE(where);
    for (const char* text : {"Hello", "hello WORLD", "äpfel", "Äpfel", "50%", "a_c", "x_y_z", "temp\\", "\"quoted\"",
                             "涨了50", "naïve café", "ab", "tool_use", "needle", "needl_", "_eedle", "ello_wor"}) {
      std::vector<std::string> expected;
      for (const auto& id : Scanned(s, text))
        if (id != tool_only_) expected.push_back(id);  // counted, never listed: it has no text
      EXPECT_EQ(Searched(s, text), expected) << text;
    }
  }
  model::Session Written() {
    auto s = NewSession(user_id_);
    int t = 0;
    for (const char* text : {"Hello world", "hello WORLD again", "Äpfel und äpfel", "涨了50%", "来了500人", "abc and axc",
                             "x-y-z", "folder C:\\temp\\", "say \"quoted\" here", "naïve café", "a needle here"})
      AddText(s, "user", text, At(++t));
    tool_only_ =
        AddMessage(s, "assistant", Json::array({{{"type", "tool_use"}, {"input", {{"q", "needle"}}}}}), At(++t))
            .message_id;
    return s;
  }
  std::string tool_only_;
};

// The index finds candidates; the match stays the store's LIKE: ASCII case only, "_" any one
// character, "%" and "\" themselves, matches in the JSON's keys and tool inputs counted.
TEST_F(MessageSearchIndex, FindsWhatTheScanFinds) {
  auto ready = model::MessageSearchReady(DB());
  ASSERT_TRUE(ready && *ready);
  auto s = Written();
  ExpectSearchesAsScanned(s, "written");
  ASSERT_TRUE(DB().Exec("UPDATE agent_messages SET content_json = ? WHERE session_id = ? AND content_json LIKE "
                        "'%Hello world%'",
                        {db::V(json::Dump(Json::array({{{"type", "text"}, {"text", "now a needle"}}}))),
                         db::V(s.session_id)}));
  ASSERT_TRUE(DB().Exec("DELETE FROM agent_messages WHERE session_id = ? AND content_json LIKE '%abc%'",
                        {db::V(s.session_id)}));
  ExpectSearchesAsScanned(s, "changed and deleted");
}

// A database from before the index searches by the scan until the index is filled at idle
// moments; what is written meanwhile is found either way.
TEST_F(MessageSearchIndex, AnOlderDatabaseIsFilledInStepsAndAnswersAlikeMeanwhile) {
  auto s = Written();
  AddMany(s, 650, 86400, "filler words");
  auto older = DB().ImmediateTransaction([](db::Tx& tx) -> Result<> {
    for (const char* sql : {"DROP TABLE agent_messages_fts", "DROP TABLE agent_messages_fts_fill"})
      if (auto r = tx.Exec(sql); !r) return Fail(r.error());
    return model::MigrateMessageSearch(tx);
  });
  ASSERT_TRUE(older) << older.error().message;
  auto ready = model::MessageSearchReady(DB());
  ASSERT_TRUE(ready && !*ready);
  ExpectSearchesAsScanned(s, "not filled");

  // Written, changed and deleted while the fill has not reached them, and after it has.
  auto fill = model::FillMessageSearchStep(DB());
  ASSERT_TRUE(fill && *fill);
  AddText(s, "user", "Hello from the new side", At(900));
  ASSERT_TRUE(DB().Exec("DELETE FROM agent_messages WHERE session_id = ? AND content_json LIKE '%x-y-z%'",
                        {db::V(s.session_id)}));
  ASSERT_TRUE(DB().Exec("UPDATE agent_messages SET content_json = replace(content_json, 'filler', 'needle') WHERE "
                        "session_id = ? AND content_json LIKE '%filler words 44_\"%'",
                        {db::V(s.session_id)}));
  int steps = 1;
  while (true) {
    auto more = model::FillMessageSearchStep(DB());
    ASSERT_TRUE(more) << more.error().message;
    if (!*more) break;
    ++steps;
  }
  EXPECT_GE(steps, 3);  // bounded steps, not one pass over everything
  ready = model::MessageSearchReady(DB());
  ASSERT_TRUE(ready && *ready);
  ExpectSearchesAsScanned(s, "filled");
  auto integrity = DB().Exec("INSERT INTO agent_messages_fts (agent_messages_fts) VALUES ('integrity-check')");
  EXPECT_TRUE(integrity) << integrity.error().message;
}

TEST(MessageSearchQuery, TakesThePiecesBetweenTheWildcards) {
  struct Case {
    std::string text;
    std::optional<std::string> query;
  } cases[] = {
      {"ab", std::nullopt},
      {"a_b_c", std::nullopt},
      {"abc", "\"abc\""},
      {"abcdefg", "\"abc\" AND \"def\" AND \"efg\""},
      {"ab_cde", "\"cde\""},
      {"say \"hi\"", "\"say\" AND \" \"\"h\" AND \"hi\"\"\""},
      {"涨了50%", "\"涨了5\" AND \"50%\""},
      {"bad \xff byte", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(model::MessageSearchQuery(c.text), c.query) << c.text;
}

}  // namespace
}  // namespace orv::agent::session
