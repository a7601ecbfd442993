/*
 * Drives the scheduled-task tools by name through the running server's tool registry and checks
 * both the text they answer and the rows they store. SetUp creates two sessions of one user, so a
 * difference between them comes from the session and not from the user. Tests create a task
 * through Call, read the row back from the database, and build the expected text from that row's
 * own id and times. One test changes a row by SQL to put a task into the running state.
 */
#include "modules/agent/task/task.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "modules/agent/model/scheduled_task.h"
#include "modules/agent/model/session.h"
#include "modules/agent/kit/tools.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "support/backoffice_fixture.h"
#include "support/test_support.h"

namespace orv::agent::task {
namespace {

// The tools as the server's agent mount registered them, called the way the built-in runtime
// calls them during a run of the session.
class TaskToolsTest : public test::BackofficeTest {
 protected:
  void SetUp() override {
    BackofficeTest::SetUp();
    mine_ = AddSession("s-mine");
    other_ = AddSession("s-other");
  }

  model::Session AddSession(const std::string& id) {
    model::Session s;
    s.session_id = id;
    s.user_id = user_id_;
    s.name = "会话";
    s.config_json = "{}";
    s.runtime_state = "{}";
    EXPECT_TRUE(db::Insert(DB(), model::SessionModel(), s));
    return s;
  }

  // The registry is fetched from the running server's context, so a call reaches the tools mounted
  // there. A refusal is a normal result with success false and its reason in content.
  kit::ToolExecutionResult Call(const std::string& tool, const Json& args, const model::Session& session) {
    const auto& registry = server_.server().Context().Service<kit::ToolRegistry>();
    return registry.ExecuteTool(Context::Background(), tool, args, session);
  }

  // The lookup is dereferenced unchecked, so the id must belong to an existing row.
  model::ScheduledTask Stored(int64_t id) { return *db::FindById(DB(), model::ScheduledTaskModel(), id); }
  // Counts the rows of all sessions, so a task stored under the wrong session would still be
  // noticed.
  int64_t Rows() { return *db::Query(DB(), model::ScheduledTaskModel()).Count(); }

  // Builds the form the tools print. The first 19 characters of 2030-01-01T08:00:00Z end before
  // the offset, and index 10 is the T that becomes a space. The optional must hold a time.
  static std::string ClockText(const std::optional<Time>& t) {
    std::string text = t->RFC3339().substr(0, 19);
    text[10] = ' ';
    return text;
  }

  model::Session mine_;
  model::Session other_;
};

TEST_F(TaskToolsTest, ToolsAreOfferedWithTheirSchemas) {
  const Json schemas = server_.server().Context().Service<kit::ToolRegistry>().ToolSchemas(mine_);
  std::map<std::string, Json> by_name;
  // Keyed by name, the checks do not depend on the order of registration.
  for (const Json& s : schemas) by_name[s["function"]["name"].get<std::string>()] = s["function"]["parameters"];
  ASSERT_TRUE(by_name.contains("create_scheduled_task"));
  // Just the message is required by the schema. That at most one timing field is filled in is
  // checked when the tool runs, as ArgumentsAsTheModelSendsThem shows.
  EXPECT_EQ(by_name["create_scheduled_task"]["required"], Json::array({"trigger_message"}));
  EXPECT_EQ(by_name["create_scheduled_task"]["properties"]["delay_minutes"]["type"], "number");
  EXPECT_EQ(by_name["create_scheduled_task"]["additionalProperties"], false);
  ASSERT_TRUE(by_name.contains("list_scheduled_tasks"));
  // The key has to be there as an empty array; a missing key would read as null and not match.
  EXPECT_EQ(by_name["list_scheduled_tasks"]["required"], Json::array());
  ASSERT_TRUE(by_name.contains("cancel_scheduled_task"));
  EXPECT_EQ(by_name["cancel_scheduled_task"]["properties"]["task_id"]["type"], "integer");
}

TEST_F(TaskToolsTest, CreatedTaskIsListedAndCancels) {
  // The blanks around the message must be gone both in the confirmation and in the later listings.
  auto created = Call("create_scheduled_task", {{"trigger_message", "  提醒用户该开会了 "}, {"delay_minutes", 5}}, mine_);
  ASSERT_TRUE(created.success) << created.content;
  ASSERT_EQ(Rows(), 1);
  const model::ScheduledTask task = *db::Query(DB(), model::ScheduledTaskModel()).First();
  const std::string id = std::to_string(task.id);
  EXPECT_EQ(task.session_id, "s-mine");
  EXPECT_EQ(created.content, "定时任务已创建\n- ID: " + id + "\n- 内容: 提醒用户该开会了\n- 执行时间: " +
                                 ClockText(task.scheduled_time) + "\n- 下次执行: " + ClockText(task.next_run_time));

  auto listed = Call("list_scheduled_tasks", Json::object(), mine_);
  ASSERT_TRUE(listed.success) << listed.content;
  EXPECT_EQ(listed.content,
            "## 定时任务列表\n- ID " + id + " [待执行] 提醒用户该开会了\n  - 下次执行: " + ClockText(task.next_run_time));
  // The other session has the same user, so tasks are listed by session.
  EXPECT_EQ(Call("list_scheduled_tasks", Json::object(), other_).content, "当前会话没有定时任务。");

  auto foreign = Call("cancel_scheduled_task", {{"task_id", task.id}}, other_);
  EXPECT_FALSE(foreign.success);
  EXPECT_EQ(foreign.content, "任务不存在或不属于当前会话");

  // A model may send an integer as a fraction. Id 1 arrives here as 1.9 and must still mean task
  // 1, so the number is truncated, not rounded.
  auto cancelled = Call("cancel_scheduled_task", {{"task_id", static_cast<double>(task.id) + 0.9}}, mine_);
  ASSERT_TRUE(cancelled.success) << cancelled.content;
  EXPECT_EQ(cancelled.content, "定时任务已取消: 提醒用户该开会了");
  EXPECT_EQ(Stored(task.id).status, "cancelled");
  EXPECT_EQ(Call("list_scheduled_tasks", Json::object(), mine_).content, "当前会话没有定时任务。");
  // The string "yes" is not taken as true, so the cancelled task stays hidden.
  EXPECT_EQ(Call("list_scheduled_tasks", {{"include_finished", "yes"}}, mine_).content, "当前会话没有定时任务。");
  // A cancelled task is listed without a next-run line.
  EXPECT_EQ(Call("list_scheduled_tasks", {{"include_finished", true}}, mine_).content,
            "## 定时任务列表\n- ID " + id + " [已取消] 提醒用户该开会了");
}

// A time given with its own offset is confirmed on that clock, whatever the machine's zone.
TEST_F(TaskToolsTest, TheConfirmationShowsTheClockOfTheGivenTime) {
  auto zone = std::make_unique<test::ScopedEnv>("TZ", "Asia/Shanghai");
  // The C library rereads TZ here. At +08:00 a conversion to local time would be visible:
  // 08:00:00Z would be confirmed as 16:00:00, and 08:00:00-05:00 as 21:00:00.
  tzset();
  struct Case {
    std::string given, shown;
  } cases[] = {
      {"2030-01-01T08:00:00Z", "2030-01-01 08:00:00"},
      {"2030-01-01T08:00:00-05:00", "2030-01-01 08:00:00"},
      {"2030-01-01 08:00:00", "2030-01-01 08:00:00"},  // local time
  };
  for (const auto& c : cases) {
    auto created = Call("create_scheduled_task", {{"trigger_message", "a"}, {"scheduled_time", c.given}}, mine_);
    ASSERT_TRUE(created.success) << c.given << ": " << created.content;
    EXPECT_NE(created.content.find("\n- 执行时间: " + c.shown + "\n- 下次执行: " + c.shown), std::string::npos)
        << c.given << ": " << created.content;
  }
  // The override has to end before tzset, otherwise the C library would keep Shanghai time for the
  // tests that follow in this process.
  zone.reset();
  tzset();
}

TEST_F(TaskToolsTest, CancelOfClaimedTaskIsRefused) {
  ASSERT_TRUE(Call("create_scheduled_task", {{"trigger_message", "a"}}, mine_).success);
  // Read before the claim, so that the next run can be compared with its value after the refused
  // cancel.
  const model::ScheduledTask task = *db::Query(DB(), model::ScheduledTaskModel()).First();
  // The dispatcher's claim.
  ASSERT_TRUE(DB().Exec("UPDATE agent_scheduled_tasks SET status = 'running', last_error = 'boom' WHERE id = ?",
                        {db::V(task.id)}));

  auto refused = Call("cancel_scheduled_task", {{"task_id", task.id}}, mine_);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.content, "任务当前状态为 running，无法取消");
  // A refused cancel must leave the claimed row as it was, both status and next run.
  const model::ScheduledTask kept = Stored(task.id);
  EXPECT_EQ(kept.status, "running");
  EXPECT_EQ(kept.next_run_time, task.next_run_time);

  // A running task still counts as unfinished and is listed by default; a stored error adds a
  // line.
  EXPECT_EQ(Call("list_scheduled_tasks", Json::object(), mine_).content,
            "## 定时任务列表\n- ID " + std::to_string(task.id) + " [执行中] a\n  - 下次执行: " +
                ClockText(task.next_run_time) + "\n  - 最近错误: boom");
}

TEST_F(TaskToolsTest, ArgumentsAsTheModelSendsThem) {
  struct Case {
    const char* tool;
    Json args;
    bool ok;
    const char* content;  // the whole answer when it fails, its fourth line when it succeeds
  };
  // A blank scheduled_time counts as not given, so the cron expression stands alone. A delay of
  // "5" or null counts as given but not as a positive number. The message 42 reads as empty, and
  // the id "7" is not parsed as a number.
  const Case cases[] = {
      {"create_scheduled_task", {{"trigger_message", "a"}, {"cron_expression", "0 9 * * 1-5"}, {"scheduled_time", "  "}},
       true, "- Cron: 0 9 * * 1-5"},
      {"create_scheduled_task", {{"trigger_message", "a"}, {"delay_minutes", "5"}}, false, "延迟分钟数必须大于 0"},
      {"create_scheduled_task", {{"trigger_message", "a"}, {"delay_minutes", nullptr}}, false, "延迟分钟数必须大于 0"},
      {"create_scheduled_task", {{"trigger_message", "a"}, {"delay_minutes", 1}, {"scheduled_time", "2030-01-01 08:00:00"}},
       false, "delay_minutes、scheduled_time、cron_expression 只能填写一个"},
      {"create_scheduled_task", {{"trigger_message", "a"}, {"cron_expression", "0 0 30 2 *"}}, false,
       "Cron 表达式无效: 所选月份中没有这些日期，表达式永远不会触发"},
      {"create_scheduled_task", {{"trigger_message", 42}}, false, "触发消息不能为空"},
      {"cancel_scheduled_task", {{"task_id", "7"}}, false, "任务不存在或不属于当前会话"},
      {"cancel_scheduled_task", Json::object(), false, "任务不存在或不属于当前会话"},
  };
  // Grows with each accepted case, so the comparison at the end of the loop also proves that a
  // refused call stored nothing.
  int64_t rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(json::Dump(c.args));
    auto r = Call(c.tool, c.args, mine_);
    EXPECT_EQ(r.success, c.ok) << r.content;
    EXPECT_EQ(r.tool_name, c.tool);
    if (c.ok) {
      ++rows;
      auto lines = str::Split(r.content, "\n");
      // Guards the index below: heading, id and message come first, then the timing line at index
      // 3.
      ASSERT_GE(lines.size(), 4u);
      EXPECT_EQ(lines[3], c.content);
    } else {
      EXPECT_EQ(r.content, c.content);
    }
    EXPECT_EQ(Rows(), rows);
  }
}

}  // namespace
}  // namespace orv::agent::task
