// The scheduled-task dispatcher of a real server, its runs on scripted runtimes: the test ticks
// it by hand (its own tick is an hour) or with a short tick, and reads the task rows.
#include "modules/agent/task/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/secret/secret.h"
#include "fakes/reply_runtime.h"
#include "fakes/scripted_runtime.h"
#include "modules/agent/kit/feishu_reply.h"
#include "modules/agent/kit/registry.h"
#include "modules/agent/kit/run_slots.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/scheduled_task.h"
#include "modules/agent/model/session.h"
#include "platform/db/mapper.h"
#include "support/backoffice_fixture.h"

namespace orv::agent::task {
namespace {

using namespace std::chrono_literals;
using model::ScheduledTask;
using Reply = test::ReplyRuntime::Reply;

// Moves the instant only; the offset stays, so the result prints in the same zone as the time it
// came from.
Time Plus(Time t, std::chrono::milliseconds d) {
  t.instant += d;
  return t;
}

// Each test works on the dispatcher inside the running server, replaces the runtime it would
// start, and watches the task rows from outside. Runs end on other threads, so a row may be read
// only after waiting for a state that shows the step is over.
class DispatcherTest : public test::BackofficeTest {
 protected:
  void SetUp() override {
    BackofficeTest::SetUp();
    UseRuntime(runtime_);
    Restart({.tick = 1h});
  }

  const ::orv::contract::ModuleContext& Ctx() { return server_.server().Context(); }
  Dispatcher& dispatcher() { return Ctx().Service<Dispatcher>(); }
  // Start is called only after Stop has returned. Besides changing the tick, this goes through the
  // restoring of tasks that Start performs, so rows left running or without a next time can change
  // here.
  void Restart(DispatcherOptions options) {
    dispatcher().Stop();
    ASSERT_TRUE(dispatcher().Start(Ctx(), options));
  }
  // The factory hands out the same object at each call, so the script a test sets and the calls it
  // counts belong to the instance the dispatcher uses.
  void UseRuntime(std::shared_ptr<contract::Runtime> runtime) {
    Ctx().Service<kit::RuntimeRegistry>().SetBuiltinFactory([runtime] { return runtime; });
  }

  // An owner of 0 stands for the fixture's own user.
  std::string AddSession(const std::string& id, const Json& config = Json::object(), const std::string& runtime = "",
                         int64_t owner = 0) {
    model::Session s;
    s.session_id = id;
    s.user_id = owner ? owner : user_id_;
    s.name = "会话";
    s.runtime = runtime;
    s.config_json = json::Dump(config);
    s.runtime_state = "{}";
    EXPECT_TRUE(db::Insert(DB(), model::SessionModel(), s));
    // Puts an empty runtime in the row whatever the insert stored, so these sessions name no
    // runtime of their own.
    if (runtime.empty()) {
      EXPECT_TRUE(DB().Exec("UPDATE agent_sessions SET runtime = '' WHERE session_id = ?", {db::V(id)}));
    }
    return id;
  }

  // Writes the row directly, past the checks of Create. Tests need this for rows Create would
  // refuse: a session that does not exist, an expression that never fires, a time in the past, or
  // a task already running. For a date task the scheduled time equals the next run, so passing
  // nullopt leaves both empty.
  int64_t AddTask(const std::string& session_id, const std::string& trigger, std::optional<Time> next,
                  const std::string& type = "date", const std::string& cron = "", const std::string& status = "pending") {
    ScheduledTask t;
    t.session_id = session_id;
    t.trigger_message = trigger;
    t.trigger_type = type;
    t.cron_expression = cron;
    t.next_run_time = next;
    if (type == "date") t.scheduled_time = next;
    t.status = status;
    EXPECT_TRUE(db::Insert(DB(), model::ScheduledTaskModel(), t));
    return t.id;
  }

  // Dereferences the lookup, so the task must exist; where a row may be gone, the tests call
  // FindById themselves.
  ScheduledTask Stored(int64_t id) { return *db::FindById(DB(), model::ScheduledTaskModel(), id); }

  // Waits until the task leaves "running" (or meets the condition).
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    // The limit is measured on the steady clock, so a change of the wall clock can neither cut the
    // wait short nor stretch it. The condition is checked before the limit, so one that already
    // holds succeeds without sleeping.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Returns at once for a task that is still pending, so it tells something only after the tick
  // has claimed the task. Where a hand-back is expected, the tests wait on the next run time
  // instead.
  ScheduledTask Settled(int64_t id) {
    EXPECT_TRUE(WaitFor([&] { return Stored(id).status != "running"; })) << "task " << id << " still running";
    return Stored(id);
  }
  // One tick now, then the task's state once its run has ended.
  ScheduledTask TickAndSettle(int64_t id) {
    dispatcher().DispatchDue(Time::Now());
    return Settled(id);
  }

  // Makes every run of the fake runtime wait until Open.
  void Gate() {
    std::lock_guard lock(gate_mu_);
    gate_closed_ = true;
  }
  // Wakes all waiters, because several runs can be held at the gate at once.
  void Open() {
    std::lock_guard lock(gate_mu_);
    gate_closed_ = false;
    gate_cv_.notify_all();
  }
  // The predicate lets a run through at once when the gate is already open and ignores spurious
  // wake-ups. The 10 s limit keeps a failed test from holding the workers, and with them the
  // server's shutdown, for ever.
  void PassGate() {
    std::unique_lock lock(gate_mu_);
    gate_cv_.wait_for(lock, 10s, [this] { return !gate_closed_; });
  }

  std::shared_ptr<test::ReplyRuntime> runtime_ = std::make_shared<test::ReplyRuntime>("zede");
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  // Read and written under gate_mu_ only, since runs look at it from worker threads.
  bool gate_closed_ = false;
};

// 25 due at once: a tick takes 20 by time and id, 4 run and 16 wait a second; the other 5 and
// those 16 fire at later ticks.
TEST_F(DispatcherTest, TwentyFiveDueTasksRunFourAtATime) {
  Gate();
  runtime_->SetScript([this](const std::string&, const Json&) {
    PassGate();
    return test::ReplyRuntime::Text("好");
  });
  // One due time for all, so the id alone decides which tasks come first. Each task also has its
  // own session, so no run is put off because its session is busy.
  const Time due = Plus(Time::Now(), -1min);
  std::vector<int64_t> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(AddTask(AddSession("s" + std::to_string(i)), "t" + std::to_string(i), due));

  // Kept in a variable because the tasks put back are expected at exactly this time plus one
  // second, not at a time read later from the clock.
  const Time tick = Time::Now();
  dispatcher().DispatchDue(tick);
  ASSERT_TRUE(WaitFor([&] { return runtime_->Calls().size() == 4; }));
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    const ScheduledTask t = Stored(ids[i]);
    // Tasks 0 to 3 hold the four places. Tasks 4 to 19 were selected but found no place, so they
    // moved to tick + 1 s. Tasks 20 to 24 lay beyond the 20 of one tick and keep their original
    // time.
    if (i < 4) {
      EXPECT_EQ(t.status, "running");
    } else {
      EXPECT_EQ(t.status, "pending");
      EXPECT_EQ(t.next_run_time, i < 20 ? Plus(tick, 1s) : due);
    }
  }
  // The four run on four workers at once, so their calls reach the runtime in any order.
  std::map<std::string, Json> started;
  // Keyed by message, so a task started twice would leave fewer than four entries.
  for (const auto& call : runtime_->Calls()) started[json::GetString(call.payload, "message")] = call.payload;
  ASSERT_EQ(started.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const std::string message = "[定时任务触发] t" + std::to_string(i);
    ASSERT_TRUE(started.contains(message)) << message;
    EXPECT_EQ(started[message], (Json{{"message", message}, {"scheduled_task_id", static_cast<uint64_t>(ids[i])}}));
  }

  // The gate opens before the restart, so that the Stop inside it does not meet runs still held at
  // the gate. The short tick then works off the rest without further calls from the test.
  Open();
  Restart({.tick = 20ms});
  for (int64_t id : ids) {
    ASSERT_TRUE(WaitFor([&] { return Stored(id).status == "executed"; })) << id << ": " << Stored(id).status;
    EXPECT_EQ(Stored(id).run_count, 1);
  }
  // Together with a count of 1 on each task, this shows that waiting and being put back started no
  // run twice.
  EXPECT_EQ(runtime_->Calls().size(), 25u);
}

// A session still answering takes the task 5 s later, the count and the last error untouched.
TEST_F(DispatcherTest, ABusySessionTakesTheTaskFiveSecondsLater) {
  auto scripted = std::make_shared<test::ScriptedRuntime>("zede");
  UseRuntime(scripted);
  AddSession("s");
  scripted->Hold();
  // Occupies the session from outside the dispatcher, as a user's own chat would. The thread stays
  // in Run until Release and has to be joined before the test ends.
  std::thread answering([&] {
    (void)scripted->Run(Context::Background(), contract::RunInput("s", Json{{"message", "hi"}}), [](const Json&) {});
  });
  // Without this wait the tick could come before the other turn has begun, find the session idle
  // and run the task.
  ASSERT_TRUE(WaitFor([&] { return scripted->GenerationStatus("s")["generating"] == true; }));
  const int64_t id = AddTask("s", "提醒", Plus(Time::Now(), -1s));
  // Values that an ordinary run would change, so that a hand-back can be told from a run that
  // finished.
  ASSERT_TRUE(DB().Exec("UPDATE agent_scheduled_tasks SET run_count = 3, last_error = 'old' WHERE id = ?", {db::V(id)}));

  const Time before = Time::Now();
  dispatcher().DispatchDue(before);
  // The status alone would not do: the task was pending before the tick as well. Only a next run
  // later than the tick shows that it was taken and handed back.
  ASSERT_TRUE(WaitFor([&] { return Stored(id).status == "pending" && Stored(id).next_run_time > before; }));
  const Time after = Time::Now();
  ScheduledTask t = Stored(id);
  // The 5 s count from some moment between the two clock readings, so the result must lie between
  // before + 5 s and after + 5 s.
  EXPECT_GE(*t.next_run_time, Plus(before, 5s));
  EXPECT_LE(*t.next_run_time, Plus(after, 5s));
  EXPECT_EQ(t.run_count, 3);
  EXPECT_EQ(t.last_error, "old");

  // Held by a clear of the session's messages: the same.
  scripted->Release();
  answering.join();
  {
    // The exclusive hold lasts as long as this variable, so the block's end is what frees the
    // session for the last tick.
    auto clearing = Ctx().Service<kit::SessionRunSlots>().TryExclusive("s");
    ASSERT_TRUE(clearing);
    // The stored next run is at most after + 5 s, so a tick at after + 6 s is sure to find it due
    // without a real wait. Any later value than after + 5 s then proves a second hand-back.
    dispatcher().DispatchDue(Plus(after, 6s));
    ASSERT_TRUE(WaitFor([&] { return Stored(id).next_run_time > Plus(after, 5s); }));
    EXPECT_EQ(Stored(id).status, "pending");
  }
  // Now the run goes through: the count rises from 3 to 4 and the old error is cleared.
  dispatcher().DispatchDue(Plus(Time::Now(), 6s));
  t = Settled(id);
  EXPECT_EQ(t.status, "executed");
  EXPECT_EQ(t.run_count, 4);
  EXPECT_EQ(t.last_error, "");
  EXPECT_EQ(scripted->LastPayload()["message"], "[定时任务触发] 提醒");
}

// What a run tells decides the outcome: the error Run returns, else the last error event's
// message; a date task then fails, a cron task records it and goes on at its next time.
TEST_F(DispatcherTest, OutcomesOfRuns) {
  AddSession("s");
  AddSession("elsewhere", Json::object(), "nope");
  const Json text = Json::array({{{"type", "text"}, {"text", "答"}}});
  struct Case {
    const char* what;
    std::string session;
    std::string type;
    Reply reply;
    std::string status;
    std::string last_error;
  };
  // An error event counts even when an answer follows, and its message is trimmed. The last such
  // event decides: in the third row the message 5 is not a string, which wipes the earlier "x" and
  // leaves the run a success. The session "gone" is never inserted, so its tasks refer to a
  // missing one; the date task fails for good, the cron task notes the error and stays pending.
  const Case cases[] = {
      {"a clean run", "s", "date", test::ReplyRuntime::Text("答"), "executed", ""},
      {"an error event, then the answer", "s", "date",
       Reply{{Json{{"type", "error"}, {"message", " 模型超时 "}}, Json{{"type", "message_completed"}, {"content", text}}},
             std::nullopt},
       "failed", "模型超时"},
      {"a later error event without a text message clears it", "s", "date",
       Reply{{Json{{"type", "error"}, {"message", "x"}}, Json{{"type", "error"}, {"message", 5}},
              Json{{"type", " message_completed "}, {"content", text}}},
             std::nullopt},
       "executed", ""},
      {"the run refused", "s", "date", Reply{{}, Error{0, "拒绝"}}, "failed", "拒绝"},
      {"a cron task's failed run", "s", "cron", test::ReplyRuntime::ErrorEvent("模型超时"), "pending", "模型超时"},
      {"an unknown runtime", "elsewhere", "date", {}, "failed", "Agent Runtime \"nope\" 不存在或当前模式不可用"},
      {"a deleted session", "gone", "date", {}, "failed", "关联会话不存在"},
      {"a deleted session, cron", "gone", "cron", {}, "pending", "关联会话不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Capturing the row by reference is enough, because the run has ended before the loop goes on
    // to the next one.
    runtime_->SetScript([&c](const std::string&, const Json&) { return c.reply; });
    const int64_t id = AddTask(c.session, "go", Plus(Time::Now(), -1s), c.type, c.type == "cron" ? "*/5 * * * *" : "");
    const Time before = Time::Now();
    const ScheduledTask t = TickAndSettle(id);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.last_error, c.last_error);
    // A failed start counts as well: an unknown runtime or a missing session still raises the
    // count to 1.
    EXPECT_EQ(t.run_count, 1);
    ASSERT_TRUE(t.last_triggered_at);
    EXPECT_GE(*t.last_triggered_at, before);
    if (c.type == "cron") {
      ASSERT_TRUE(t.next_run_time);
      EXPECT_GT(*t.next_run_time, *t.last_triggered_at);
    } else {
      EXPECT_EQ(t.next_run_time, std::nullopt);
    }
  }
}

// A cron task that fires again and again is read once; a changed expression is read afresh,
// and one that no longer reads fails the task.
TEST_F(DispatcherTest, ACronTaskIsReadOnceForAllItsFirings) {
  AddSession("s");
  const int64_t id = AddTask("s", "go", Plus(Time::Now(), -1s), "cron", "* * * * *");
  // A baseline, so the test depends on the growth of the counter and not on its value so far.
  const size_t reads = dispatcher().CronReads();
  for (int firing = 1; firing <= 3; ++firing) {
    // Moves the next run into the past each time; the expression itself would put it up to a
    // minute ahead.
    ASSERT_TRUE(DB().Exec("UPDATE agent_scheduled_tasks SET next_run_time = ? WHERE id = ?",
                          {db::V(Plus(Time::Now(), -1s).DBText()), db::V(id)}));
    const ScheduledTask t = TickAndSettle(id);
    ASSERT_EQ(t.status, "pending") << t.last_error;
    EXPECT_EQ(t.run_count, firing);
  }
  EXPECT_EQ(dispatcher().CronReads(), reads + 1);

  // Replaces the expression in the row only, with no word to the dispatcher. It must notice by
  // comparing at the next firing, or it would go on computing times from the old one.
  ASSERT_TRUE(DB().Exec("UPDATE agent_scheduled_tasks SET cron_expression = '30 2 * * *', next_run_time = ? WHERE id = ?",
                        {db::V(Plus(Time::Now(), -1s).DBText()), db::V(id)}));
  EXPECT_EQ(TickAndSettle(id).status, "pending");
  EXPECT_EQ(dispatcher().CronReads(), reads + 2);
  // Create would refuse this expression, so it can only be reached by writing the row. With no
  // next time to compute, the task cannot stay pending and fails with the reason.
  ASSERT_TRUE(DB().Exec("UPDATE agent_scheduled_tasks SET cron_expression = '0 0 30 2 *', next_run_time = ? WHERE id = ?",
                        {db::V(Plus(Time::Now(), -1s).DBText()), db::V(id)}));
  const ScheduledTask failed = TickAndSettle(id);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.last_error, "Cron 表达式无效: 所选月份中没有这些日期，表达式永远不会触发");
}

// The wall clock went back an hour while a daily task's slot ran (its slot now lies an hour
// ahead): the next time follows the slot, not the corrected now, so the slot does not run twice.
TEST_F(DispatcherTest, ASlotRunsOnceWhenTheClockStepsBackDuringItsRun) {
  AddSession("s");
  const Time now = Time::Now();
  // The tick gets the slot as its time while the real clock still shows now, which looks to the
  // dispatcher like a step back during the run. Example: at 10:20 the slot is 12:00. Following the
  // clock would give 11:00 and then 12:00 a second time; following the slot gives 13:00.
  const Time slot = *cron::NextTime("0 * * * *", Plus(now, 1h));
  const int64_t id = AddTask("s", "go", slot, "cron", "0 * * * *");
  dispatcher().DispatchDue(slot);
  const ScheduledTask t = Settled(id);
  ASSERT_EQ(t.status, "pending") << t.last_error;
  EXPECT_EQ(t.run_count, 1);
  EXPECT_EQ(t.next_run_time, Plus(slot, 1h));
}

// The wall clock was a year ahead when the slot was taken and came back while it ran (a laptop
// that woke with a wrong clock): the slot lies further ahead than the schedule allows from now,
// so the next time follows now, not a year of silence.
TEST_F(DispatcherTest, ASlotFarAheadOfTheCorrectedClockIsNotFollowed) {
  AddSession("s");
  const Time now = Time::Now();
  // Same setup, but the slot lies a year ahead, and the expected answer is the opposite: at 10:20
  // the next run must be 11:00 of today, within the hour allowed below.
  const Time slot = *cron::NextTime("0 * * * *", Plus(now, 24h * 365));
  const int64_t id = AddTask("s", "go", slot, "cron", "0 * * * *");
  dispatcher().DispatchDue(slot);
  const ScheduledTask t = Settled(id);
  ASSERT_EQ(t.status, "pending") << t.last_error;
  ASSERT_TRUE(t.next_run_time);
  EXPECT_LE(t.next_run_time->Unix(), Plus(Time::Now(), 1h).Unix()) << t.next_run_time->RFC3339();
}

// A step back is wall time advancing less than elapsed time, past a second; a suspend (the
// monotonic clock stopped, the wall clock went on) and the usual drift are none.
TEST(WallStepWatchTest, TellsAStepBackFromTimePassing) {
  using std::chrono::system_clock;
  struct Case {
    const char* what;
    // How far each clock moves between the first and the second look. The watch is given both
    // readings, so no case has to wait or change a real clock.
    std::chrono::milliseconds wall, elapsed;
    bool back;
  } cases[] = {
      {"a plain tick", 1000ms, 1000ms, false},
      {"a slow tick", 1000ms, 1900ms, false},
      {"3 s back", -2000ms, 1000ms, true},
      {"an hour back", -1h + 1s, 1000ms, true},
      {"a day ahead", 24h, 1000ms, false},
      {"a suspend of an hour", 1h, 1000ms, false},
      {"slewed by a few milliseconds", 995ms, 1000ms, false},
  };
  for (const auto& c : cases) {
    WallStepWatch watch;
    const auto wall = system_clock::now();
    const auto elapsed = SinceBoot::now();
    // The first look has nothing to compare with, so it may not report a step. It only sets the
    // starting point for the next one.
    EXPECT_FALSE(watch.SteppedBack(wall, elapsed)) << c.what << ": the first look";
    // The shortfall decides: -2000 ms of wall time against 1000 ms elapsed is 3 s, a step back.
    // The slow tick lacks 900 ms, which stays under a second, and the slewed one 5 ms. Wall time
    // running ahead is not a shortfall at all.
    EXPECT_EQ(watch.SteppedBack(wall + c.wall, elapsed + c.elapsed), c.back) << c.what;
    // Both clocks move on by the same second. The watch must have taken over the stepped readings,
    // otherwise one correction would be reported at each later tick.
    EXPECT_FALSE(watch.SteppedBack(wall + c.wall + 1s, elapsed + c.elapsed + 1s)) << c.what << ": once";
  }
}

TEST(FinalTextTest, TheLastTextAfterTheLastToolBlock) {
  // The blocks are read in order: a non-blank text replaces the one before, and a tool block drops
  // it. In "text after the tool", "a" is dropped by tool_use, the thinking block is passed over
  // although it carries a text, and "c" remains. Where a tool result comes last, nothing follows
  // it and the result is empty.
  struct Case {
    const char* what;
    Json content;
    std::string text;
  } cases[] = {
      {"not a list", Json{{"type", "text"}, {"text", "a"}}, ""},
      {"none", nullptr, ""},
      {"one block, trimmed", Json::array({{{"type", " text "}, {"text", " 好 "}}}), "好"},
      {"the last text wins", Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}), "b"},
      {"a blank text keeps the one before",
       Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "  "}}}), "a"},
      {"a tool result last", Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "tool_result"}}}), ""},
      {"text after the tool",
       Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "tool_use"}}, {{"type", "thinking"}, {"text", "t"}},
                    {{"type", "text"}, {"text", "c"}}}),
       "c"},
      {"elements that are not maps", Json::array({"x", 3, {{"type", "text"}, {"text", "d"}}, nullptr}), "d"},
      {"a text that is not a string", Json::array({{{"type", "text"}, {"text", "e"}}, {{"type", "text"}, {"text", 7}}}),
       "e"},
  };
  for (const auto& c : cases) EXPECT_EQ(FinalText(c.content), c.text) << c.what;
}

// A task left "running" by a stopped server runs again right after the next start; pending
// tasks without a next time get one from their schedule, or fail.
TEST_F(DispatcherTest, RestartRestoresWhatAStopLeft) {
  AddSession("s");
  // The rows are written while the dispatcher is stopped, so it first sees them when it starts.
  // Restart below stops it once more, which means that stopping twice has to work.
  dispatcher().Stop();
  // Its next run lies an hour ahead, so restoring cannot simply keep it: the task must become due
  // at the moment of the start.
  const int64_t cut_off = AddTask("s", "a", Plus(Time::Now(), 1h), "date", "", "running");
  const int64_t cron = AddTask("s", "b", std::nullopt, "cron", "0 9 * * *");
  const int64_t bad_cron = AddTask("s", "c", std::nullopt, "cron", "0 0 30 2 *");
  const int64_t at = AddTask("s", "d", std::nullopt);
  const Time scheduled = Plus(Time::Now(), 2h);
  // AddTask left the scheduled time empty together with the next run. Setting it here makes this
  // the date task that can be repaired, while the one after it has no time to fall back on and
  // fails.
  ASSERT_TRUE(DB().Exec("UPDATE agent_scheduled_tasks SET scheduled_time = ? WHERE id = ?",
                        {db::V(scheduled.DBText()), db::V(at)}));
  const int64_t no_time = AddTask("s", "e", std::nullopt);

  const Time before = Time::Now();
  Restart({.tick = 1h});
  const Time after = Time::Now();
  ScheduledTask t = Stored(cut_off);
  EXPECT_EQ(t.status, "pending");
  EXPECT_EQ(t.last_error, "服务重启，恢复上次未完成的任务");
  // The new time is read from the clock during the start, hence the two bounds. It is no later
  // than after, so the tick at the end finds the task due.
  EXPECT_GE(*t.next_run_time, before);
  EXPECT_LE(*t.next_run_time, after);
  EXPECT_EQ(Stored(cron).status, "pending");
  EXPECT_GT(Stored(cron).next_run_time, after);
  EXPECT_EQ(Stored(bad_cron).status, "failed");
  EXPECT_EQ(Stored(bad_cron).last_error, "Cron 表达式无效: 所选月份中没有这些日期，表达式永远不会触发");
  EXPECT_EQ(Stored(at).status, "pending");
  EXPECT_EQ(Stored(at).next_run_time, scheduled);
  EXPECT_EQ(Stored(no_time).status, "failed");
  EXPECT_EQ(Stored(no_time).last_error, "任务缺少下次执行时间");

  // A full run replaces the note about the restart: the error is cleared and the count is 1, so
  // the interrupted run was not counted.
  t = TickAndSettle(cut_off);
  EXPECT_EQ(t.status, "executed");
  EXPECT_EQ(t.last_error, "");
  EXPECT_EQ(t.run_count, 1);
}

// A runtime whose turn lasts until its context ends, as a long turn does when the server stops.
class UntilStoppedRuntime : public test::ReplyRuntime {
 public:
  UntilStoppedRuntime() : ReplyRuntime("zede") {}
  // Sets the flag before it blocks, so that a test can tell the turn has begun. After the context
  // ends it returns Ok, with no error event, so the result alone looks like a finished run; only
  // the ended context shows that it was cut off.
  Result<> Run(const ContextPtr& ctx, const contract::RunInput&, const contract::EmitFunc& emit) override {
    started_ = true;
    ctx->Wait();
    emit(Json{{"type", "interrupted"}});
    emit(Json{{"type", "done"}});
    return Ok();
  }
  // Atomic because the worker thread sets it while the test thread polls it.
  std::atomic<bool> started_ = false;
};

// A stop cuts the run off: the task stays "running" for the next start, nothing is finished.
TEST_F(DispatcherTest, AStopLeavesACutOffRunRunning) {
  auto long_turn = std::make_shared<UntilStoppedRuntime>();
  UseRuntime(long_turn);
  AddSession("s");
  const int64_t id = AddTask("s", "long", Plus(Time::Now(), -1s));
  dispatcher().DispatchDue(Time::Now());
  // The stop has to hit a turn that is under way; before this point it could end the task without
  // Run having been entered.
  ASSERT_TRUE(WaitFor([&] { return long_turn->started_.load(); }));
  dispatcher().Stop();
  // Read directly after Stop, without waiting. Still running with a count of 0 is exactly the
  // state the next start looks for.
  EXPECT_EQ(Stored(id).status, "running");
  EXPECT_EQ(Stored(id).run_count, 0);
}

// A disabled owner's tasks wait, the one whose run the disable cut off included, and run once
// the account is enabled again; a deleted owner's are gone. Another user's run meanwhile.
TEST_F(DispatcherTest, AnOwnersTasksWaitWhileDisabledAndGoWithTheDeletedOwner) {
  const int64_t owner = InsertUser("task-owner", "secret123");
  AddSession("mine", Json::object(), "", owner);
  AddSession("theirs");
  // Goes through the HTTP route as the administrator, so that whatever the server does to a user's
  // runs on a disable takes place as well. A direct update of the row would skip it.
  const auto set_active = [&](bool active) {
    return Call("PUT", "/api/users/" + std::to_string(owner), admin_, Json{{"is_active", active}}).status;
  };
  Gate();
  // Only the session "mine" is held at the gate, so the other user's task can finish while that
  // one waits.
  runtime_->SetScript([this](const std::string& session, const Json&) {
    if (session == "mine") PassGate();
    return test::ReplyRuntime::Text("好");
  });
  const int64_t cut_off = AddTask("mine", "first", Plus(Time::Now(), -2s));
  dispatcher().DispatchDue(Time::Now());
  ASSERT_TRUE(WaitFor([&] { return runtime_->Calls().size() == 1; }));
  ASSERT_EQ(set_active(false), 200);
  // The gate opens only after the disable has been answered. The run then returns a normal text,
  // which must not be taken as the outcome: the task goes back to pending with a count of 0.
  Open();
  ASSERT_TRUE(WaitFor([&] { return Stored(cut_off).status != "running"; }));
  EXPECT_EQ(Stored(cut_off).status, "pending") << "the run the disable ended is not its outcome";
  EXPECT_EQ(Stored(cut_off).run_count, 0);

  const int64_t waiting = AddTask("mine", "second", Plus(Time::Now(), -1s), "cron", "* * * * *");
  const int64_t other = AddTask("theirs", "other", Plus(Time::Now(), -1s));
  // The tick looks at all due rows, so both tasks of the disabled owner had their chance here too.
  // Their counts below show that they were passed over.
  EXPECT_EQ(TickAndSettle(other).status, "executed");
  for (int64_t id : {cut_off, waiting}) {
    EXPECT_EQ(Stored(id).status, "pending") << id;
    EXPECT_EQ(Stored(id).run_count, 0) << id;
  }
  EXPECT_EQ(runtime_->Calls().size(), 2u) << "only the other user's task ran meanwhile";

  ASSERT_EQ(set_active(true), 200);
  dispatcher().DispatchDue(Time::Now());
  EXPECT_EQ(Settled(cut_off).status, "executed");
  // A cron task returns to pending after its run, so the count shows the run and the status would
  // not.
  EXPECT_EQ(Settled(waiting).run_count, 1);

  const int64_t later = AddTask("mine", "third", Plus(Time::Now(), -1s));
  ASSERT_EQ(Call("DELETE", "/api/users/" + std::to_string(owner), admin_).status, 200);
  const size_t calls = runtime_->Calls().size();
  // Two minutes ahead, so that the every-minute task would be due along with the others if its row
  // still existed.
  dispatcher().DispatchDue(Plus(Time::Now(), 2min));
  for (int64_t id : {cut_off, waiting, later}) EXPECT_FALSE(db::FindById(DB(), model::ScheduledTaskModel(), id)) << id;
  EXPECT_EQ(runtime_->Calls().size(), calls) << "nothing of the deleted user's ran";
}

class FeishuDeliveryTest : public DispatcherTest {
 protected:
  int64_t AddChannel(const Json& config) {
    model::Channel c;
    c.user_id = user_id_;
    c.name = "飞书";
    c.channel_type = "feishu";
    c.config_json = json::Dump(config);
    EXPECT_TRUE(db::Insert(DB(), model::ChannelModel(), c));
    return c.id;
  }
  void Record(std::optional<Error> failure = std::nullopt) {
    // The sender notes the reply before it fails, so a failed delivery can still be seen as
    // attempted. It is called from a run's thread, hence the lock.
    Ctx().Service<kit::FeishuReplySlot>().Install([this, failure](const ContextPtr&, const kit::FeishuReply& r) -> Result<> {
      std::lock_guard lock(sent_mu_);
      sent_.push_back(r);
      if (failure) return Fail(*failure);
      return orv::Ok();
    });
  }
  // Returns a copy made under the lock, so the caller can look through it while a sender might
  // still add to the list.
  std::vector<kit::FeishuReply> Sent() {
    std::lock_guard lock(sent_mu_);
    return sent_;
  }

  std::mutex sent_mu_;
  std::vector<kit::FeishuReply> sent_;
};

// The answer of a Feishu-bound session goes to its chat; what is missing is told in last_error
// and never counted as sent.
TEST_F(FeishuDeliveryTest, TheAnswerGoesToTheBoundChat) {
  // Sealed with the server's own key cache, so the dispatcher can open it; the first case then
  // expects the original text to reach the sender.
  auto sealed = secret::Seal(Ctx().Service<secret::KeyCache>(), "s3cret");
  ASSERT_TRUE(sealed);
  const int64_t channel = AddChannel(Json{{"app_id", "cli_1"}, {"app_secret", *sealed}});
  // This channel's secret is in plain text with blanks around it, to be used trimmed and as it is.
  const int64_t plain = AddChannel(Json{{"app_id", "cli_2"}, {"app_secret", " plain "}});
  const int64_t no_secret = AddChannel(Json{{"app_id", "cli_3"}});
  // The receive id is empty on purpose: the reply must then go to the open id, with "open_id" as
  // its type. The cases vary this one configuration.
  const Json bound = {{"source", "feishu"}, {"channel_id", channel}, {"receive_id", ""}, {"feishu_open_id", "ou_1"}};
  // Takes the configuration by value, so each call yields a changed copy, bound stays as it is,
  // and calls can be nested to change two keys.
  auto with = [&](Json config, const char* key, Json value) {
    config[key] = std::move(value);
    return config;
  };
  const Json tool_last = Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "tool_result"}}});
  struct Case {
    const char* what;
    Json config;
    bool installed;
    Reply reply;
    std::string status, last_error;
    std::string receive_id, receive_id_type, app_secret;  // what was sent; "" for nothing
  };
  // A numeric channel id is cut to a whole number, so plain + 0.7 still names that channel, but
  // the same id as text is not accepted. Rows that end early leave the expected receiver empty,
  // which means nothing may be sent. Two of those still end as executed: an answer without a final
  // text, and a session bound to another kind of chat.
  const Case cases[] = {
      {"the open id with open_id", bound, true, test::ReplyRuntime::Text("答复"), "executed", "", "ou_1", "open_id",
       "s3cret"},
      {"the receive id and its type", with(with(bound, "receive_id", "oc_9"), "receive_id_type", "chat_id"), true,
       test::ReplyRuntime::Text("答复"), "executed", "", "oc_9", "chat_id", "s3cret"},
      {"a secret stored before sealing", with(bound, "channel_id", static_cast<double>(plain) + 0.7), true,
       test::ReplyRuntime::Text("答复"), "executed", "", "ou_1", "open_id", "plain"},
      {"no sender installed", bound, false, test::ReplyRuntime::Text("答复"), "failed",
       std::string(kit::kFeishuReplyMissing)},
      {"no channel id", with(bound, "channel_id", nullptr), true, test::ReplyRuntime::Text("答复"), "failed",
       "飞书渠道不存在"},
      {"a channel id as text", with(bound, "channel_id", std::to_string(channel)), true,
       test::ReplyRuntime::Text("答复"), "failed", "飞书渠道不存在"},
      {"no such channel", with(bound, "channel_id", 999999), true, test::ReplyRuntime::Text("答复"), "failed",
       "飞书渠道不存在"},
      {"a channel without its secret", with(bound, "channel_id", no_secret), true, test::ReplyRuntime::Text("答复"),
       "failed", "飞书渠道配置不完整"},
      {"no receiver", with(bound, "feishu_open_id", " "), true, test::ReplyRuntime::Text("答复"), "failed",
       "飞书渠道配置不完整"},
      {"a tool result last: nothing to send", bound, true,
       Reply{{Json{{"type", "message_completed"}, {"content", tool_last}}}, std::nullopt}, "executed", ""},
      {"another chat kind", with(bound, "source", "qq"), true, test::ReplyRuntime::Text("答复"), "executed", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the sender of the case before; otherwise the case without one would still deliver.
    Ctx().Service<kit::FeishuReplySlot>().Install(nullptr);
    if (c.installed) Record();
    sent_.clear();
    // A new session for each case, because the binding is part of the session's configuration and
    // the id must be unique.
    const std::string session = AddSession("f" + std::to_string(n++), c.config);
    runtime_->SetScript([&c](const std::string&, const Json&) { return c.reply; });
    const ScheduledTask t = TickAndSettle(AddTask(session, "go", Plus(Time::Now(), -1s)));
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.last_error, c.last_error);
    const auto sent = Sent();
    // Covers the failures and the cases with nothing to deliver alike: the list must be empty, so
    // no half-complete reply went out.
    if (c.receive_id.empty()) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    // The plain secret belongs to the second channel, so the app id and the secret must come from
    // the same row.
    EXPECT_EQ(sent[0].app_id, c.app_secret == "plain" ? "cli_2" : "cli_1");
    EXPECT_EQ(sent[0].app_secret, c.app_secret);
    EXPECT_EQ(sent[0].receive_id, c.receive_id);
    EXPECT_EQ(sent[0].receive_id_type, c.receive_id_type);
    EXPECT_EQ(sent[0].text, "答复");
  }

  // The sender's failure: a date task fails with it.
  Record(Error{0, "飞书发送消息失败: 99991663"});
  runtime_->SetScript([](const std::string&, const Json&) { return test::ReplyRuntime::Text("答复"); });
  // The run itself produced an answer, so the failure comes from the delivery alone. The sender's
  // message reaches last_error unchanged.
  const ScheduledTask t = TickAndSettle(AddTask(AddSession("f-fail", bound), "go", Plus(Time::Now(), -1s)));
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.last_error, "飞书发送消息失败: 99991663");
}

}  // namespace
}  // namespace orv::agent::task
