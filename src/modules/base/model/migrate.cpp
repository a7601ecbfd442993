#include "modules/base/model/migrate.h"

#include "modules/base/model/department.h"
#include "modules/base/model/dictionary.h"
#include "modules/base/model/scheduled_task.h"
#include "common/settings_group/system_config.h"
#include "common/identity/user.h"

namespace orv::base::model {

namespace {

// A table of a model, or (for the link tables, whose composite primary keys the mapper's table
// definitions do not express) a CREATE TABLE statement.
struct Step {
  const db::TableDef* def = nullptr;
  std::string_view create_sql;
};

}  // namespace

Result<> Migrate(db::Executor& ex) {
  const Step steps[] = {
      {&identity::UserModel().Def(), {}},
      {&identity::RoleModel().Def(), {}},
      {&identity::PermissionModel().Def(), {}},
      {nullptr, identity::UserRolesCreateSQL()},
      // The holders of a role, found from the role (the check that an administrator remains).
      {nullptr, "CREATE INDEX IF NOT EXISTS \"idx_user_roles_role_id\" ON \"user_roles\"(\"role_id\")"},
      {nullptr, identity::RolePermissionsCreateSQL()},
      {&settings_group::SystemConfigModel().Def(), {}},
      {&DepartmentModel().Def(), {}},
      {&FileModel().Def(), {}},
      {&DictionaryTypeModel().Def(), {}},
      {&DictionaryItemModel().Def(), {}},
      {&ScheduledTaskModel().Def(), {}},
      {&ScheduledTaskLogModel().Def(), {}},
  };
  for (const auto& step : steps) {
    if (step.def) {
      if (auto r = db::Migrate(ex, *step.def); !r) return r;
    } else if (auto r = ex.Exec(step.create_sql); !r) {
      return std::unexpected(r.error());
    }
  }
  return {};
}

}  // namespace orv::base::model
