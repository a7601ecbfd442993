#pragma once
// Triggers that a migration makes anew at every run: each is dropped when it exists and created
// from its present text, so a database from an older build gets the text of this one.
#include <span>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::database {

struct Trigger {
  std::string_view name;
  std::string text;  // the whole CREATE TRIGGER statement
};

// "CREATE TRIGGER <name> <when> BEGIN <body>END": `when` says the event, the table and any WHEN
// clause; `body` is the statements, each ending in "; ".
Trigger TriggerOf(std::string_view name, std::string_view when, std::string_view body);

// Drops and creates each trigger in order, in the caller's transaction.
Result<> MakeTriggersAnew(db::Executor& ex, std::span<const Trigger> triggers);

}  // namespace orv::database
