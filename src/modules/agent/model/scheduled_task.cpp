#include "modules/agent/model/scheduled_task.h"

namespace orv::agent::model {

const db::RecordFields<ScheduledTask>& Fields(const ScheduledTask*) {
  using T = ScheduledTask;
  static const db::RecordFields<T> f = {
      {&T::session_id, {.sql_type = "varchar(64)", .not_null = true, .index = true}},
      {&T::trigger_message, {.sql_type = "text", .not_null = true}},
      {&T::trigger_type, {.sql_type = "varchar(20)", .not_null = true, .default_sql = "'date'"}},
      {&T::cron_expression, {.sql_type = "varchar(120)"}},
      {&T::status, {.sql_type = "varchar(20)", .not_null = true, .default_sql = "'pending'", .index = true}},
      {&T::last_error, {.sql_type = "text"}},
      {&T::run_count, {.not_null = true, .has_default = true}},
      {&T::delay_ns, {.json = db::JsonAs::kHidden}},
  };
  return f;
}

const db::Model<ScheduledTask>& ScheduledTaskModel() {
  // The dispatcher's tick reads the pending tasks due by now, soonest first, by instant: this
  // index serves both the bound and the order, so a tick reads only the due rows.
  static const auto m = db::Model<ScheduledTask>::Described("agent_scheduled_tasks")
      .Index("idx_agent_scheduled_tasks_due", {"status", "unixepoch(next_run_time)", "next_run_time", "id"});
  return m;
}

}  // namespace orv::agent::model
