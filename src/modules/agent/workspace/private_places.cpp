#include "modules/agent/workspace/private_places.h"

#include <optional>

#include "common/identity/user.h"
#include "common/response/response.h"
#include "config/paths.h"
#include "modules/agent/profiles/quellor_home.h"
#include "modules/agent/role/role.h"
#include "modules/agent/workspace/outside_places.h"
#include "modules/agent/workspace/pathrule.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/files.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/db.h"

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

// The folders other users registered as knowledge outside the data folder, where they really
// lie: theirs, whichever folder holding one this user added (in the data folder the fence
// itself decides whose a folder is). When the store cannot say, everything outside the data
// folder is taken as someone else's for this request.
std::vector<std::string> OthersKnowledgeFolders(const ::orv::contract::ModuleContext& ctx, int64_t user_id) {
  std::vector<std::string> folders;
  if (!ctx.db) return folders;
  auto rows = ctx.db->Query("SELECT path FROM agent_knowledge_folders WHERE user_id <> ?", {db::V(user_id)});
  if (!rows) {
    log::Printf("[workspace] other users' knowledge folders could not be read, every added folder is sealed: {}",
                rows.error().message);
    return {"/"};
  }
  const std::string data = confined::RealPath(AbsClean(paths::DataDir())).value_or(AbsClean(paths::DataDir()));
  for (const auto& row : *rows) {
    auto real = confined::RealPath(AbsClean(row.Text("path")));
    if (real && !files::IsWithin(*real, data)) folders.push_back(std::move(*real));
  }
  return folders;
}

std::vector<std::string> SealedPlaces(const ::orv::contract::ModuleContext& ctx, int64_t user_id) {
  std::vector<std::string> sealed = {AbsClean(paths::DataDir()), AbsClean(paths::StaticDir())};
  for (auto& file : DatabaseFiles(ctx)) sealed.push_back(std::move(file));
  for (auto& folder : OthersKnowledgeFolders(ctx, user_id)) sealed.push_back(std::move(folder));
  for (const auto& folder : ctx.Service<OutsidePlaces>().All()) sealed.push_back(AbsClean(folder));
  return sealed;
}

// The server's files, sealed under any other name too: the settings and keys, the database with
// its journals, the token cache (the LAN identity lives in the database) and the key file the
// Quellor install writes a user's model key to, which lies in the server account's home.
std::vector<std::string> KeptFiles(const ::orv::contract::ModuleContext& ctx) {
  const std::string static_dir = AbsClean(paths::StaticDir());
  std::vector<std::string> kept = {static_dir + "/conf", static_dir + "/feishu/token_cache"};
  for (auto& file : DatabaseFiles(ctx)) kept.push_back(std::move(file));
  if (auto quellor_keys = acp::QuellorKeyFile()) kept.push_back(AbsClean(*quellor_keys));
  return kept;
}

// The folder named `name` among the workspaces is the user's when one of the user's sessions
// has it as its workspace: its "workspace_dir", else its id (both unique).
std::optional<confined::Reach> OwnWorkspace(const db::DB& db, int64_t user_id, const std::string& name) {
  if (SanitizeName(name) != name) return std::nullopt;
  auto rows = db->Query(
      "SELECT session_id, workspace_dir FROM agent_sessions WHERE user_id = ? AND (workspace_dir = ? OR session_id = ?)",
      {db::V(user_id), db::V(name), db::V(name)});
  if (!rows) return std::nullopt;
  for (const auto& row : *rows) {
    std::string dir = SanitizeName(row.Text("workspace_dir"));
    if (dir.empty()) dir = SanitizeName(row.Text("session_id"));
    if (dir == name) return confined::Reach::kFree;
  }
  return std::nullopt;
}

// The knowledge folder of the role named `name`, for a user who may use the role: changed only
// by those who may edit it.
std::optional<confined::Reach> RoleKnowledge(const db::DB& db, int64_t user_id, const std::string& name) {
  if (!role::IsValidRoleId(name)) return std::nullopt;
  auto found = role::FindUsableRole(*db, user_id, name);
  if (!found || !*found) return std::nullopt;
  identity::User user;
  user.id = user_id;
  if (auto held = identity::LoadUserRoles(*db, user_id)) user.roles = std::move(*held);
  return role::CanEditRole(**found, user) ? confined::Reach::kFree : confined::Reach::kReadOnly;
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
  // Every session's workspace and every role's knowledge stay sealed where they stand; the
  // record behind a folder there is looked up only when a path leads into it. A root of the
  // caller's that lies there (a role's knowledge handed over as the caller's) has the record's
  // reach.
  std::vector<confined::Fence::Shelf> shelves;
  if (user_id != 0 && ctx.db) {
    const std::string id = std::to_string(user_id);
    opened.push_back({knowledge + "/users/" + id, confined::Reach::kFree});
    opened.push_back({static_dir + "/uploads/memories/" + id, confined::Reach::kFree});
    const db::DB db = ctx.db;
    shelves.push_back({WorkspacesDir(), [db, user_id](const std::string& name) { return OwnWorkspace(db, user_id, name); }});
    shelves.push_back(
        {knowledge + "/roles", [db, user_id](const std::string& name) { return RoleKnowledge(db, user_id, name); }});
  }
  return confined::Fence::Build(SealedPlaces(ctx, user_id), opened, KeptFiles(ctx), std::move(shelves));
}

Result<> CheckAddableFolder(const ::orv::contract::ModuleContext& ctx, int64_t user_id, const std::string& path) {
  auto held = confined::Folder::OpenRoot(path, PrivatePlaces(ctx, user_id));
  if (!held) return Fail(response::BadRequest("文件夹不存在"));
  if (held->reach() == confined::Reach::kSealed) return Fail(response::BadRequest(std::string(kSealedFolder)));
  return Ok();
}

int64_t SessionOwner(const ::orv::contract::ModuleContext& ctx, const std::string& session_id) {
  if (!ctx.db) return 0;
  auto rows = ctx.db->Query("SELECT user_id FROM agent_sessions WHERE session_id = ? LIMIT 1", {db::V(session_id)});
  if (!rows || rows->empty()) return 0;
  return rows->front().Int("user_id");
}

}  // namespace orv::agent::workspace
