/*
 * Supplies the column options and models of scheduled tasks and their log entries, each built on
 * the first call and shared by later ones. Both models are created from a table name alone, with
 * no foreign key from log to task.
 */
#include "modules/base/model/scheduled_task.h"

namespace orv::base::model {

const db::RecordFields<ScheduledTask>& Fields(const ScheduledTask*) {
  using T = ScheduledTask;
  // The unique index on code makes the database refuse a second task with the same code; names may
  // repeat.
  static const db::RecordFields<T> f = {
      {&T::name, {.sql_type = "varchar(100)", .not_null = true}},
      {&T::code, {.sql_type = "varchar(100)", .not_null = true, .unique_index = true}},
      {&T::description, {.sql_type = "varchar(255)"}},
      {&T::task_type, {.sql_type = "varchar(50)"}},
      {&T::cron_expression, {.sql_type = "varchar(100)"}},
      {&T::handler, {.sql_type = "varchar(255)"}},
      {&T::args, {.sql_type = "text"}},
      {&T::kwargs, {.sql_type = "text"}},
      {&T::is_enabled, {.has_default = true}},
      {&T::status, {.sql_type = "varchar(50)", .default_sql = "stopped"}},
  };
  return f;
}

const db::Model<ScheduledTask>& ScheduledTaskModel() {
  static const auto m = db::Model<ScheduledTask>::Described("scheduled_tasks");
  return m;
}

const db::RecordFields<ScheduledTaskLog>& Fields(const ScheduledTaskLog*) {
  using L = ScheduledTaskLog;
  static const db::RecordFields<L> f = {
      {&L::task_name, {.sql_type = "varchar(100)"}},
      {&L::status, {.sql_type = "varchar(50)"}},
      {&L::message, {.sql_type = "text"}},
  };
  return f;
}

const db::Model<ScheduledTaskLog>& ScheduledTaskLogModel() {
  static const auto m = db::Model<ScheduledTaskLog>::Described("scheduled_task_logs");
  return m;
}

}  // namespace orv::base::model
