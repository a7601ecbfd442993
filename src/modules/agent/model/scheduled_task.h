#pragma once
// agent_scheduled_tasks.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/time.h"
#include "platform/db/mapper.h"
#include "platform/json/json_fwd.h"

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

  Json ToJson() const;
};
const db::Model<ScheduledTask>& ScheduledTaskModel();

}  // namespace orv::agent::model
