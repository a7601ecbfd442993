#pragma once
// agent_scheduled_tasks.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::agent::model {

struct ScheduledTask {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string session_id;
  std::string trigger_message;
  std::string trigger_type;
  std::optional<Time> scheduled_time;
  std::string cron_expression;
  std::optional<Time> next_run_time;
  std::optional<Time> last_triggered_at;
  std::string status;
  std::string last_error;
  int64_t run_count = 0;
  // The delay a one-off task was created with (its whole wait, in nanoseconds), null for a time
  // given as a date and for cron tasks: after the wall clock steps back, such a task still waits
  // no longer than its delay. Not shown.
  std::optional<int64_t> delay_ns;
};
BOOST_DESCRIBE_STRUCT(ScheduledTask, (),
                      (id, created_at, updated_at, session_id, trigger_message, trigger_type, scheduled_time,
                      cron_expression, next_run_time, last_triggered_at, status, last_error, run_count, delay_ns))
const db::RecordFields<ScheduledTask>& Fields(const ScheduledTask*);
const db::Model<ScheduledTask>& ScheduledTaskModel();

}  // namespace orv::agent::model
