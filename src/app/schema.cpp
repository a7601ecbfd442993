#include "app/schema.h"

#include <memory>

#include "modules/agent/bootstrap/bootstrap.h"
#include "modules/agent/memory/core/tag_index.h"
#include "modules/agent/model/activity_order.h"
#include "modules/agent/model/counters.h"
#include "modules/agent/model/last_message.h"
#include "modules/agent/model/list_version.h"
#include "modules/agent/model/message_search.h"
#include "modules/agent/model/migrate.h"
#include "modules/agent/model/session_removal.h"
#include "modules/agent/platformmcp/platformmcp.h"
#include "modules/agent/provider/provider.h"
#include "modules/base/bootstrap/bootstrap.h"
#include "modules/base/model/migrate.h"
#include "modules/lan/model/lan.h"
#include "platform/core/logf.h"

namespace orv::app {

namespace {

Result<> MigrateAgent(db::Executor& ex) {
  if (auto r = database::RepairChannelRoleIndex(ex); !r) return r;
  if (auto r = agent::model::MigrateTables(ex); !r) return r;
  if (auto r = agent::model::MigrateActivityOrder(ex); !r) return r;
  if (auto r = agent::model::MigrateLastMessages(ex); !r) return r;
  if (auto r = agent::model::MigrateSessionRemovals(ex); !r) return r;
  if (auto r = agent::model::MigrateCounters(ex); !r) return r;
  if (auto r = agent::model::MigrateMessageSearch(ex); !r) return r;
  if (auto r = agent::memory::MigrateTagIndex(ex); !r) return r;
  if (auto r = agent::platformmcp::Migrate(ex); !r) return r;
  return agent::model::MigrateListVersions(ex);
}

Result<> MigrateLan(db::Executor& ex) {
  if (auto r = lan::model::RepairSenderIndexBefore(ex); !r) return r;
  if (auto r = lan::model::MigrateTables(ex); !r) return r;
  return lan::model::CheckSenderIndexAfter(ex);
}

// A migration runs in one transaction on the writer connection: its checks read its own
// changes there (on a reader connection each change of the schema would make the next check
// read the whole schema anew), it commits once, and a failure leaves nothing half done.
database::OpenStep Migration(std::string_view context, Result<> (*migrate)(db::Executor&)) {
  return {context, [migrate](db::Database& db) { return db.ImmediateTransaction([migrate](db::Tx& tx) { return migrate(tx); }); },
          database::StepKind::kMigration};
}

// The catalogue is part of the program: its copy in the tables changes only with the program.
// A failed copy is logged and the start goes on.
Result<> CopyModelCatalogue(db::Database& db) {
  if (auto copied = agent::provider::SyncCatalogProviders(db); !copied)
    log::Errorf("[ModelCatalog] sync providers failed: {}", copied.error().message);
  return Ok();
}

}  // namespace

std::vector<database::OpenStep> SchemaSteps(const config::Settings& settings) {
  return {
      Migration("migrate database", base::model::Migrate),
      Migration("migrate agent database", MigrateAgent),
      Migration("migrate lan database", MigrateLan),
      {"", CopyModelCatalogue, database::StepKind::kMigration},
      {"", [&settings](db::Database& db) { return base::bootstrap::InitData(db, settings); }},
      {"", [](db::Database& db) { return agent::bootstrap::InitData(db); }},
  };
}

std::vector<database::Upkeep::Step> DatabaseUpkeepSteps() {
  return {agent::model::FillMessageSearchStep,
          [](db::Database& db) { return agent::model::MergeMessageSearchStep(db, database::kStepAim); }};
}

void AddDatabaseUpkeep(contract::Lifecycles& lifecycles, const db::DB& db) {
  auto upkeep = std::make_shared<database::Upkeep>(db, DatabaseUpkeepSteps());
  lifecycles.Add({.name = "database.upkeep",
                  .start = [upkeep] {
                    upkeep->Start();
                    return Ok();
                  },
                  .stop = [upkeep] { upkeep->Stop(); }});
}

}  // namespace orv::app
