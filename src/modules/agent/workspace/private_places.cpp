#include "modules/agent/workspace/private_places.h"

#include "common/identity/user.h"
#include "config/paths.h"
#include "modules/agent/model/role.h"
#include "modules/agent/role/role.h"
#include "modules/agent/workspace/pathrule.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/strings.h"
#include "platform/db/db.h"
#include "platform/db/mapper.h"

namespace orv::agent::workspace {

namespace {

// The database file as a path: the part before any "?" of its connection options.
std::string DatabaseFile(const ::orv::contract::ModuleContext& ctx) {
  std::string db = ctx.settings.Sys.DB;
  db = db.substr(0, db.find('?'));
  if (str::StartsWith(db, "file:")) db = db.substr(5);
  return db.empty() || db == ":memory:" ? std::string() : AbsClean(db);
}

std::vector<std::string> DatabaseFiles(const ::orv::contract::ModuleContext& ctx) {
  std::vector<std::string> files;
  if (const std::string db = DatabaseFile(ctx); !db.empty()) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) files.push_back(db + suffix);
  }
  return files;
}

std::vector<std::string> SealedPlaces(const ::orv::contract::ModuleContext& ctx) {
  std::vector<std::string> sealed = {AbsClean(paths::DataDir()), AbsClean(paths::StaticDir())};
  for (auto& file : DatabaseFiles(ctx)) sealed.push_back(std::move(file));
  return sealed;
}

// The server's files, sealed under any other name too: the settings and keys, the database with
// its journals and the token cache (the LAN identity lives in the database).
std::vector<std::string> KeptFiles(const ::orv::contract::ModuleContext& ctx) {
  const std::string static_dir = AbsClean(paths::StaticDir());
  std::vector<std::string> kept = {static_dir + "/conf", static_dir + "/feishu/token_cache"};
  for (auto& file : DatabaseFiles(ctx)) kept.push_back(std::move(file));
  return kept;
}

// The workspaces of every session of the user.
void AddOwnWorkspaces(const ::orv::contract::ModuleContext& ctx, int64_t user_id,
                      std::vector<confined::Fence::Place>& opened) {
  auto rows = ctx.db->Query("SELECT session_id, workspace_dir FROM agent_sessions WHERE user_id = ?", {db::V(user_id)});
  if (!rows) return;
  for (const auto& row : *rows) {
    std::string name = SanitizeName(row.Text("workspace_dir"));
    if (name.empty()) name = SanitizeName(row.Text("session_id"));
    if (name.empty()) name = "default";
    opened.push_back({WorkspacesDir() + "/" + name, confined::Reach::kFree});
  }
}

// The knowledge of every role the user may use: changed only by those who may edit the role.
void AddRoleKnowledge(const ::orv::contract::ModuleContext& ctx, int64_t user_id, const std::string& knowledge,
                      std::vector<confined::Fence::Place>& opened) {
  auto roles = db::Query(*ctx.db, model::RoleModel()).All();
  if (!roles) return;
  identity::User user;
  user.id = user_id;
  if (auto held = identity::LoadUserRoles(*ctx.db, user_id)) user.roles = std::move(*held);
  for (const auto& r : *roles) {
    if (!role::IsValidRoleId(r.role_id) || !role::CanUseRole(r, user_id)) continue;
    const auto reach = role::CanEditRole(r, user) ? confined::Reach::kFree : confined::Reach::kReadOnly;
    opened.push_back({knowledge + "/roles/" + r.role_id, reach});
  }
}

}  // namespace

std::shared_ptr<const confined::Fence> PrivatePlaces(const ::orv::contract::ModuleContext& ctx, int64_t user_id,
                                                     const std::vector<std::string>& own_roots) {
  std::vector<confined::Fence::Place> opened;
  for (const auto& root : own_roots) {
    if (!str::TrimView(root).empty()) opened.push_back({AbsClean(root), confined::Reach::kFree});
  }
  const std::string static_dir = AbsClean(paths::StaticDir());
  const std::string knowledge = static_dir + "/agent/knowledge";
  if (user_id != 0 && ctx.db) {
    const std::string id = std::to_string(user_id);
    AddOwnWorkspaces(ctx, user_id, opened);
    opened.push_back({knowledge + "/users/" + id, confined::Reach::kFree});
    opened.push_back({static_dir + "/uploads/memories/" + id, confined::Reach::kFree});
    // Last: a role's root handed over as a root of the caller's is still the role's.
    AddRoleKnowledge(ctx, user_id, knowledge, opened);
  }
  return confined::Fence::Build(SealedPlaces(ctx), opened, KeptFiles(ctx));
}

int64_t SessionOwner(const ::orv::contract::ModuleContext& ctx, const std::string& session_id) {
  if (!ctx.db) return 0;
  auto rows = ctx.db->Query("SELECT user_id FROM agent_sessions WHERE session_id = ? LIMIT 1", {db::V(session_id)});
  if (!rows || rows->empty()) return 0;
  return rows->front().Int("user_id");
}

}  // namespace orv::agent::workspace
