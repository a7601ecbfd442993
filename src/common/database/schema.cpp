/*
 * Runs the migrations of the three table groups one after another, then the seeds, and stops at
 * the first failure. Seeding comes last because it writes into tables that the migrations make.
 */
#include "common/database/schema.h"

#include "common/database/database.h"
#include "modules/agent/bootstrap/bootstrap.h"
#include "modules/agent/model/migrate.h"
#include "modules/base/bootstrap/bootstrap.h"
#include "modules/base/model/migrate.h"
#include "modules/lan/model/lan.h"

namespace orv::database {

namespace {

Result<> MigrateAgent(db::Database& db) {
  if (auto r = RepairChannelRoleIndex(db); !r) return r;
  return agent::model::MigrateTables(db);
}

// The table migration sits between a repair of the sender index and a check of it, so success here
// means the check passed on the migrated tables.
Result<> MigrateLan(db::Database& db) {
  if (auto r = RepairLanSenderIndexBefore(db); !r) return r;
  if (auto r = lan::model::MigrateTables(db); !r) return r;
  return CheckLanSenderIndexAfter(db);
}

}  // namespace

Result<> MigrateAndSeed(db::Database& db, const config::Settings& settings) {
  if (auto r = base::model::Migrate(db); !r) return std::unexpected(Wrap("migrate database", r.error()));
  if (auto r = MigrateAgent(db); !r) return std::unexpected(Wrap("migrate agent database", r.error()));
  if (auto r = MigrateLan(db); !r) return std::unexpected(Wrap("migrate lan database", r.error()));
  if (auto r = base::bootstrap::InitData(db, settings); !r) return r;
  return agent::bootstrap::InitData(db);
}

}  // namespace orv::database
