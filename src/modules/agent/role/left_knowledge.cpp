// The knowledge folder a deleted role leaves behind, moved aside before its id is taken again.
#include <string>

#include "config/paths.h"
#include "modules/agent/role/role.h"
#include "platform/core/confined.h"
#include "platform/core/logf.h"
#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::agent::role {

namespace {

// Beside the role folders, under a name no role id can take (an id never holds a dot), so no
// route that names a role reaches it.
constexpr std::string_view kSetAsideFolder = ".deleted";

std::string RoleKnowledgeFolders() { return paths::Join(paths::StaticDir(), "agent/knowledge/roles"); }

}  // namespace

Result<> SetAsideLeftKnowledge(db::Executor& ex, std::string_view role_id) {
  if (!IsValidRoleId(role_id)) return Ok();
  auto holders = db::Query(ex, model::RoleModel()).Where("\"role_id\" = ?", {db::V(std::string(role_id))}).Count();
  if (!holders) return Fail(holders.error());
  if (*holders > 0) return Ok();
  auto roles = confined::Folder::OpenServerFolder(RoleKnowledgeFolders());
  if (!roles && roles.error().Is(ErrorCode::kNotFound)) return Ok();
  if (!roles) return Fail(roles.error());
  auto left = roles->Stat(role_id);
  if (!left && left.error().Is(ErrorCode::kNotFound)) return Ok();
  if (!left) return Fail(left.error());
  auto aside = roles->MakeFolders(kSetAsideFolder, 0700);
  if (!aside) return Fail(aside.error());
  const std::string kept = std::string(role_id) + "-" + std::to_string(Time::Now().UnixNano());
  if (auto moved = confined::Rename(*roles, role_id, *aside, kept, confined::Replace::kNo); !moved) return moved;
  log::Printf("[Role] knowledge of an earlier role {} kept at {}/{}", role_id, aside->path(), kept);
  return Ok();
}

}  // namespace orv::agent::role
