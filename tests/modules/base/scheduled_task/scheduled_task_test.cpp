/*
 * Exercises the scheduled task routes and the log routes beside them over HTTP. A trigger adds a
 * log row and stamps the job with its finish time but leaves the schedule alone, so the tests
 * trigger a job and then compare job and log. Logs are kept apart from their jobs and go only
 * through the log routes used here, one by one, in a batch or all at once.
 */
#include <gtest/gtest.h>

#include "support/backoffice_fixture.h"

namespace orv::test {
namespace {

using JobTest = BackofficeTest;

TEST_F(JobTest, TriggerWritesOneLogAndRunsNothing) {
  Json job = Ok("POST", "/api/scheduled-tasks", {{"name", "备份"}, {"code", "backup"}, {"next_run_at", "2030-01-02T03:04:05Z"}});
  EXPECT_EQ(job["status"], "stopped");
  EXPECT_EQ(job["is_enabled"], false);
  const std::string path = "/api/scheduled-tasks/" + std::to_string(job["id"].get<int64_t>());

  EXPECT_EQ(Ok("POST", path + "/trigger"), Json({{"message", "操作成功"}, {"success", true}}));
  Json logs = Ok("GET", "/api/scheduled-tasks/logs/all");
  ASSERT_EQ(logs["total"], 1);
  Json log = logs["items"][0];
  EXPECT_EQ(log["status"], "success");
  EXPECT_EQ(log["task_id"], job["id"]);
  EXPECT_EQ(log["task_name"], "备份");
  EXPECT_GE(log["duration_ms"].get<int64_t>(), 0);
  Json after = Ok("GET", path);
  // The job takes its last run time from the log's finish time, so the two must be equal and not
  // merely close.
  EXPECT_EQ(after["last_run_at"], log["finished_at"]);
  EXPECT_NE(log["started_at"], nullptr);
  EXPECT_EQ(after["is_enabled"], false);
  EXPECT_EQ(after["status"], "stopped");
  // With the flag and the status above, this shows that a manual trigger does not move the planned
  // run.
  EXPECT_EQ(after["next_run_at"], job["next_run_at"]);

  EXPECT_EQ(Ok("POST", path + "/enable")["is_enabled"], true);
  // Enabling an enabled job is no error and does not toggle it back.
  EXPECT_EQ(Ok("POST", path + "/enable")["is_enabled"], true);
  EXPECT_EQ(Ok("POST", path + "/disable")["is_enabled"], false);
  EXPECT_EQ(Detail(Call("POST", "/api/scheduled-tasks/999/trigger", admin_)), "任务不存在");

  // The logs of any path segment are all logs; deleting the job keeps them.
  EXPECT_EQ(Ok("GET", "/api/scheduled-tasks/abc/logs")["total"], 1);
  // No job has this id, and the answer still holds the one log that the trigger wrote.
  EXPECT_EQ(Ok("GET", "/api/scheduled-tasks/999/logs")["total"], 1);
  Ok("DELETE", path);
  EXPECT_EQ(Ok("GET", "/api/scheduled-tasks/logs/all")["total"], 1);
  Ok("POST", "/api/scheduled-tasks/logs/clear");
  Json cleared = Ok("GET", "/api/scheduled-tasks/logs/all");
  // After clearing, the list is an empty array and not null.
  EXPECT_EQ(cleared["items"], Json::array());
  EXPECT_EQ(cleared["total"], 0);
}

TEST_F(JobTest, ReplacementTakesTheWholeRecord) {
  Json job = Ok("POST", "/api/scheduled-tasks",
                {{"name", "同步"}, {"code", "sync"}, {"handler", "h"}, {"is_enabled", true}, {"status", "running"}});
  const std::string path = "/api/scheduled-tasks/" + std::to_string(job["id"].get<int64_t>());
  // The body holds a name alone. The fields left out fall back to their zero values, so "running"
  // becomes "" and the enabled flag turns false, while the creation time survives.
  Json replaced = Ok("PUT", path, {{"name", "同步2"}});
  EXPECT_EQ(replaced["code"], "");
  EXPECT_EQ(replaced["handler"], "");
  EXPECT_EQ(replaced["status"], "");
  EXPECT_EQ(replaced["is_enabled"], false);
  EXPECT_EQ(replaced["created_at"], job["created_at"]);

  // A replacement never creates: an id that names no job (or one deleted) is not found.
  auto unknown = Call("PUT", "/api/scheduled-tasks/321", admin_, Json{{"name", "新任务"}, {"code", "new"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Detail(unknown), "任务不存在");
  EXPECT_EQ(Call("GET", "/api/scheduled-tasks/321", admin_).status, 404);

  EXPECT_EQ(Detail(Call("PUT", path, admin_, Json{{"is_enabled", "yes"}})), "请求参数错误：字段 \"is_enabled\" 应为 boolean");
  // The segment after logs must be a number. A well-formed id that matches no log, as in the next
  // call, is reported as a success.
  EXPECT_EQ(Detail(Call("DELETE", "/api/scheduled-tasks/logs/x", admin_)), "路径参数错误");
  EXPECT_EQ(Ok("DELETE", "/api/scheduled-tasks/logs/999")["success"], true);
}

TEST_F(JobTest, BatchDeleteRemovesNamedLogs) {
  const std::string path =
      "/api/scheduled-tasks/" + std::to_string(Ok("POST", "/api/scheduled-tasks", {{"name", "n"}, {"code", "c"}})["id"].get<int64_t>());
  for (int i = 0; i < 3; ++i) Ok("POST", path + "/trigger");
  Json logs = Ok("GET", "/api/scheduled-tasks/logs/all")["items"];
  // Without a body the batch delete removes nothing. Had it taken a missing list to mean all logs,
  // the total below would be 0.
  Ok("POST", "/api/scheduled-tasks/logs/batch-delete");
  // Names the first and the third of three logs, so the middle one must remain whichever way the
  // list is sorted.
  Ok("POST", "/api/scheduled-tasks/logs/batch-delete", {{"ids", {logs[0]["id"], logs[2]["id"]}}});
  Json left = Ok("GET", "/api/scheduled-tasks/logs/all");
  ASSERT_EQ(left["total"], 1);
  EXPECT_EQ(left["items"][0]["id"], logs[1]["id"]);
}

}  // namespace
}  // namespace orv::test
