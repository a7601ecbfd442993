#pragma once
// The tables of the database and their seed data, run by database::Open after the database is
// opened.
#include <vector>

#include "common/contract/lifecycle.h"
#include "common/database/database.h"
#include "common/database/upkeep.h"
#include "config/settings.h"

namespace orv::app {

// Migrates the administration, agent and LAN tables and copies the model catalogue's providers
// into them (skipped together when the database is as this program left it), then seeds the
// administration and agent data. Migration failures come back wrapped ("migrate database:
// ..."). The steps keep a reference to settings.
std::vector<database::OpenStep> SchemaSteps(const config::Settings& settings);

// The database's work at idle moments besides giving space back: the message search index of
// older messages filled, then merged whole once deletes call for it.
std::vector<database::Upkeep::Step> DatabaseUpkeepSteps();

// The database's work at idle moments (common/database/upkeep.h), from the server's start to
// before its database closes: the steps above, then space given back.
void AddDatabaseUpkeep(contract::Lifecycles& lifecycles, const db::DB& db);

}  // namespace orv::app
