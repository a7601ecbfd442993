/*
 * Checks the rules of the task service against a real database, with the current time passed in as
 * text, so that the expected schedules are exact strings. A test builds a service frozen at one
 * instant, calls it, then compares both the returned value and the row read back by id. States the
 * service would reach only through other steps are written straight into the table with SQL. The
 * later tests follow a task through selection, claim, hand-back and finish, where each step is
 * conditional on the state the row is in at that moment. Local times depend on the process-wide TZ
 * variable, which the fixture holds for as long as a test runs.
 */
#include "modules/agent/task/core/service.h"

#include <gtest/gtest.h>

#include <ctime>

#include "modules/agent/model/session.h"
#include "platform/db/instant.h"
#include "platform/db/mapper.h"
#include "support/seeded_db.h"
#include "support/test_support.h"

namespace orv::agent::task {
namespace {

using model::ScheduledTask;

// A Friday morning in Shanghai.
constexpr const char* kNow = "2026-12-18T10:00:00+08:00";

class TaskServiceTest : public test::SeededDBTest {
 protected:
  // The TZ value is already in the environment here, because zone_ is built with the fixture
  // object; tzset makes the C library take it up before anything converts a local time. A fatal
  // failure in the base SetUp returns only from that function, so it has to be tested for before
  // sessions are inserted.
  void SetUp() override {
    tzset();
    SeededDBTest::SetUp();
    if (HasFatalFailure()) return;
    AddSession("s-1");
    AddSession("s-2");
  }
  // The order matters: the database is closed down while the test's zone still holds, then the
  // zone scope ends, and the last tzset makes the C library read the environment as it stands
  // afterwards. Without it the next test in the process could start with a stale zone.
  void TearDown() override {
    SeededDBTest::TearDown();
    zone_.reset();
    tzset();
  }

  // The ASSERT inside leaves only this helper, not the calling test. Tasks need these rows, since
  // Create refuses a session that is not stored.
  void AddSession(const std::string& id) {
    model::Session s;
    s.session_id = id;
    s.user_id = 1;
    s.name = "会话";
    s.config_json = "{}";
    s.runtime_state = "{}";
    ASSERT_TRUE(db::Insert(*db_, model::SessionModel(), s));
  }

  // The lambda captures the parsed instant by value, so the service sees the same moment at each
  // call and two services can stand at different times over one database. The text must parse, as
  // the result is dereferenced unchecked. The cast brings the instant to the duration the clock's
  // time point uses.
  Service At(const char* now) const {
    const auto instant = Time::Parse(now)->instant;
    return Service(db_, Clock([instant] { return std::chrono::time_point_cast<Clock::TimePoint::duration>(instant); }));
  }

  // Changes the status column alone, past the service's own rules. The next run time stays as it
  // was, so a row set to "cancelled" here still has one, unlike a row that went through Cancel.
  void SetStatus(int64_t id, const std::string& status) {
    ASSERT_TRUE(db_->Exec("UPDATE agent_scheduled_tasks SET status = ? WHERE id = ?", {db::V(status), db::V(id)}));
  }

  int64_t Rows() { return *db::Query(*db_, model::ScheduledTaskModel()).Count(); }

  // Held by pointer so that a test can end this zone early and start another, and so that TearDown
  // can end it before the fixture object itself is destroyed.
  std::unique_ptr<test::ScopedEnv> zone_ = std::make_unique<test::ScopedEnv>("TZ", "Asia/Shanghai");
};

// Gives an absent time a text of its own, so one string comparison covers presence, instant and
// offset together: 08:00Z and 16:00+08:00 are the same instant but compare as different here.
std::string Text(const std::optional<Time>& t) { return t ? t->RFC3339Nano() : "null"; }

TEST_F(TaskServiceTest, CreateSchedules) {
  struct Case {
    const char* what;
    NewTask in;
    const char* type;
    const char* scheduled;
    const char* next;
    const char* cron;
  };
  // Worked from kNow: half a minute gives 10:00:30, and no time at all gives 10:01:00. For "0 9 *
  // * 1-5" nine o'clock on Friday the 18th has passed and the weekend is excluded, so the next run
  // is Monday the 21st at 09:00. The blank scheduled_time in that row counts as not given,
  // otherwise it would clash with the cron expression.
  const Case cases[] = {
      {"no time: one minute from now", {.trigger_message = "a"}, "date", "2026-12-18T10:01:00+08:00",
       "2026-12-18T10:01:00+08:00", ""},
      {"a fraction of a minute", {.trigger_message = "a", .delay_minutes = 0.5}, "date", "2026-12-18T10:00:30+08:00",
       "2026-12-18T10:00:30+08:00", ""},
      {"local time", {.trigger_message = "a", .scheduled_time = " 2030-01-01 08:00:00 "}, "date",
       "2030-01-01T08:00:00+08:00", "2030-01-01T08:00:00+08:00", ""},
      {"RFC 3339 in UTC, kept in its offset", {.trigger_message = "a", .scheduled_time = "2030-01-01T08:00:00Z"},
       "date", "2030-01-01T08:00:00Z", "2030-01-01T08:00:00Z", ""},
      {"weekdays at nine from a Friday ten o'clock",
       {.trigger_message = "a", .scheduled_time = "   ", .cron_expression = "  0 9 * * 1-5 "}, "cron", "null",
       "2026-12-21T09:00:00+08:00", "0 9 * * 1-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Works on a copy because the table is const. The "a" of each row is replaced by a padded
    // message, so each kind of schedule also checks that the stored message is trimmed.
    NewTask in = c.in;
    in.session_id = "s-1";
    in.trigger_message = "  提醒开会 ";
    auto created = At(kNow).Create(in);
    ASSERT_TRUE(created) << created.error().message;
    auto stored = db::FindById(*db_, model::ScheduledTaskModel(), created->id);
    ASSERT_TRUE(stored);
    // The returned task and the stored row must agree, so a value that is computed right but saved
    // differently fails here too.
    for (const ScheduledTask& t : {*created, *stored}) {
      EXPECT_EQ(t.trigger_message, "提醒开会");
      EXPECT_EQ(t.status, "pending");
      EXPECT_EQ(t.trigger_type, c.type);
      EXPECT_EQ(Text(t.scheduled_time), c.scheduled);
      EXPECT_EQ(Text(t.next_run_time), c.next);
      EXPECT_EQ(t.cron_expression, c.cron);
    }
  }
}

// The wall clock corrected from kNow to another time: a pending task waits no longer than its
// own schedule allows from the corrected now. A step that leaves the next run within one
// period moves nothing (the slot just run does not come round again), and a time given as a
// date stays as given.
TEST_F(TaskServiceTest, AStepBackMovesInWhatWaitsLongerThanItsSchedule) {
  struct Case {
    const char* what;
    NewTask in;
    const char* ran_until;  // the next run the last run left, when not the created one
    const char* step_to;
    const char* next;
  };
  // The cron rows fit a limit of two slots from the corrected now. One day back, at 10:00 on the
  // 17th, the slots ahead are the 18th and the 19th, so a run on the 19th stays. Two days back, at
  // 09:00 on the 16th, they are the 16th and the 17th, so the 19th is too far and becomes the
  // 16th. A delay is measured whole: 6 s from 09:59:57 is 10:00:03, earlier than the stored
  // 10:00:06, so it moves in.
  const Case cases[] = {
      {"every minute, 3 s back", {.cron_expression = "* * * * *"}, "", "2026-12-18T09:59:57+08:00",
       "2026-12-18T10:01:00+08:00"},
      {"every minute, an hour back", {.cron_expression = "* * * * *"}, "", "2026-12-18T09:00:00+08:00",
       "2026-12-18T09:01:00+08:00"},
      {"every minute, a year back", {.cron_expression = "* * * * *"}, "", "2025-12-18T10:00:00+08:00",
       "2025-12-18T10:01:00+08:00"},
      {"every minute, a day ahead: due as it was", {.cron_expression = "* * * * *"}, "", "2026-12-19T10:00:00+08:00",
       "2026-12-18T10:01:00+08:00"},
      {"daily, just run, an hour back", {.cron_expression = "0 10 * * *"}, "2026-12-19T10:00:00+08:00",
       "2026-12-18T09:00:00+08:00", "2026-12-19T10:00:00+08:00"},
      {"daily, just run, a day back", {.cron_expression = "0 10 * * *"}, "2026-12-19T10:00:00+08:00",
       "2026-12-17T10:00:00+08:00", "2026-12-19T10:00:00+08:00"},
      {"daily, just run, two days back", {.cron_expression = "0 10 * * *"}, "2026-12-19T10:00:00+08:00",
       "2026-12-16T09:00:00+08:00", "2026-12-16T10:00:00+08:00"},
      {"a 6 s delay, an hour back", {.delay_minutes = 0.1}, "", "2026-12-18T09:00:00+08:00",
       "2026-12-18T09:00:06+08:00"},
      {"a 6 s delay, 3 s back", {.delay_minutes = 0.1}, "", "2026-12-18T09:59:57+08:00", "2026-12-18T10:00:03+08:00"},
      {"no time given, a day back", {}, "", "2026-12-17T10:00:00+08:00", "2026-12-17T10:01:00+08:00"},
      {"a date, an hour back", {.scheduled_time = "2026-12-18 12:00:00"}, "", "2026-12-18T09:00:00+08:00",
       "2026-12-18T12:00:00+08:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewTask in = c.in;
    in.session_id = "s-1";
    in.trigger_message = "a";
    auto created = At(kNow).Create(in);
    ASSERT_TRUE(created) << created.error().message;
    // Tests the first character, so an empty text means the created next run is kept. Otherwise
    // the row is set to what a completed run would have left, without running anything.
    if (*c.ran_until) {
      ASSERT_TRUE(db_->Exec("UPDATE agent_scheduled_tasks SET next_run_time = ? WHERE id = ?",
                            {db::V(Time::Parse(c.ran_until)->DBText()), db::V(created->id)}));
    }
    At(c.step_to).Reschedule(*Time::Parse(c.step_to));
    EXPECT_EQ(Text(db::FindById(*db_, model::ScheduledTaskModel(), created->id)->next_run_time), c.next);
    // Leaves one task per case, so that a Reschedule never touches rows of earlier cases.
    ASSERT_TRUE(db_->Exec("DELETE FROM agent_scheduled_tasks"));
  }

  // A restart after the correction does the same, and only once.
  auto every_minute = At(kNow).Create({.session_id = "s-1", .trigger_message = "a", .cron_expression = "* * * * *"});
  ASSERT_TRUE(every_minute);
  // The first Restore brings the run from December 2026 in to 10:01:00 on the corrected day. The
  // second, half a minute later, finds it 30 s ahead, within the schedule, and the value must
  // still be the same.
  At("2025-12-18T10:00:00+08:00").Restore(*Time::Parse("2025-12-18T10:00:00+08:00"));
  At("2025-12-18T10:00:30+08:00").Restore(*Time::Parse("2025-12-18T10:00:30+08:00"));
  EXPECT_EQ(Text(db::FindById(*db_, model::ScheduledTaskModel(), every_minute->id)->next_run_time),
            "2025-12-18T10:01:00+08:00");
}

// A next run a year ahead stored in another form than the one it reads back as (an RFC 3339
// text in UTC, a fraction of zeros) is the same instant: a step back moves it all the same.
TEST_F(TaskServiceTest, AStepBackMovesANextRunStoredInAnotherForm) {
  // Both texts name 10:01 on 18 December 2027 in Shanghai, the first as 02:01 in UTC. They are
  // written by SQL so the column holds exactly this form; an update that looked for the old value
  // by its normal text would match no row.
  for (const char* stored : {"2027-12-18T02:01:00Z", "2027-12-18 10:01:00.000000000+08:00"}) {
    SCOPED_TRACE(stored);
    auto task = At(kNow).Create({.session_id = "s-1", .trigger_message = "a", .cron_expression = "* * * * *"});
    ASSERT_TRUE(task);
    ASSERT_TRUE(db_->Exec("UPDATE agent_scheduled_tasks SET next_run_time = ? WHERE id = ?",
                          {db::V(stored), db::V(task->id)}));
    At(kNow).Reschedule(*Time::Parse(kNow));
    EXPECT_EQ(Text(db::FindById(*db_, model::ScheduledTaskModel(), task->id)->next_run_time),
              "2026-12-18T10:01:00+08:00");
    ASSERT_TRUE(db_->Exec("DELETE FROM agent_scheduled_tasks"));
  }
}

TEST_F(TaskServiceTest, CreateRefusals) {
  struct Case {
    NewTask in;
    const char* error;
  };
  // The rows also fix which check speaks first: a delay of 0 beside a cron expression is reported
  // as two schedules, not as a bad delay, so 0 counts as given. The time 02:00:00Z is exactly
  // kNow, which shows that a scheduled time must be strictly later. The last expression asks for
  // 30 February and is refused at creation rather than left waiting.
  const Case cases[] = {
      {{.session_id = "  ", .trigger_message = "a"}, "会话不能为空"},
      {{.session_id = "s-1", .trigger_message = " \n "}, "触发消息不能为空"},
      {{.session_id = "s-9", .trigger_message = "a"}, "会话不存在"},
      {{.session_id = "s-1", .trigger_message = "a", .delay_minutes = 0, .cron_expression = "0 9 * * *"},
       "delay_minutes、scheduled_time、cron_expression 只能填写一个"},
      {{.session_id = "s-1", .trigger_message = "a", .scheduled_time = "2030-01-01 08:00:00",
        .cron_expression = "0 9 * * *"},
       "delay_minutes、scheduled_time、cron_expression 只能填写一个"},
      {{.session_id = "s-1", .trigger_message = "a", .delay_minutes = 0}, "延迟分钟数必须大于 0"},
      {{.session_id = "s-1", .trigger_message = "a", .delay_minutes = -1}, "延迟分钟数必须大于 0"},
      {{.session_id = "s-1", .trigger_message = "a", .scheduled_time = "2030-01-01 08:00"},
       "触发时间无效，请使用 YYYY-MM-DD HH:MM:SS 或 RFC3339 格式"},
      {{.session_id = "s-1", .trigger_message = "a", .scheduled_time = "2026-12-18 09:59:59"},
       "触发时间必须晚于当前时间"},
      {{.session_id = "s-1", .trigger_message = "a", .scheduled_time = "2026-12-18T02:00:00Z"},
       "触发时间必须晚于当前时间"},
      {{.session_id = "s-1", .trigger_message = "a", .cron_expression = "0 0 9 * * 1-5"},
       "Cron 表达式无效: 需要 5 个字段（分钟 小时 日期 月份 星期），实际为 6 个"},
      {{.session_id = "s-1", .trigger_message = "a", .cron_expression = "@daily"},
       "Cron 表达式无效: 不支持 @ 开头的简写：@daily"},
      {{.session_id = "s-1", .trigger_message = "a", .cron_expression = "0 0 30 2 *"},
       "Cron 表达式无效: 所选月份中没有这些日期，表达式永远不会触发"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto created = At(kNow).Create(c.in);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message, c.error);
  }
  // No refusal may leave a row behind, whichever check it failed.
  EXPECT_EQ(Rows(), 0);
}

TEST_F(TaskServiceTest, ListPagesAndFilters) {
  const Service service = At(kNow);
  std::vector<int64_t> ids;
  // Ids grow with insertion, so ids[24] is the newest task of s-1. The paging expectations below
  // rest on that order.
  for (int i = 0; i < 25; ++i) ids.push_back(service.Create({.session_id = "s-1", .trigger_message = "t"})->id);
  ASSERT_TRUE(service.Create({.session_id = "s-2", .trigger_message = "other"}));
  SetStatus(ids[0], "executed");
  SetStatus(ids[1], "failed");
  SetStatus(ids[2], "cancelled");
  SetStatus(ids[3], "running");

  struct Case {
    bool finished;
    int64_t limit, offset;
    size_t size;
    int64_t total;
    int64_t first_id;
  };
  // Of the 25 tasks three are finished (executed, failed, cancelled), which leaves 22 when
  // finished ones are left out; the running one still counts. A limit of 0 or 101 falls back to
  // 20, while 100 is accepted, and an offset of -3 acts as 0. Newest first, skipping 20 from
  // ids[24] leads to ids[4] with 5 rows left, and the total ignores paging.
  const Case cases[] = {
      {false, 100, 0, 22, 22, ids[24]},  {true, 100, 0, 25, 25, ids[24]}, {true, 0, 0, 20, 25, ids[24]},
      {true, 101, 0, 20, 25, ids[24]},   {true, 10, 20, 5, 25, ids[4]},   {true, 5, -3, 5, 25, ids[24]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.finished << " " << c.limit << " " << c.offset);
    auto page = service.List("s-1", c.finished, c.limit, c.offset);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->tasks.size(), c.size);
    EXPECT_EQ(page->total, c.total);
    // Has to be fatal, because front() on an empty vector is undefined.
    ASSERT_FALSE(page->tasks.empty());
    EXPECT_EQ(page->tasks.front().id, c.first_id);
    for (const ScheduledTask& t : page->tasks) EXPECT_EQ(t.session_id, "s-1");
  }
}

TEST_F(TaskServiceTest, CancelOnlyWhilePending) {
  const Service service = At(kNow);
  const int64_t pending = service.Create({.session_id = "s-1", .trigger_message = "a"})->id;
  const int64_t claimed = service.Create({.session_id = "s-1", .trigger_message = "b"})->id;
  SetStatus(claimed, "running");

  auto cancelled = service.Cancel("s-1", pending);
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_FALSE(cancelled->next_run_time.has_value());

  struct Case {
    const char* session;
    int64_t id;
    const char* error;
  };
  // The third row shows the order of checks: the claimed task is running, yet another session is
  // told that it does not exist, so its state is not disclosed. The first row relies on the
  // successful cancel above.
  const Case refusals[] = {
      {"s-1", pending, "任务当前状态为 cancelled，无法取消"},
      {"s-1", claimed, "任务当前状态为 running，无法取消"},
      {"s-2", claimed, "任务不存在或不属于当前会话"},
      {"s-1", 0, "任务不存在或不属于当前会话"},
      {"s-1", 999, "任务不存在或不属于当前会话"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.error);
    auto refused = service.Cancel(c.session, c.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.error);
  }
  // The claimed task keeps its state and its next run.
  auto kept = db::FindById(*db_, model::ScheduledTaskModel(), claimed);
  EXPECT_EQ(kept->status, "running");
  EXPECT_EQ(Text(kept->next_run_time), "2026-12-18T10:01:00+08:00");
}

TEST_F(TaskServiceTest, DeleteAnythingButRunning) {
  const Service service = At(kNow);
  std::map<std::string, int64_t> ids;
  for (const char* status : {"pending", "running", "executed", "cancelled"}) {
    ids[status] = service.Create({.session_id = "s-1", .trigger_message = status})->id;
    SetStatus(ids[status], status);
  }
  // The refusal of a running task keeps its row in place for the run that will later write its
  // outcome.
  auto refused = service.Delete("s-1", ids["running"]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "任务正在执行，不能删除");
  auto foreign = service.Delete("s-2", ids["pending"]);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "任务不存在或不属于当前会话");

  for (const char* status : {"pending", "executed", "cancelled"}) EXPECT_TRUE(service.Delete("s-1", ids[status]));
  // Four rows less three deletions leaves the running one, so neither refused call removed
  // anything.
  EXPECT_EQ(Rows(), 1);
  auto again = service.Delete("s-1", ids["pending"]);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "任务不存在或不属于当前会话");
}

TEST_F(TaskServiceTest, ParseTimeForms) {
  struct Case {
    const char* text;
    const char* want;  // empty: refused
  };
  // Two forms are accepted: date and time split by a space, read in the process zone, and RFC 3339
  // with a T and an offset, which is kept. Mixtures are refused: a T without an offset, or a space
  // with one. Fields are checked against the calendar, so 30 February and hour 24 are errors
  // instead of rolling over to the next day.
  const Case cases[] = {
      {"2030-01-01 08:00:00", "2030-01-01T08:00:00+08:00"},
      {"  2030-01-01 08:00:00\t", "2030-01-01T08:00:00+08:00"},
      {"2030-01-01T08:00:00Z", "2030-01-01T08:00:00Z"},
      {"2030-01-01T08:00:00.25-05:00", "2030-01-01T08:00:00.25-05:00"},
      {"2030-01-01 08:00", ""},
      {"2030-01-01", ""},
      {"2030-01-01T08:00:00", ""},
      {"2030-01-01 08:00:00Z", ""},
      {"2030-02-30 08:00:00", ""},
      {"2030-01-01 24:00:00", ""},
      {"tomorrow", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTime(c.text);
    if (std::string_view(c.want).empty()) {
      // The streamed part is evaluated only when the expectation fails, which is when t holds a
      // value, so the dereference does not touch an error result.
      EXPECT_FALSE(t) << t->RFC3339Nano();
      continue;
    }
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->RFC3339Nano(), c.want);
  }
}


// ---- The dispatcher's steps ----

class DueTasksTest : public TaskServiceTest {
 protected:
  // Inserts by SQL so the next run keeps the exact text and offset given. It uses EXPECT because
  // ASSERT cannot be used in a function that returns a value; on failure the id is 0.
  int64_t AddDue(const std::string& next_run_time, const std::string& status = "pending") {
    auto id = db_->Insert(
        "INSERT INTO agent_scheduled_tasks (created_at, updated_at, session_id, trigger_message, trigger_type, "
        "next_run_time, status, run_count) VALUES (?, ?, 's-1', 'a', 'date', ?, ?, 0)",
        {db::V(kNow), db::V(kNow), db::V(next_run_time), db::V(status)});
    EXPECT_TRUE(id) << next_run_time;
    return id.value_or(0);
  }
  // Keeps the order Due returned, since callers compare whole vectors. A failed query is recorded
  // and then reads as an empty list.
  std::vector<int64_t> DueIds(const Service& tasks, const Time& at, int64_t limit = 20) {
    auto due = tasks.Due(at, limit);
    EXPECT_TRUE(due);
    std::vector<int64_t> ids;
    for (const auto& t : due.value_or(std::vector<ScheduledTask>{})) ids.push_back(t.id);
    return ids;
  }
};

// Stored times carry the offset they were written in; across the autumn clock change the texts
// sort otherwise than the instants they name. Due is by instant, to the millisecond.
TEST_F(DueTasksTest, DueAndClaimCompareInstantsAcrossOffsets) {
  // The old scope ends before the new one begins. A plain assignment would build the Berlin scope
  // first and destroy the Shanghai one after it, so anything the older scope undoes at its end
  // would land on top of the new TZ.
  zone_.reset();
  zone_ = std::make_unique<test::ScopedEnv>("TZ", "Europe/Berlin");
  tzset();
  // The second 02:10 of the night, after the clock went back: 01:10:00.5Z.
  const Time at_half = *Time::Parse("2026-10-25T02:10:00.5+01:00");
  // 02:10 occurs twice this night, so this makes sure the later one, at +01:00, is meant; at
  // +02:00 the instant would be an hour earlier and the table below would be wrong.
  ASSERT_EQ(at_half.offset_seconds, 3600);

  struct Case {
    const char* stored;
    bool due;
  } cases[] = {
      {"2026-10-25 02:40:00+02:00", true},       // written before the change, 00:40Z
      {"2026-10-25 02:05:00+01:00", true},       // 01:05Z
      {"2026-10-25 02:20:00+01:00", false},      // 01:20Z
      {"2026-10-25 04:10:00.2+03:00", true},     // 01:10:00.2Z, the same second, earlier
      {"2026-10-25 00:10:00.8-01:00", false},    // 01:10:00.8Z, the same second, later
      {"2026-10-25 01:00:00-01:00", false},      // 02:00Z
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) ids.push_back(AddDue(c.stored));
  // Its instant, 22:00Z the evening before, is long past, so only its status can keep it out of
  // the results.
  AddDue("2026-10-25 00:00:00+02:00", "cancelled");

  const Service tasks = At(kNow);
  // By instant the order is 00:40Z, 01:05Z, 01:10:00.2Z. As text, "02:05:00+01:00" would come
  // before "02:40:00+02:00" and swap the first two.
  EXPECT_EQ(DueIds(tasks, at_half), (std::vector<int64_t>{ids[0], ids[1], ids[3]})) << "soonest instant first";
  EXPECT_EQ(DueIds(tasks, at_half, 2), (std::vector<int64_t>{ids[0], ids[1]}));
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].stored);
    // Claim tests status and time again by itself, so an id whose time has not come returns false
    // and stays pending even when it is passed in directly.
    EXPECT_EQ(*tasks.Claim(ids[i], at_half), cases[i].due);
    EXPECT_EQ(db::FindById(*db_, model::ScheduledTaskModel(), ids[i])->status, cases[i].due ? "running" : "pending");
  }
  EXPECT_FALSE(*tasks.Claim(ids[0], at_half)) << "claimed once";
  EXPECT_TRUE(DueIds(tasks, at_half).empty());
}

// Cancelled after the tick read it and before its claim: the claim moves nothing.
TEST_F(DueTasksTest, ACancelBetweenSelectionAndClaimWins) {
  const Service tasks = At(kNow);
  auto created = tasks.Create({.session_id = "s-1", .trigger_message = "a", .delay_minutes = 1});
  ASSERT_TRUE(created);
  const Time later = *Time::Parse("2026-12-18T10:05:00+08:00");
  ASSERT_EQ(DueIds(tasks, later), std::vector<int64_t>{created->id});
  ASSERT_TRUE(tasks.Cancel("s-1", created->id));
  EXPECT_FALSE(*tasks.Claim(created->id, later));
  EXPECT_EQ(db::FindById(*db_, model::ScheduledTaskModel(), created->id)->status, "cancelled");
}

TEST_F(DueTasksTest, HandBackAndFinishMoveOnlyRunningTasks) {
  const Service tasks = At(kNow);
  const int64_t id = AddDue("2026-12-18 09:00:00+08:00");
  const Time at = *Time::Parse(kNow);
  const Time next = *Time::Parse("2026-12-18T10:00:01+08:00");
  // False without an error: the call succeeded but matched no row, as the task is still pending.
  EXPECT_FALSE(*tasks.HandBack(id, next)) << "not running";
  ASSERT_TRUE(*tasks.Claim(id, at));
  EXPECT_TRUE(*tasks.HandBack(id, next));
  auto back = *db::FindById(*db_, model::ScheduledTaskModel(), id);
  EXPECT_EQ(back.status, "pending");
  EXPECT_EQ(back.next_run_time, next);

  // Claimed at exactly its next run time, so the bound is inclusive.
  ASSERT_TRUE(*tasks.Claim(id, next));
  // The count changes behind the caller's back after the claim. Finish must add to what is stored,
  // 41 to 42, since writing a count remembered from the claim would lose this update.
  ASSERT_TRUE(db_->Exec("UPDATE agent_scheduled_tasks SET run_count = 41 WHERE id = ?", {db::V(id)}));
  const RunOutcome done{.status = "executed", .next_run_time = std::nullopt, .last_error = "", .finished_at = next};
  EXPECT_TRUE(*tasks.Finish(id, done));
  EXPECT_FALSE(*tasks.Finish(id, done)) << "finished once";
  auto finished = *db::FindById(*db_, model::ScheduledTaskModel(), id);
  EXPECT_EQ(finished.status, "executed");
  EXPECT_EQ(finished.run_count, 42) << "raised from the stored count";
  EXPECT_EQ(finished.next_run_time, std::nullopt);
  EXPECT_EQ(finished.last_triggered_at, next);
}

// The tick reads only the due rows: the index gives both the bound and the order.
TEST_F(DueTasksTest, TheDueQueryRunsOnItsIndex) {
  // Builds the query from kDueBy and db::ByInstant instead of spelling them out, because SQLite
  // uses an index on an expression only where the query has the same expression. Changing either
  // one without the index makes this test fail.
  auto plan = db_->Query("EXPLAIN QUERY PLAN SELECT id FROM agent_scheduled_tasks WHERE status = ? AND " +
                             std::string(kDueBy) + " ORDER BY " + db::ByInstant("next_run_time", "ASC") +
                             ", id ASC LIMIT 20",
                         {db::V("pending"), db::V(int64_t{1}), db::V(int64_t{1}), db::V("x")});
  ASSERT_TRUE(plan) << plan.error().message;
  std::string details;
  for (const auto& row : *plan) details += row.Text("detail") + "\n";
  // The plan must show equality on status and a range on the indexed expression in one search.
  // SQLite reports a temporary B-tree when it has to sort, so its absence below means the rows
  // leave the index already in order.
  EXPECT_NE(details.find("INDEX idx_agent_scheduled_tasks_due (status=? AND <expr><?)"), std::string::npos)
      << details;
  EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
}

}  // namespace
}  // namespace orv::agent::task
