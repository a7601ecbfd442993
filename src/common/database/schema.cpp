#include "common/database/schema.h"

namespace orv::database {

// The table migrations and seeds go here: administration tables ("migrate database: %w"),
// agent tables ("migrate agent database: %w"), LAN tables ("migrate lan database: %w"), then
// the administration and agent seed data.
Result<> MigrateAndSeed(db::Database& /*db*/, const config::Settings& /*settings*/) { return Ok(); }

}  // namespace orv::database
