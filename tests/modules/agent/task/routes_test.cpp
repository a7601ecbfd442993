// The scheduled-task routes over real HTTP, and one task fired end to end by the built-in
// runtime against a fake provider.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/openai_server.h"
#include "modules/agent/model/scheduled_task.h"
#include "modules/agent/model/session.h"
#include "platform/db/mapper.h"
#include "support/backoffice_fixture.h"
#include "support/held_write_lock.h"

namespace orv::agent::task {
namespace {

using namespace std::chrono_literals;

// Fixture for the route tests. The same user owns two sessions, so a test can tell "wrong session"
// from "wrong user", and the admin owns the third. Tests go through HTTP by way of Call, Path and
// Post, and use SetStatus where they need a state that the routes would not give them on demand.
class TaskRoutesTest : public test::BackofficeTest {
 protected:
  void SetUp() override {
    BackofficeTest::SetUp();
    mine_ = AddSession("s-mine", user_id_);
    AddSession("s-mine-2", user_id_);
    AddSession("s-theirs", admin_id_);
  }

  // Writes the row straight to the database, not through the session route, so the test picks the
  // id. The check is EXPECT because gtest's ASSERT macros only compile in functions returning
  // void.
  std::string AddSession(const std::string& id, int64_t user_id) {
    model::Session s;
    s.session_id = id;
    s.user_id = user_id;
    s.name = "会话";
    s.config_json = "{}";
    s.runtime_state = "{}";
    EXPECT_TRUE(db::Insert(DB(), model::SessionModel(), s));
    return id;
  }
  // The rest is appended as it stands, so it must bring its own separator: "?page=2" for a query,
  // "/7/delete" for a sub-path.
  static std::string Path(const std::string& session, const std::string& rest = "") {
    return "/api/agent/sessions/" + session + "/scheduled-tasks" + rest;
  }
  Json Post(const Json& body, const std::string& session = "s-mine") {
    auto r = Call("POST", Path(session), user_, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r);
  }
  // Changes the status column alone; next_run_time and the other fields keep what they had. A
  // failed ASSERT here leaves only this helper, and the calling test goes on.
  void SetStatus(int64_t id, const std::string& status) {
    ASSERT_TRUE(DB().Exec("UPDATE agent_scheduled_tasks SET status = ? WHERE id = ?", {db::V(status), db::V(id)}));
  }

  std::string mine_;
};

// Twelve tasks are posted without a time, which makes them due a minute later, so none should fire
// while the pages are read.
TEST_F(TaskRoutesTest, ListPagesWithClampsAndTheFinishedSwitch) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(Post({{"trigger_message", "t" + std::to_string(i)}})["id"].get<int64_t>());
  SetStatus(ids[0], "executed");
  SetStatus(ids[1], "failed");
  SetStatus(ids[2], "cancelled");
  // Running is not a finished status: only the first three tasks drop out of the default list,
  // leaving 12 - 3 = 9.
  SetStatus(ids[3], "running");

  // An unusable page_size (0, 101, abc) falls back to 10 and is not pulled to the nearest limit,
  // while 100 is still accepted. A page below 1 or not a number becomes 1. With nine tasks and a
  // size of 4, page 3 holds 9 - 8 = 1. The switch takes "true" in lower case; "TRUE" and "1" leave
  // it off.
  struct Case {
    std::string query;
    size_t items;
    int64_t total, page, page_size;
  } cases[] = {
      {"", 9, 9, 1, 10},
      {"?page_size=0", 9, 9, 1, 10},
      {"?page_size=101", 9, 9, 1, 10},
      {"?page_size=abc", 9, 9, 1, 10},
      {"?page_size=100", 9, 9, 1, 100},
      {"?page_size=4&page=2", 4, 9, 2, 4},
      {"?page_size=4&page=0", 4, 9, 1, 4},
      {"?page_size=4&page=-3", 4, 9, 1, 4},
      {"?page_size=4&page=abc", 4, 9, 1, 4},
      {"?page_size=4&page=3", 1, 9, 3, 4},
      {"?include_finished=true", 10, 12, 1, 10},
      {"?include_finished=true&page=2", 2, 12, 2, 10},
      {"?include_finished=TRUE", 9, 9, 1, 10},
      {"?include_finished=1", 9, 9, 1, 10},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", Path(mine_, c.query), user_);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    const Json page = Parse(r);
    EXPECT_EQ(page["tasks"].size(), c.items) << c.query;
    EXPECT_EQ(page["total"], c.total) << c.query;
    EXPECT_EQ(page["page"], c.page) << c.query;
    EXPECT_EQ(page["page_size"], c.page_size) << c.query;
  }
  const Json first = Parse(Call("GET", Path(mine_), user_))["tasks"][0];
  EXPECT_EQ(first["id"], ids[11]) << "newest first";
  // Asks for the key, not for a value: a field with nothing to report must still be present, as
  // null or empty.
  for (const char* key : {"id", "created_at", "updated_at", "session_id", "trigger_message", "trigger_type",
                          "scheduled_time", "cron_expression", "next_run_time", "last_triggered_at", "status",
                          "last_error", "run_count"})
    EXPECT_TRUE(first.contains(key)) << key;
  EXPECT_EQ(first["last_triggered_at"], nullptr);
}

std::string Repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST_F(TaskRoutesTest, CreateAnswersTheStoreTexts) {
  // Bodies are raw text so that rows can send an empty body or a non-object. The two long cron
  // rows meet different limits: 3000 times "*," is 6000 characters, far beyond 120, while the hour
  // row has 24 + 1 = 25 items in only 57 characters, so the length limit cannot be what refuses
  // it.
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string detail;  // "" on success
  } cases[] = {
      {"not an object", "[1]", 400, "请求参数错误"},
      {"no body", "", 400, "请求参数错误"},
      {"two times", R"({"trigger_message":"a","delay_minutes":1,"cron_expression":"0 9 * * *"})", 400,
       "delay_minutes、scheduled_time、cron_expression 只能填写一个"},
      {"no delay", R"({"trigger_message":"a","delay_minutes":0})", 400, "延迟分钟数必须大于 0"},
      {"no message", R"({"trigger_message":"  "})", 400, "触发消息不能为空"},
      {"a message of another type", R"({"trigger_message":5})", 400, "请求参数错误：字段 \"trigger_message\" 应为 string"},
      {"a past time", R"({"trigger_message":"a","scheduled_time":"2000-01-01 00:00:00"})", 400, "触发时间必须晚于当前时间"},
      {"a bad cron", R"({"trigger_message":"a","cron_expression":"61 * * * *"})", 400, ""},
      {"a delay as text", R"({"trigger_message":"a","delay_minutes":"5"})", 400, "请求参数错误：字段 \"delay_minutes\" 应为 number"},
      {"a null delay counts as none", R"({"trigger_message":"a","delay_minutes":null,"cron_expression":"0 9 * * *"})",
       200, ""},
      {"a cron of thousands of items",
       Json{{"trigger_message", "a"}, {"cron_expression", Repeated("*,", 3000) + "* * * * *"}}.dump(), 400,
       "Cron 表达式无效: 表达式长度超过 120 个字符"},
      {"an hour field of more items than hours",
       Json{{"trigger_message", "a"}, {"cron_expression", "0 " + Repeated("1,", 24) + "1 * * *"}}.dump(), 400,
       "Cron 表达式无效: 小时字段的项数超过其取值个数 24"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", Path(mine_), user_, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // The bad cron row also has an empty detail although it expects 400. Its full text is not
    // pinned down; the check below looks at the prefix.
    if (c.status != 200 && !c.detail.empty()) {
      EXPECT_EQ(Detail(r), c.detail) << c.what;
    }
    // Wrapped in std::string because comparing two const char* would compare addresses, not text.
    if (std::string(c.what) == "a bad cron") {
      EXPECT_TRUE(Detail(r).starts_with("Cron 表达式无效: ")) << r.body;
    }
  }

  // Without a time: a "date" task due a minute later.
  const Time before = Time::Now();
  const Json task = Post({{"trigger_message", " 提醒 "}});
  EXPECT_EQ(task["trigger_type"], "date");
  EXPECT_EQ(task["trigger_message"], "提醒");
  EXPECT_EQ(task["status"], "pending");
  EXPECT_EQ(task["run_count"], 0);
  const Time next = *Time::Parse(task["next_run_time"].get<std::string>());
  // The start is read before the post, so the gap is about 60 seconds. A second of slack on either
  // side allows for the request itself and for a time text in whole seconds: a task due at
  // 12:01:00.9 but written as 12:01:00 would measure 59.1.
  EXPECT_GE(next.instant - before.instant, 59s);
  EXPECT_LE(next.instant - before.instant, 61s);
}

TEST_F(TaskRoutesTest, CancelAndDelete) {
  const int64_t id = Post({{"trigger_message", "a"}})["id"];
  const std::string task = "/" + std::to_string(id);

  // Another session of the same user does not reach it.
  auto foreign = Call("DELETE", Path("s-mine-2", task), user_);
  // Cancel and delete give the same text for a task they cannot reach, but with different codes:
  // 400 here, 404 for delete.
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(Detail(foreign), "任务不存在或不属于当前会话");
  foreign = Call("DELETE", Path("s-mine-2", task + "/delete"), user_);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(Detail(foreign), "任务不存在或不属于当前会话");
  // Not a number, negative, zero, and too large for int64_t: all are answered like an unknown
  // task, with no parse error of their own.
  for (const char* bad : {"/abc", "/-1", "/0", "/99999999999999999999"}) {
    auto r = Call("DELETE", Path(mine_, bad), user_);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Detail(r), "任务不存在或不属于当前会话") << bad;
  }

  // Succeeding now also shows that the refused calls above left the task pending.
  auto cancelled = Call("DELETE", Path(mine_, task), user_);
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(Parse(cancelled)["status"], "cancelled");
  EXPECT_EQ(Parse(cancelled)["next_run_time"], nullptr);

  SetStatus(id, "executed");
  auto again = Call("DELETE", Path(mine_, task), user_);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Detail(again), "任务当前状态为 executed，无法取消");

  // A running task must not be deleted under its run; the same call goes through once the status
  // is executed.
  SetStatus(id, "running");
  auto running = Call("DELETE", Path(mine_, task + "/delete"), user_);
  EXPECT_EQ(running.status, 404);
  EXPECT_EQ(Detail(running), "任务正在执行，不能删除");

  SetStatus(id, "executed");
  auto removed = Call("DELETE", Path(mine_, task + "/delete"), user_);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Parse(removed), (Json{{"success", true}}));
  EXPECT_EQ(*db::Query(DB(), model::ScheduledTaskModel()).Count(), 0);
}

// Another user's session is answered as a missing one, on every route.
TEST_F(TaskRoutesTest, AnotherUsersSessionIsNotFound) {
  const int64_t id = Post({{"trigger_message", "theirs"}}, "s-mine")["id"];
  // The user cannot post into the admin's session, so the task is created in their own and then
  // moved by SQL. The paths below thus name a task that really exists there.
  ASSERT_TRUE(DB().Exec("UPDATE agent_scheduled_tasks SET session_id = 's-theirs' WHERE id = ?", {db::V(id)}));
  const std::string task = "/" + std::to_string(id);
  const std::pair<const char*, std::string> calls[] = {{"GET", Path("s-theirs")},
                                                       {"POST", Path("s-theirs")},
                                                       {"DELETE", Path("s-theirs", task)},
                                                       {"DELETE", Path("s-theirs", task + "/delete")},
                                                       {"GET", Path("no-such-session")}};
  for (const auto& [method, path] : calls) {
    // The body is valid for POST, so the 404 comes from the session and not from a bad request.
    // The other methods send it along too.
    auto r = Call(method, path, user_, std::string(R"({"trigger_message":"x"})"));
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(Detail(r), "会话不存在") << method << " " << path;
  }
  EXPECT_EQ(Call("GET", Path(mine_), "").status, 401);
  // One pending row left means the POST added nothing and neither DELETE touched the task.
  EXPECT_EQ(*db::Query(DB(), model::ScheduledTaskModel()).Where("status = 'pending'").Count(), 1);
}

// The whole road: a task posted with a short delay is fired by the server's own dispatcher,
// the built-in runtime answers through the fake provider, and the session holds both messages.
TEST_F(TaskRoutesTest, APostedTaskFiresThroughTheBuiltinRuntime) {
  fakes::OpenAIServer provider;
  auto made = Call("POST", "/api/agent/providers", admin_,
                   Json{{"name", "Fake"},
                        {"base_url", provider.BaseURL()},
                        {"api_key", "sk-fake"},
                        {"is_default", true},
                        {"models", {{{"name", "M1"}, {"model_id", "m1"}, {"is_default", true}}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  // The reply is queued before the task exists, so it is ready whenever the dispatcher fires. It
  // comes in two pieces to show that streamed text is joined in the stored message.
  provider.Play(std::move(fakes::ChatScript::Stream().Text("该开会").Text("了").Done()));
  auto created = Call("POST", "/api/agent/sessions", user_, std::string("{}"));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string session = Parse(created)["session_id"];

  // Fractions of a minute are accepted: 0.02 minutes is 1.2 seconds.
  const Json task = Post({{"trigger_message", "提醒我开会"}, {"delay_minutes", 0.02}}, session);
  Json stored;
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    // Without include_finished an executed task would vanish from the list, and the loop would
    // never see it end.
    stored = Parse(Call("GET", Path(session, "?include_finished=true"), user_))["tasks"][0];
    // A failed run ends the wait as well, so the checks below report it at once instead of after
    // 15 seconds. On a timeout they judge the last state read.
    if (stored["status"] == "executed" || stored["status"] == "failed") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(stored["id"], task["id"]);
  EXPECT_EQ(stored["status"], "executed") << json::Dump(stored);
  EXPECT_EQ(stored["run_count"], 1);
  EXPECT_EQ(stored["last_error"], "");

  const Json messages = Parse(Call("GET", "/api/agent/sessions/" + session + "/messages", user_))["messages"];
  // Must stop the test on a wrong count, since the lines below index both messages.
  ASSERT_EQ(messages.size(), 2u) << json::Dump(messages);
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["content"][0]["text"], "[定时任务触发] 提醒我开会");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["content"].back()["text"], "该开会了");
}

// Derives from BackofficeTest directly, so it has none of the sessions set up above. The short
// busy wait lets a blocked write give up quickly instead of holding up the test.
class TaskUnderAHeldLock : public test::BackofficeTest {
 protected:
  TaskUnderAHeldLock() : BackofficeTest(test::kShortBusyWait) {}
};

// A task the busy database did not take is the server's failure (503 with the cause), never
// the client's 400.
TEST_F(TaskUnderAHeldLock, ACreateRefusedByTheDatabaseAnswers503) {
  model::Session s;
  s.session_id = "s-mine";
  s.user_id = user_id_;
  s.name = "会话";
  s.config_json = "{}";
  s.runtime_state = "{}";
  ASSERT_TRUE(db::Insert(DB(), model::SessionModel(), s));
  // Taken only after the session is inserted, because that insert needs the write lock too. It
  // uses the server's own database settings, so the lock falls on the database the route writes
  // to.
  test::HeldWriteLock lock(server_.server().Settings().Sys.DB);
  auto r = Call("POST", "/api/agent/sessions/s-mine/scheduled-tasks", user_, Json{{"trigger_message", "开会"}});
  // Released before the checks, so the count below reads a database that is free again.
  lock.Release();
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(Detail(r).find("locked"), std::string::npos) << r.body;
  auto n = db::Query(DB(), model::ScheduledTaskModel()).Count();
  // Separates a failed query from a count of zero before the result is dereferenced.
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

}  // namespace
}  // namespace orv::agent::task
