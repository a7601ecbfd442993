#include "app/schema.h"

#include "modules/agent/bootstrap/bootstrap.h"
#include "modules/agent/model/last_message.h"
#include "modules/agent/model/list_version.h"
#include "modules/agent/model/migrate.h"
#include "modules/agent/platformmcp/platformmcp.h"
#include "modules/base/bootstrap/bootstrap.h"
#include "modules/base/model/migrate.h"
#include "modules/lan/model/lan.h"

namespace orv::app {

namespace {

Result<> MigrateAgent(db::Database& db) {
  if (auto r = database::RepairChannelRoleIndex(db); !r) return r;
  if (auto r = agent::model::MigrateTables(db); !r) return r;
  if (auto r = agent::model::MigrateLastMessages(db); !r) return r;
  if (auto r = agent::platformmcp::Migrate(db); !r) return r;
  return agent::model::MigrateListVersions(db);
}

Result<> MigrateLan(db::Database& db) {
  if (auto r = lan::model::RepairSenderIndexBefore(db); !r) return r;
  if (auto r = lan::model::MigrateTables(db); !r) return r;
  return lan::model::CheckSenderIndexAfter(db);
}

}  // namespace

std::vector<database::OpenStep> SchemaSteps(const config::Settings& settings) {
  return {
      {"migrate database", [](db::Database& db) { return base::model::Migrate(db); }, true},
      {"migrate agent database", MigrateAgent, true},
      {"migrate lan database", MigrateLan, true},
      {"", [&settings](db::Database& db) { return base::bootstrap::InitData(db, settings); }},
      {"", [](db::Database& db) { return agent::bootstrap::InitData(db); }},
  };
}

}  // namespace orv::app
