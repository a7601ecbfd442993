#include "modules/agent/model/scheduled_task.h"

#include "common/record/json_text.h"

namespace orv::agent::model {

Json ScheduledTask::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["session_id"] = session_id;
  j["trigger_message"] = trigger_message;
  j["trigger_type"] = trigger_type;
  j["scheduled_time"] = json::OrNull(scheduled_time);
  j["cron_expression"] = cron_expression;
  j["next_run_time"] = json::OrNull(next_run_time);
  j["last_triggered_at"] = json::OrNull(last_triggered_at);
  j["status"] = status;
  j["last_error"] = last_error;
  j["run_count"] = run_count;
  return j;
}

const db::Model<ScheduledTask>& ScheduledTaskModel() {
  using T = ScheduledTask;
  static const auto m = db::Model<T>("agent_scheduled_tasks")
      .Standard(&T::id, &T::created_at, &T::updated_at)
      .Col("session_id", &T::session_id, {.sql_type = "varchar(64)", .not_null = true, .index = true})
      .Col("trigger_message", &T::trigger_message, {.sql_type = "text", .not_null = true})
      .Col("trigger_type", &T::trigger_type, {.sql_type = "varchar(20)", .not_null = true, .default_sql = "'date'"})
      .Col("scheduled_time", &T::scheduled_time)
      .Col("cron_expression", &T::cron_expression, {.sql_type = "varchar(120)"})
      .Col("next_run_time", &T::next_run_time)
      .Col("last_triggered_at", &T::last_triggered_at)
      .Col("status", &T::status, {.sql_type = "varchar(20)", .not_null = true, .default_sql = "'pending'", .index = true})
      .Col("last_error", &T::last_error, {.sql_type = "text"})
      .Col("run_count", &T::run_count, {.not_null = true, .default_sql = "0"});
  return m;
}

}  // namespace orv::agent::model
