#pragma once
// The tables of the database and their seed data, run by Open after the database is opened.
#include "config/settings.h"
#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::database {

// Migrates the administration, agent and LAN tables, then seeds the administration and agent
// data. Failures come back already wrapped ("migrate database: ...").
Result<> MigrateAndSeed(db::Database& db, const config::Settings& settings);

}  // namespace orv::database
