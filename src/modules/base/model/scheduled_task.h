#pragma once
// scheduled_tasks and scheduled_task_logs: administrative job records, distinct from
// agent_scheduled_tasks.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/time.h"
#include "platform/db/mapper.h"
#include "platform/json/json_fwd.h"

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
  std::optional<Time> last_run_at;
  std::optional<Time> next_run_at;

  Json ToJson() const;
};
const db::Model<ScheduledTask>& ScheduledTaskModel();

struct ScheduledTaskLog {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  int64_t task_id = 0;
  std::string task_name;
  std::string status;
  std::string message;
  std::optional<Time> started_at;
  std::optional<Time> finished_at;
  int64_t duration_ms = 0;

  Json ToJson() const;
};
const db::Model<ScheduledTaskLog>& ScheduledTaskLogModel();

}  // namespace orv::base::model
