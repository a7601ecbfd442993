/*
 * Builds trigger statements and replaces the triggers of those names in a database.
 */
#include "common/database/triggers.h"

namespace orv::database {

Trigger TriggerOf(std::string_view name, std::string_view when, std::string_view body) {
  // The name is kept as a view, so the caller's characters must outlive the returned Trigger; the
  // text is its own copy.
  return {name, "CREATE TRIGGER " + std::string(name) + " " + std::string(when) + " BEGIN " + std::string(body) + "END"};
}

Result<> MakeTriggersAnew(db::Executor& ex, std::span<const Trigger> triggers) {
  for (const Trigger& trigger : triggers) {
    if (auto r = ex.Exec("DROP TRIGGER IF EXISTS " + std::string(trigger.name)); !r) return Fail(r.error());
    if (auto r = ex.Exec(trigger.text); !r) return Fail(r.error());
  }
  return Ok();
}

}  // namespace orv::database
