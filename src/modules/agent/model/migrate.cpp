/*
 * Joins the table definitions declared across the agent model headers into one ordered list and
 * hands it to the shared migrator.
 */
#include "modules/agent/model/migrate.h"

#include "modules/agent/model/billing.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/mcp_server.h"
#include "modules/agent/model/memory.h"
#include "modules/agent/model/provider.h"
#include "modules/agent/model/role.h"
#include "modules/agent/model/scheduled_task.h"
#include "modules/agent/model/session.h"

namespace orv::agent::model {

// A table that others reference comes before them: providers before model configs, sessions before
// messages. A new table goes after those its foreign keys name.
std::vector<const db::TableDef*> Tables() {
  return {
      &RoleModel().Def(),
      &RuntimeRolePreferenceModel().Def(),
      &ProviderModel().Def(),
      &ModelConfigModel().Def(),
      &SessionModel().Def(),
      &MessageModel().Def(),
      &SessionMessagePushConfigModel().Def(),
      &EventModel().Def(),
      &McpServerModel().Def(),
      &ChannelModel().Def(),
      &ChannelReadCursorModel().Def(),
      &MemoryEntryModel().Def(),
      &MemoryAttachmentModel().Def(),
      &KnowledgeFolderModel().Def(),
      &ScheduledTaskModel().Def(),
      &NewAPIModelModel().Def(),
      &RechargePlanModel().Def(),
      &RechargeOrderModel().Def(),
      &QuotaBillModel().Def(),
  };
}

// The caller supplies the executor, so whether the tables migrate in one transaction is the
// caller's choice.
Result<> MigrateTables(db::Executor& ex) { return db::MigrateAll(ex, Tables()); }

}  // namespace orv::agent::model
