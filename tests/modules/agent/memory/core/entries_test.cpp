// Entries of the memory service: creation, changes, listings and the heat map, read in the
// local time zone the fixture sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_fixture.h"
#include "modules/agent/model/memory.h"
#include "platform/db/mapper.h"

namespace orv::test {
namespace {

namespace mem = agent::memory;

// Runs the memory service in process, without HTTP, and compares the JSON it returns with exact
// values. Entries are made through the fixture's Entry and EntryId, so a refused setup fails at
// once; Row then reads the table itself where the returned view hides something. Expected dates
// rest on the fixture's zone, eight hours east of UTC, and several entries lie just beside local
// midnight so that a UTC day would give another result. Within a test the steps build on each
// other, so their order matters.
class MemoryEntriesTest : public MemoryTest {
 protected:
  // Reads the stored row past the service. A missing row fails the test with its id, and the blank
  // entry returned instead lets the remaining checks run without reading an empty optional.
  agent::model::MemoryEntry Row(int64_t id) {
    auto row = db::FindById(DB(), agent::model::MemoryEntryModel(), id);
    EXPECT_TRUE(row) << id;
    return row.value_or(agent::model::MemoryEntry{});
  }
  // Success becomes the empty string, so one table column can hold both the expected message and
  // "accepted".
  std::string Error(const Result<Json>& r) { return r ? "" : r.error().message; }
  // Keeps the order of the items, so comparing ids also checks how a listing is sorted.
  std::vector<int64_t> Ids(const Json& items) {
    std::vector<int64_t> out;
    for (const auto& e : items) out.push_back(e["id"].get<int64_t>());
    return out;
  }
  // A user of 0 stands for user_id_. A refused listing is reported and then read as an empty page;
  // listings meant to fail call Svc().List directly.
  mem::ListPage List(mem::ListQuery q, int64_t user = 0) {
    auto page = Svc().List(user ? user : user_id_, q);
    EXPECT_TRUE(page) << page.error().message;
    return page.value_or(mem::ListPage{});
  }
};

TEST_F(MemoryEntriesTest, CreateReadsTextsAndDefaults) {
  Json e = Entry(user_id_, {.content = "  明天 10 点开会 #工作  ",
                            .memory_date = "2025-03-14 09:30:45",
                            .reminder_at = "2025-03-15 10:00",
                            .source = "Agent",
                            .session_id = " s-1 ",
                            .role_id = " default-assistant "});
  // Content is stored trimmed, and the tag list repeats the hashtag without its mark while the
  // text keeps it.
  EXPECT_EQ(e["content"], "明天 10 点开会 #工作");
  EXPECT_EQ(e["memory_date"], "2025-03-14 09:30");
  // A time without an offset is read as local, so 10:00 comes back with +08:00.
  EXPECT_EQ(e["reminder_at"], "2025-03-15T10:00:00+08:00");
  EXPECT_EQ(e["entry_type"], "reminder") << "a reminder time makes a reminder";
  EXPECT_EQ(e["status"], "pending");
  EXPECT_EQ(e["tags"], Json::array({"工作"}));
  EXPECT_EQ(e["source"], "agent");
  EXPECT_EQ(e["session_id"], "s-1");
  EXPECT_EQ(e["role_id"], "default-assistant");
  EXPECT_FALSE(e["role_name"].get<std::string>().empty()) << "the seeded role's fields";
  EXPECT_EQ(e["attachments"], Json::array());
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  // Both the names and their order are compared: the view must emit its sixteen keys in this
  // sequence, and a new key has to be added here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "content", "memory_date", "reminder_at", "entry_type", "status", "tags",
                                            "source", "session_id", "role_id", "role_name", "role_avatar_url",
                                            "role_color", "attachments", "created_at", "updated_at"}));
  auto row = Row(e["id"].get<int64_t>());
  // The zone's offset is a whole number of minutes, so the Unix time modulo 60 is the local
  // seconds, here 45.
  EXPECT_EQ(row.memory_date.Unix() % 60, 45) << "seconds are kept, only the view drops them";
  EXPECT_EQ(row.memory_date.RFC3339(), "2025-03-14T09:30:45+08:00");

  // An unknown source falls back to "manual", whereas "Agent" above was only lower-cased. A role
  // of blanks counts as none: a null id with an empty name.
  Json plain = Entry(user_id_, {.content = "x", .entry_type = "note", .source = "robot", .role_id = "  "});
  EXPECT_EQ(plain["entry_type"], "note");
  EXPECT_EQ(plain["source"], "manual");
  EXPECT_EQ(plain["role_id"], nullptr);
  EXPECT_EQ(plain["role_name"], "");
  // With no date given the entry takes the current time, which the test cannot know; it can only
  // check that the parts below a minute are zero.
  auto stored = Row(plain["id"].get<int64_t>()).memory_date;
  EXPECT_EQ(stored.Unix() % 60, 0) << "the present minute without seconds";
  // Unix() counts whole seconds, so a left-over fraction would show up only here.
  EXPECT_EQ(stored.UnixNano() % 1000000000, 0);

  struct Case {
    mem::NewEntry in;
    std::string date, type, error;
  } cases[] = {
      {{.content = "c", .memory_date = "2025-03-14"}, "2025-03-14 00:00", "note", ""},
      {{.content = "c", .memory_date = "2025-03-14T01:30:00Z"}, "2025-03-14 09:30", "note", ""},
      {{.content = "c", .memory_date = "2025-03-14 23:59", .entry_type = " ToDo "}, "2025-03-14 23:59", "reminder", ""},
      {{.content = "c", .memory_date = "2025-03-14", .reminder_at = "2025-03-14T08:00:00.5+00:00", .entry_type = "note"},
       "2025-03-14 00:00", "reminder", ""},
      {{.content = " \t\n "}, "", "", "记录内容不能为空"},
      {{.content = "c", .memory_date = "14/03/2025"}, "", "", "日期时间格式无效，请使用 YYYY-MM-DD HH:mm"},
      {{.content = "c", .memory_date = "2025-02-30"}, "", "", "日期时间格式无效，请使用 YYYY-MM-DD HH:mm"},
      {{.content = "c", .reminder_at = "2025-03-14"}, "", "", "提醒时间无效，请使用 YYYY-MM-DD HH:MM 或 RFC3339"},
  };
  for (const auto& c : cases) {
    auto got = Svc().Create(user_id_, c.in);
    EXPECT_EQ(Error(got), c.error) << c.in.memory_date << " / " << c.in.reminder_at;
    // The comparison above has already reported a wrong outcome; going on would read the value of
    // a refused result.
    if (!got || !c.error.empty()) continue;
    EXPECT_EQ((*got)["memory_date"], c.date) << c.in.memory_date;
    EXPECT_EQ((*got)["entry_type"], c.type) << c.in.entry_type;
  }
  EXPECT_EQ(Error(Svc().Create(0, {.content = "c"})), "用户不能为空");
}

TEST_F(MemoryEntriesTest, UpdateResetsTheStatusWhenTheReminderMoves) {
  Json e = Entry(user_id_, {.content = "call #Home", .memory_date = "2025-03-14 09:30", .reminder_at = "2025-03-15 10:00"});
  const int64_t id = e["id"].get<int64_t>();
  // Applies one change to the same entry and returns its new view. The changes add up, so each
  // expectation below depends on those before it. A field left out of the change stays as it is,
  // which differs from one given as an empty string.
  auto set = [&](mem::EntryChange change) {
    auto v = Svc().Update(user_id_, id, change);
    EXPECT_TRUE(v) << v.error().message;
    return v.value_or(Json::object());
  };
  // "completed" is accepted as another name and stored as "confirmed".
  EXPECT_EQ(set({.status = "completed"})["status"], "confirmed");
  // 02:00Z is 10:00 at +08:00. Reminders are compared as instants, so writing the same moment
  // differently does not reopen the entry.
  EXPECT_EQ(set({.reminder_at = "2025-03-15T02:00:00Z"})["status"], "confirmed") << "the same instant";
  EXPECT_EQ(set({.reminder_at = "2025-03-16 10:00"})["status"], "pending") << "a moved reminder";
  // A status given together with a moved reminder wins over the reset to pending.
  EXPECT_EQ(set({.reminder_at = "2025-03-17 10:00", .status = "confirmed"})["status"], "confirmed");

  // An empty reminder removes it, and that counts as a move: the confirmed entry becomes pending
  // again.
  Json cleared = set({.reminder_at = ""});
  EXPECT_EQ(cleared["reminder_at"], nullptr);
  EXPECT_EQ(cleared["status"], "pending");
  EXPECT_EQ(cleared["entry_type"], "reminder") << "the type stays unless given";
  // An unknown type is not refused but becomes "note".
  EXPECT_EQ(set({.entry_type = "whatever"})["entry_type"], "note");

  // New content brings a new tag list. #A and #a are one tag, kept in the spelling that came
  // first.
  Json moved = set({.content = " new #A #a #b ", .memory_date = ""});
  EXPECT_EQ(moved["content"], "new #A #a #b");
  EXPECT_EQ(moved["tags"], Json::array({"A", "b"}));
  EXPECT_EQ(moved["memory_date"], "2025-03-14 09:30") << "an empty date keeps the entry's";

  // An empty status is refused, not taken as "unchanged". Another user's entry gets the same
  // message as an id that cannot exist. The case with the content "lost" pairs a valid field with
  // a bad one, to show that neither is written.
  struct Case {
    int64_t user, id;
    mem::EntryChange change;
    std::string error;
  } refusals[] = {
      {user_id_, id, {.status = "done"}, "状态只能是 pending 或 confirmed"},
      {user_id_, id, {.status = ""}, "状态只能是 pending 或 confirmed"},
      {user_id_, id, {.content = "  "}, "记录内容不能为空"},
      {user_id_, id, {.memory_date = "soon"}, "日期时间格式无效，请使用 YYYY-MM-DD HH:mm"},
      {user_id_, id, {.content = "lost", .reminder_at = "never"}, "提醒时间无效，请使用 YYYY-MM-DD HH:MM 或 RFC3339"},
      {other_id_, id, {.content = "mine"}, "记忆不存在"},
      {user_id_, 0, {.content = "x"}, "记忆不存在"},
  };
  for (const auto& c : refusals) EXPECT_EQ(Error(Svc().Update(c.user, c.id, c.change)), c.error);
  // Read from the table after all the refusals, so a write by any of them, "lost" and "mine"
  // included, would show.
  EXPECT_EQ(Row(id).content, "new #A #a #b") << "a refused change stores nothing";
}

TEST_F(MemoryEntriesTest, ListFiltersByLocalDaysTagsAndWords) {
  const int64_t late = EntryId(user_id_, "late #Work #plan", "2025-03-14 23:59");
  // 00:30 local is still the 14th in UTC: the day bounds are local.
  const int64_t early = EntryId(user_id_, "early #work", "2025-03-15 00:30");
  // The upper-case tags match only if the filter ignores letter case.
  const int64_t before = EntryId(user_id_, "before #PLAN #WORK", "2025-03-13 12:00");
  // Its memory date and its reminder lie on different days, so each pair of date bounds can be
  // seen to test its own column.
  const int64_t todo = Entry(user_id_, {.content = "todo", .memory_date = "2025-03-10", .reminder_at = "2025-03-15 07:00"})["id"].get<int64_t>();
  // Another user's entry with matching text, tags and day: it would add an id and raise the totals
  // if a listing forgot the owner.
  EntryId(other_id_, "late #Work #plan", "2025-03-14 12:00");
  ASSERT_TRUE(Svc().Update(user_id_, before, {.status = "confirmed"}));
  // Adds only the attachment's row; the word search needs its name, not a file.
  ASSERT_TRUE(Svc().AddAttachment(user_id_, early, {.file_name = "Quarterly.xlsx", .file_url = "/static/uploads/memories/x"}));

  // The total counts the matches before paging: #work finds early, late and before, so limit 1
  // with offset 1 gives late and a total of 3, and offset 9 gives no items but still 3. Several
  // tags must all be present, which is why early, without #plan, drops out. A negative offset
  // reads from the start.
  struct Case {
    const char* what;
    mem::ListQuery q;
    std::vector<int64_t> ids;
    int64_t total;
  } cases[] = {
      {"all, newest memory date first", {}, {early, late, before, todo}, 4},
      {"one day", {.start_date = "2025-03-14", .end_date = "2025-03-14"}, {late}, 1},
      {"end day included", {.end_date = " 2025-03-14 "}, {late, before, todo}, 3},
      {"reminder day", {.reminder_start_date = "2025-03-15", .reminder_end_date = "2025-03-15"}, {todo}, 1},
      {"tags of any case, with and without #", {.tags = {"#Work", "plan"}}, {late, before}, 2},
      {"blank tags drop nothing", {.tags = {" ", "#"}}, {early, late, before, todo}, 4},
      {"tags with paging", {.tags = {"work"}, .limit = 1, .offset = 1}, {late}, 3},
      {"tags past the end", {.tags = {"work"}, .offset = 9}, {}, 3},
      {"word in an attachment name", {.query = "quarterly"}, {early}, 1},
      {"word in the text", {.query = " EARL "}, {early}, 1},
      {"pending and its other name", {.status = "Active"}, {early, late, todo}, 3},
      {"confirmed", {.status = "completed"}, {before}, 1},
      {"any other status is all", {.status = "all"}, {early, late, before, todo}, 4},
      {"entry type compared exactly", {.entry_type = "Reminder"}, {}, 0},
      {"entry type", {.entry_type = "reminder"}, {todo}, 1},
      {"negative offset", {.limit = 2, .offset = -5}, {early, late}, 4},
  };
  for (const auto& c : cases) {
    auto page = List(c.q);
    EXPECT_EQ(Ids(page.items), c.ids) << c.what;
    EXPECT_EQ(page.total, c.total) << c.what;
  }
  auto with_file = List({.query = "Quarterly"});
  ASSERT_EQ(with_file.items.size(), 1u);
  EXPECT_EQ(with_file.items[0]["attachments"][0]["file_name"], "Quarterly.xlsx");

  // List bounds are whole days, so a date with a time is refused here although Create accepts it.
  for (auto bad : {mem::ListQuery{.start_date = "2025-03-14 10:00"}, mem::ListQuery{.reminder_end_date = "tomorrow"}}) {
    auto page = Svc().List(user_id_, bad);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message, "日期格式无效，请使用 YYYY-MM-DD");
  }
}

TEST_F(MemoryEntriesTest, ListLimitsThePage) {
  // 120 entries lie between the default page of 100 and the largest allowed limit of 500, so the
  // two give different sizes.
  for (int i = 0; i < 120; ++i) EntryId(user_id_, "n" + std::to_string(i), "2025-01-01 10:00");
  struct Case {
    int64_t limit;
    // 501 yields 100, not 120: a limit out of range falls back to the default and is not cut down
    // to the maximum.
    size_t size;
  } cases[] = {{0, 100}, {501, 100}, {-3, 100}, {500, 120}, {7, 7}};
  for (const auto& c : cases) {
    auto page = List({.limit = c.limit});
    EXPECT_EQ(page.items.size(), c.size) << c.limit;
    EXPECT_EQ(page.total, 120);
  }
}

TEST_F(MemoryEntriesTest, HeatmapCountsLocalDays) {
  auto session = AddSession(user_id_);
  auto foreign = AddSession(other_id_);
  // Messages stamped 2025-06-01 16:30 UTC fall on the local 2 June.
  for (int i = 0; i < 3; ++i) {
    // The roles alternate user, assistant, user, and the count of 3 expected below needs both.
    auto m = AddMessage(session.session_id, i % 2 ? "assistant" : "user", "[]");
    // The time is overwritten in the table so that the day does not depend on when the test runs.
    ASSERT_TRUE(DB().Exec("UPDATE agent_messages SET created_at = ? WHERE id = ?",
                          {db::V("2025-06-01 16:30:00+00:00"), db::V(m.id)}));
  }
  // A message at the same moment in the other user's session; counting it here would give 4
  // instead of 3.
  auto stray = AddMessage(foreign.session_id, "user", "[]");
  ASSERT_TRUE(DB().Exec("UPDATE agent_messages SET created_at = ? WHERE id = ?",
                        {db::V("2025-06-01 16:30:00+00:00"), db::V(stray.id)}));
  // Ten minutes after midnight and ten before the next: both ends of the local day belong to it.
  EntryId(user_id_, "a", "2025-06-02 00:10");
  EntryId(user_id_, "b", "2025-06-02 23:50");
  // 59 and 60 entries sit on either side of the step from level 4 to level 5.
  for (int i = 0; i < 59; ++i) EntryId(user_id_, "busy", "2025-07-01 12:00");
  for (int i = 0; i < 60; ++i) EntryId(user_id_, "busier", "2025-07-02 12:00");
  // Local midnight of 1 January 2026 is 16:00 UTC on 31 December 2025, so year bounds taken in UTC
  // would wrongly let it in.
  EntryId(user_id_, "new year", "2026-01-01 00:00");
  EntryId(user_id_, "old year", "2024-12-31 23:59");

  auto days = Svc().Heatmap(user_id_, 2025);
  ASSERT_TRUE(days) << days.error().message;
  // The score is messages plus memories, 3 + 2 = 5 on the first day. Days without either are left
  // out, and the rest come in date order.
  Json expected = Json::array({
      Json{{"date", "2025-06-02"}, {"score", 5}, {"level", 2}, {"message_count", 3}, {"memory_count", 2}},
      Json{{"date", "2025-07-01"}, {"score", 59}, {"level", 4}, {"message_count", 0}, {"memory_count", 59}},
      Json{{"date", "2025-07-02"}, {"score", 60}, {"level", 5}, {"message_count", 0}, {"memory_count", 60}},
  });
  EXPECT_EQ(*days, expected);

  // A year out of range means this one.
  const std::string this_year = Time::Now().RFC3339().substr(0, 4);
  EntryId(user_id_, "today");
  for (int year : {1999, 2201, 0}) {
    auto current = Svc().Heatmap(user_id_, year);
    ASSERT_TRUE(current);
    // Without this an empty answer would pass, since the loop below would have nothing to compare.
    ASSERT_FALSE(current->empty()) << year;
    for (const auto& d : *current) EXPECT_EQ(d["date"].get<std::string>().substr(0, 4), this_year) << year;
  }
  // The stray message counts for its own user: one message, score 1, level 1.
  EXPECT_EQ(*Svc().Heatmap(other_id_, 2025), Json::array({Json{{"date", "2025-06-02"}, {"score", 1}, {"level", 1},
                                                               {"message_count", 1}, {"memory_count", 0}}}));
}

}  // namespace
}  // namespace orv::test
