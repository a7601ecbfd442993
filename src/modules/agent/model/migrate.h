#pragma once
// The agent tables in migration order. The channel role index repair that precedes their
// migration lives with the database opening (common/database).
#include <vector>

#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/db/mapper.h"

namespace orv::agent::model {

// agent_roles, agent_runtime_role_preferences, agent_model_providers, agent_model_configs,
// agent_sessions, agent_messages, agent_session_message_push_configs, agent_events,
// agent_mcp_servers, agent_channels, agent_channel_read_cursors, agent_memory_entries,
// agent_memory_attachments, agent_knowledge_folders, agent_scheduled_tasks, newapi_models,
// recharge_plans, recharge_orders, quota_bills.
std::vector<const db::TableDef*> Tables();

// Migrates Tables() in order; the first failure is returned unchanged.
Result<> MigrateTables(db::Executor& ex);

}  // namespace orv::agent::model
