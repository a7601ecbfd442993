#include "modules/base/model/scheduled_task.h"

#include "common/record/json_text.h"

namespace orv::base::model {

Json ScheduledTask::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["name"] = name;
  j["code"] = code;
  j["description"] = description;
  j["task_type"] = task_type;
  j["cron_expression"] = cron_expression;
  j["handler"] = handler;
  j["args"] = args;
  j["kwargs"] = kwargs;
  j["is_enabled"] = is_enabled;
  j["status"] = status;
  j["last_run_at"] = json::OrNull(last_run_at);
  j["next_run_at"] = json::OrNull(next_run_at);
  return j;
}

const db::Model<ScheduledTask>& ScheduledTaskModel() {
  using T = ScheduledTask;
  static const auto m = db::Model<T>("scheduled_tasks")
      .Standard(&T::id, &T::created_at, &T::updated_at)
      .Col("name", &T::name, {.sql_type = "varchar(100)", .not_null = true})
      .Col("code", &T::code, {.sql_type = "varchar(100)", .not_null = true, .unique_index = true})
      .Col("description", &T::description, {.sql_type = "varchar(255)"})
      .Col("task_type", &T::task_type, {.sql_type = "varchar(50)"})
      .Col("cron_expression", &T::cron_expression, {.sql_type = "varchar(100)"})
      .Col("handler", &T::handler, {.sql_type = "varchar(255)"})
      .Col("args", &T::args, {.sql_type = "text"})
      .Col("kwargs", &T::kwargs, {.sql_type = "text"})
      .Col("is_enabled", &T::is_enabled, {.default_sql = "false"})
      .Col("status", &T::status, {.sql_type = "varchar(50)", .default_sql = "'stopped'"})
      .Col("last_run_at", &T::last_run_at)
      .Col("next_run_at", &T::next_run_at);
  return m;
}

Json ScheduledTaskLog::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["task_id"] = task_id;
  j["task_name"] = task_name;
  j["status"] = status;
  j["message"] = message;
  j["started_at"] = json::OrNull(started_at);
  j["finished_at"] = json::OrNull(finished_at);
  j["duration_ms"] = duration_ms;
  return j;
}

const db::Model<ScheduledTaskLog>& ScheduledTaskLogModel() {
  using L = ScheduledTaskLog;
  static const auto m = db::Model<L>("scheduled_task_logs")
      .Standard(&L::id, &L::created_at, &L::updated_at)
      .Col("task_id", &L::task_id)
      .Col("task_name", &L::task_name, {.sql_type = "varchar(100)"})
      .Col("status", &L::status, {.sql_type = "varchar(50)"})
      .Col("message", &L::message, {.sql_type = "text"})
      .Col("started_at", &L::started_at)
      .Col("finished_at", &L::finished_at)
      .Col("duration_ms", &L::duration_ms);
  return m;
}

}  // namespace orv::base::model
