/*
 * Row structs for a job's definition and for single log entries of it, with the reflection data
 * and model accessors the mapper needs. A log entry refers to its task by task_id and also carries
 * a task name, so it can be shown without loading the task.
 */
#pragma once
// scheduled_tasks and scheduled_task_logs: administrative job records, distinct from
// agent_scheduled_tasks.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::base::model {

struct ScheduledTask {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string name;
  std::string code;
  std::string description;
  std::string task_type;
  std::string cron_expression;
  std::string handler;
  std::string args;
  std::string kwargs;
  bool is_enabled = false;
  std::string status;
  // Being optional, these tell "no time recorded" apart from a zero time.
  std::optional<Time> last_run_at;
  std::optional<Time> next_run_at;
};
BOOST_DESCRIBE_STRUCT(ScheduledTask, (),
                      (id, created_at, updated_at, name, code, description, task_type, cron_expression, handler,
                       args, kwargs, is_enabled, status, last_run_at, next_run_at))
const db::RecordFields<ScheduledTask>& Fields(const ScheduledTask*);
const db::Model<ScheduledTask>& ScheduledTaskModel();

struct ScheduledTaskLog {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  int64_t task_id = 0;
  std::string task_name;
  std::string status;
  std::string message;
  // Both are optional, so an entry can hold a start and no finish.
  std::optional<Time> started_at;
  std::optional<Time> finished_at;
  int64_t duration_ms = 0;
};
BOOST_DESCRIBE_STRUCT(ScheduledTaskLog, (),
                      (id, created_at, updated_at, task_id, task_name, status, message, started_at, finished_at,
                       duration_ms))
const db::RecordFields<ScheduledTaskLog>& Fields(const ScheduledTaskLog*);
const db::Model<ScheduledTaskLog>& ScheduledTaskLogModel();

}  // namespace orv::base::model
