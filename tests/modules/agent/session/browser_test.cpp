#include <gtest/gtest.h>

#include <algorithm>

#include <ctime>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "modules/agent/session/browser_text.h"
#include "modules/agent/session/messages_fixture.h"

namespace orv::agent::session {
namespace {

class MessageBrowser : public SessionFixture {
 protected:
  Json Search(const model::Session& s, const std::string& query) {
    auto r = Call("GET", Path(s, "/messages/search?" + query), user_);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    return Parse(r);
  }
  static std::vector<std::string> Snippets(const Json& result) {
    std::vector<std::string> out;
    for (const auto& item : result["items"]) out.push_back(item["snippet"].get<std::string>());
    return out;
  }
  static std::vector<std::string> Texts(const Json& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m["content"][0]["text"].get<std::string>());
    return out;
  }
};

TEST_F(MessageBrowser, SearchTakesPercentAndBackslashLiterallyAndUnderscoreAsAnyCharacter) {
  auto s = NewSession(user_id_);
  int t = 0;
  for (const char* text : {"涨了50%", "来了500人", "abc", "Hello world", "äpfel", R"(folder C:\temp\)", "temp plain"})
    AddText(s, "user", text, At(++t));

  struct Case {
    std::string q;  // already escaped for the URL
    std::vector<std::string> snippets;  // newest first
  } cases[] = {
      {"q=50%25", {"涨了50%"}},
      {"q=a_c", {"abc"}},
      {"q=HELLO", {"Hello world"}},
      {"q=%C3%84pfel", {}},  // case is folded for ASCII letters only
      {"q=temp%5C", {R"(folder C:\temp\)"}},
      {"q=%5C", {R"(folder C:\temp\)"}},
      {"q=temp", {"temp plain", R"(folder C:\temp\)"}},
  };
  for (const auto& c : cases) {
    Json result = Search(s, c.q);
    EXPECT_EQ(Snippets(result), c.snippets) << c.q;
    EXPECT_EQ(result["total"], c.snippets.size()) << c.q;
  }
}

// A search text as long as a request's target carries is searched; one longer than the store
// matches as a pattern cannot reach the route and is refused as an over-long target, never 500.
TEST_F(MessageBrowser, ASearchTextLongerThanTheStoreMatchesIsRefused) {
  auto s = NewSession(user_id_);
  const size_t carried = 12'000;
  AddText(s, "user", "a" + std::string(carried, 'x') + "b", At(1));
  AddText(s, "user", "short", At(2));

  EXPECT_EQ(Search(s, "q=" + std::string(carried, 'x'))["total"], 1);
  const size_t longest = static_cast<size_t>(db::kLikePatternBytes) - 2;
  for (size_t size : {longest + 1, longest + 5000}) {
    auto r = Call("GET", Path(s, "/messages/search?q=" + std::string(size, 'x')), user_);
    EXPECT_EQ(r.status, 414) << size << ": " << r.body.substr(0, 200);
  }
}

TEST_F(MessageBrowser, SearchPagesAndNamesSenders) {
  auto s = NewSession(user_id_);
  AddText(s, "user", "topic one", At(1));
  AddMessage(s, "assistant",
             Json::array({{{"type", "sender_meta"}, {"name", "小红"}}, {{"type", "text"}, {"text", "topic two"}}}), At(2));
  AddText(s, "assistant", "topic three", At(3));
  // Matches only through a tool input: counted, never listed.
  AddMessage(s, "assistant", Json::array({{{"type", "tool_use"}, {"input", {{"q", "topic"}}}}}), At(4));

  Json all = Search(s, "q=topic");
  EXPECT_EQ(all["total"], 4);
  EXPECT_EQ(all["has_more"], false);
  ASSERT_EQ(all["items"].size(), 3);
  EXPECT_EQ(all["items"][0]["sender_name"], "助手");
  EXPECT_EQ(all["items"][1]["sender_name"], "小红");
  EXPECT_EQ(all["items"][2]["sender_name"], "用户");
  EXPECT_EQ(all["items"][2]["role"], "user");
  EXPECT_EQ(all["items"][2]["timestamp"], Json(At(1).RFC3339Nano()));

  struct Case {
    std::string query;
    int64_t limit, offset;
    bool has_more;
  } pages[] = {
      {"q=topic&limit=0", 1, 0, true},
      {"q=topic&limit=1000", 100, 0, false},
      {"q=topic&offset=-5&limit=2", 2, 0, true},
      {"q=topic&offset=2&limit=2", 2, 2, false},
  };
  for (const auto& p : pages) {
    Json page = Search(s, p.query);
    EXPECT_EQ(page["limit"], p.limit) << p.query;
    EXPECT_EQ(page["offset"], p.offset) << p.query;
    EXPECT_EQ(page["has_more"], p.has_more) << p.query;
  }

  EXPECT_EQ(Search(s, "q=%20%20"),
            AsWritten({{"session_id", s.session_id}, {"items", Json::array()}, {"total", 0}, {"has_more", false}}));
}

TEST(MessageBrowserSnippet, CutsAroundTheHitInCharacters) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "你";
  auto with_hit_at = [&](size_t at) {
    std::string t = text;
    return t.replace(at * 3, 6, "ZZ");  // "ZZ" over characters at and at+1
  };
  auto chars = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "你";
    return s;
  };
  EXPECT_EQ(MessageSnippet(with_hit_at(200), "zz", 120), "..." + chars(40) + "ZZ" + chars(78) + "...");
  EXPECT_EQ(MessageSnippet(with_hit_at(290), "zz", 120), "..." + chars(110) + "ZZ" + chars(8));
  EXPECT_EQ(MessageSnippet(with_hit_at(10), "zz", 120), chars(10) + "ZZ" + chars(108) + "...");
  EXPECT_EQ(MessageSnippet(text, "nowhere", 120), chars(120) + "...");
  EXPECT_EQ(MessageSnippet("  first line\n\n\t  second   line  ", "second", 120), "first line second line");
  EXPECT_EQ(MessageSnippet(" \n ", "x", 120), "");
}

TEST_F(MessageBrowser, ContextListsNeighboursInOrder) {
  auto s = NewSession(user_id_);
  std::vector<model::Message> msgs;
  for (int i = 1; i <= 130; ++i) msgs.push_back(AddText(s, "user", "m" + std::to_string(i), At(i)));
  // Same creation time as m130: ordered after it by record id.
  msgs.push_back(AddText(s, "user", "tie", At(130)));

  Json first = Parse(Call("GET", Path(s, "/messages/" + msgs[0].message_id + "/context"), user_));
  EXPECT_EQ(first["target_message_id"], msgs[0].message_id);
  EXPECT_EQ(first["messages"].size(), 26);
  EXPECT_EQ(first["messages"][0]["message_id"], msgs[0].message_id);
  EXPECT_EQ(first["has_more_before"], false);

  Json last = Parse(Call("GET", Path(s, "/messages/" + msgs[129].message_id + "/context?before=200&after=5"), user_));
  auto texts = Texts(last["messages"]);
  ASSERT_EQ(texts.size(), 102);
  EXPECT_EQ(texts.front(), "m30");
  EXPECT_EQ(texts[100], "m130");
  EXPECT_EQ(texts.back(), "tie");
  EXPECT_EQ(last["has_more_before"], true);

  Json none = Parse(Call("GET", Path(s, "/messages/" + msgs[50].message_id + "/context?before=0&after=-1"), user_));
  EXPECT_EQ(Texts(none["messages"]), std::vector<std::string>{"m51"});
  EXPECT_EQ(none["has_more_before"], true);

  auto missing = Call("GET", Path(s, "/messages/nope/context"), user_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Detail(missing), "消息不存在");
}

// Calendar days are local days: the zone is set before the server starts.
class MessageBrowserInZone : public MessageBrowser {
 protected:
  MessageBrowserInZone() { tzset(); }
  ~MessageBrowserInZone() override {
    zone_.reset();
    tzset();
  }
  // A local wall-clock time of the zone, stored with the zone's offset as the server stores it.
  static Time Local(int year, int month, int day, int hour, int minute) {
    const auto local = CivilTime{year, month, day, hour, minute, 0, 0}.InLocalZone();
    return Time::FromUnix(local ? local->Unix() : 0, 0, 8 * 3600);
  }

  // Set before the constructor body's tzset, after the server started: it reads the zone per call.
  std::unique_ptr<test::ScopedEnv> zone_ = std::make_unique<test::ScopedEnv>("TZ", "Asia/Shanghai");
};

TEST_F(MessageBrowserInZone, DaysAreLocalDays) {
  auto s = NewSession(user_id_);
  auto late = AddText(s, "user", "late", Local(2026, 3, 5, 23, 59));
  AddText(s, "user", "early", Local(2026, 3, 6, 0, 1));
  AddText(s, "user", "noon", Local(2026, 3, 6, 12, 0));

  Json dates = Parse(Call("GET", Path(s, "/messages/dates"), user_));
  ASSERT_EQ(dates["items"].size(), 2) << dates;
  EXPECT_EQ(dates["items"][0], AsWritten({{"date", "2026-03-05"}, {"count", 1}, {"message_id", late.message_id}}));
  EXPECT_EQ(dates["items"][1]["date"], "2026-03-06");
  EXPECT_EQ(dates["items"][1]["count"], 2);

  Json day = Parse(Call("GET", Path(s, "/messages/date?date=%202026-03-06%20"), user_));
  EXPECT_EQ(day["date"], "2026-03-06");
  EXPECT_EQ(Texts(day["messages"]), (std::vector<std::string>{"early", "noon"}));
  EXPECT_EQ(day["has_more"], false);
  Json capped = Parse(Call("GET", Path(s, "/messages/date?date=2026-03-06&limit=2"), user_));
  EXPECT_EQ(capped["has_more"], true);  // exactly the limit, though nothing more exists
  EXPECT_EQ(Texts(Parse(Call("GET", Path(s, "/messages/date?date=2026-03-05"), user_))["messages"]),
            std::vector<std::string>{"late"});

  for (const char* bad : {"2026-3-06", "2026-03-6", "", "2026-02-30", "2026/03/06", "20260306xx"}) {
    auto r = Call("GET", Path(s, std::string("/messages/date?date=") + bad), user_);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Detail(r), "日期格式应为 YYYY-MM-DD") << bad;
  }
}

// Stored times carry the offset they were written in: a peer's +08:00, a machine that ran on UTC,
// both sides of a daylight-saving change. Each message belongs to the local day of its instant.
class MessageBrowserAcrossOffsets : public MessageBrowser {
 protected:
  MessageBrowserAcrossOffsets() { tzset(); }
  ~MessageBrowserAcrossOffsets() override {
    zone_.reset();
    tzset();
  }
  std::unique_ptr<test::ScopedEnv> zone_ = std::make_unique<test::ScopedEnv>("TZ", "Europe/Berlin");
};

TEST_F(MessageBrowserAcrossOffsets, EachMessageIsFoundOnTheLocalDayOfItsInstant) {
  struct Row {
    std::string text, written, day;  // day in Berlin
  } rows[] = {  // in the order of their instants
      {"shanghai evening", "2026-03-06 06:30:00+08:00", "2026-03-05"},  // 23:30 CET
      {"utc late", "2026-03-06 23:30:00+00:00", "2026-03-07"},          // 00:30 CET
      {"utc noon", "2026-03-07 11:00:00.5+00:00", "2026-03-07"},
      {"shanghai morning", "2026-03-29 08:45:00+08:00", "2026-03-29"},  // 01:45 CET, before the change
      {"summer time", "2026-03-29 03:30:00+02:00", "2026-03-29"},       // 03:30 CEST
      {"first 02:10", "2026-10-25 02:10:00+02:00", "2026-10-25"},       // the hour that comes twice
      {"second 02:05", "2026-10-25 02:05:00+01:00", "2026-10-25"},
      {"winter", "2026-10-25 23:59:59.9+01:00", "2026-10-25"},
  };
  auto s = NewSession(user_id_);
  // Inserted newest first, so row ids run against the instants.
  for (auto it = std::rbegin(rows); it != std::rend(rows); ++it) {
    auto at = Time::Parse(it->written);
    ASSERT_TRUE(at) << it->written;
    AddText(s, "user", it->text, *at);
  }

  std::vector<std::string> days;
  std::map<std::string, std::vector<std::string>> texts_of_day;
  for (const auto& row : rows) {
    if (days.empty() || days.back() != row.day) days.push_back(row.day);
    texts_of_day[row.day].push_back(row.text);
  }
  for (auto& [day, texts] : texts_of_day) {
    // A day's messages in the order they were written (here against their instants).
    std::reverse(texts.begin(), texts.end());
    Json found = Parse(Call("GET", Path(s, "/messages/date?date=" + day), user_));
    EXPECT_EQ(Texts(found["messages"]), texts) << day;
  }
  Json dates = Parse(Call("GET", Path(s, "/messages/dates"), user_));
  std::vector<std::string> listed;
  for (const auto& item : dates["items"]) {
    listed.push_back(item["date"].get<std::string>());
    EXPECT_EQ(item["count"], texts_of_day[listed.back()].size()) << item;
  }
  EXPECT_EQ(listed, days);
  // Answers show each time as it was written.
  Json first = Parse(Call("GET", Path(s, "/messages/date?date=2026-03-05"), user_));
  EXPECT_EQ(first["messages"][0]["created_at"], "2026-03-06T06:30:00+08:00");
}

// A wall clock that stepped back between two messages leaves their stored times against the
// order written: a message's neighbours and the search follow the order written.
TEST_F(MessageBrowser, NeighboursAndSearchFollowTheOrderWritten) {
  auto s = NewSession(user_id_);
  AddText(s, "user", "ALPHA topic", At(100));
  auto beta = AddText(s, "user", "BETA topic", At(97));  // written 3 s later, the clock 3 s back
  AddText(s, "user", "GAMMA topic", At(99));
  Json around = Parse(Call("GET", Path(s, "/messages/" + beta.message_id + "/context?before=5&after=5"), user_));
  EXPECT_EQ(Texts(around["messages"]), (std::vector<std::string>{"ALPHA topic", "BETA topic", "GAMMA topic"}));
  EXPECT_EQ(around["has_more_before"], false);
  EXPECT_EQ(Snippets(Search(s, "q=topic")), (std::vector<std::string>{"GAMMA topic", "BETA topic", "ALPHA topic"}));
}

}  // namespace
}  // namespace orv::agent::session
