/*
 * Turns a session into its workspace folder and resolves the paths that session may use. The
 * folder name comes from the session's stored record or its id and is kept in WorkspaceState, so
 * lookups by id and by record agree. Path requests read the folder list kept in the workspace, add
 * the caller's extra roots and hand both to ResolvePath behind a fence built for the session's
 * owner. Code that rewrites a folder list must hold that workspace's FolderListLock from its read
 * to its write.
 */
#include "modules/agent/workspace/workspace.h"

#include "config/paths.h"
#include "modules/agent/workspace/private_places.h"
#include "platform/core/confined.h"
#include "platform/core/strings.h"
#include "platform/db/db.h"
#include "platform/json/json.h"

namespace orv::agent::workspace {

// Clears the names only. The folder list mutexes stay, so a thread holding one still excludes
// those who ask for it later.
void WorkspaceState::Reset() {
  std::unique_lock lock(mu_);
  names_.clear();
}

// An empty answer means a miss: DirName and WorkspaceRootForSession never remember an empty name,
// falling back to "default".
std::string WorkspaceState::CachedName(const std::string& session_id) const {
  std::shared_lock lock(mu_);
  auto it = names_.find(session_id);
  return it == names_.end() ? std::string() : it->second;
}

void WorkspaceState::Remember(const std::string& session_id, const std::string& name) {
  std::unique_lock lock(mu_);
  // At the bound the whole map is dropped, which costs only fresh lookups. An id already present
  // is overwritten without this, since the map does not grow.
  if (names_.size() >= kKeptNames && !names_.contains(session_id)) names_.clear();
  names_[session_id] = name;
}

// Hands out the mutex unlocked, so locks_mu_ is held just for the lookup and work on one workspace
// does not hold up another. The key is the path text: callers must spell the workspace alike, as
// WorkspaceRoot does.
std::shared_ptr<std::mutex> WorkspaceState::FolderListLock(const std::string& workspace) {
  std::lock_guard lock(locks_mu_);
  auto& slot = locks_[workspace];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Strips white space, then separators at both ends, and refuses what still holds a separator or
// "..": " /a/ " gives "a", while "a/b" and "a..b" give "".
std::string SanitizeName(std::string_view name) {
  std::string_view t = str::TrimView(name);
  while (!t.empty() && (t.front() == '/' || t.front() == '\\')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
  if (t.empty() || t.find("..") != std::string_view::npos || t.find_first_of("/\\") != std::string_view::npos) return "";
  return std::string(t);
}

std::string WorkspacesDir() { return AbsClean(paths::Join(paths::StaticDir(), "agent/workspaces")); }

namespace {

// An absent row and a name SanitizeName refuses both give "", which sends DirName on to the
// session id.
std::string StoredDirName(const ::orv::contract::ModuleContext& ctx, const std::string& session_id) {
  if (!ctx.db) return "";
  auto rows = ctx.db->Query("SELECT workspace_dir FROM agent_sessions WHERE session_id = ? LIMIT 1", {db::V(session_id)});
  if (!rows || rows->empty()) return "";
  return SanitizeName(rows->front().Text("workspace_dir"));
}

// Tries the cache, the stored name, the id, then "default": "s1" without a stored name gives "s1",
// and "a/b" gives "default".
std::string DirName(const ::orv::contract::ModuleContext& ctx, std::string_view session_id) {
  const std::string id = str::Trim(session_id);
  if (id.empty()) return "default";
  auto& state = ctx.Service<WorkspaceState>();
  if (std::string cached = state.CachedName(id); !cached.empty()) return cached;
  std::string name = StoredDirName(ctx, id);
  if (name.empty()) name = SanitizeName(id);
  if (name.empty()) name = "default";
  state.Remember(id, name);
  return name;
}

}  // namespace

std::string WorkspaceRoot(const ::orv::contract::ModuleContext& ctx, std::string_view session_id) {
  return WorkspacesDir() + "/" + DirName(ctx, session_id);
}

// Takes the name from the record in hand, without a query, in DirName's order of fallbacks.
// Remembering it replaces an older cached name, so later lookups by id reach the same folder.
std::string WorkspaceRootForSession(const ::orv::contract::ModuleContext& ctx, const model::Session& session) {
  std::string name = SanitizeName(session.workspace_dir);
  if (name.empty()) name = SanitizeName(session.session_id);
  if (name.empty()) name = "default";
  const std::string id = str::Trim(session.session_id);
  if (!id.empty()) ctx.Service<WorkspaceState>().Remember(id, name);
  return WorkspacesDir() + "/" + name;
}

namespace {

constexpr size_t kMaxFolderListBytes = size_t{4} << 20;

// All or nothing: an unreadable file, bad JSON or a single element that is no object gives an
// empty list. Callers may therefore read fields of each element without checking its type.
Json ReadFolders(const std::string& workspace) {
  // Through the kit: a link in the list's place (one a command made) never lends its target's list.
  auto text = confined::ReadServerFile(workspace, kFolderListFile, kMaxFolderListBytes);
  if (!text) return Json::array();
  auto parsed = json::Parse(*text);
  if (!parsed || !parsed->is_array()) return Json::array();
  for (const auto& e : *parsed) {
    if (!e.is_object()) return Json::array();
  }
  return *parsed;
}

std::vector<std::string> FolderPaths(const Json& folders) {
  std::vector<std::string> out;
  for (const auto& e : folders) {
    std::string p = json::GetString(e, "path");
    if (!str::TrimView(p).empty()) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

Json AddedFolders(const ::orv::contract::ModuleContext& ctx, const std::string& session_id) {
  return ReadFolders(WorkspaceRoot(ctx, session_id));
}

// Takes no lock itself. A failed encoding returns before the stored list is touched.
Result<> WriteFolders(const std::string& workspace, const Json& folders) {
  auto text = json::Encode(json::SortedKeys(folders), {.indent = true});
  if (!text) return Fail(text.error());
  return confined::ReplaceServerFile(workspace, kFolderListFile, *text);
}

namespace {

Result<ResolvedPath> ResolveForOwner(const ::orv::contract::ModuleContext& ctx, const std::string& ws, int64_t owner,
                                     std::string_view path, const std::vector<std::string>& extra_roots,
                                     confined::RootMode how) {
  std::vector<std::string> roots = FolderPaths(ReadFolders(ws));
  roots.insert(roots.end(), extra_roots.begin(), extra_roots.end());
  // Listed folders only widen where a path may lie. The fence opens just the workspace as the
  // caller's own, so a sealed place stays sealed even when it is listed.
  return ResolvePath(ws, roots, path, PrivatePlaces(ctx, owner, {ws}), how);
}

}  // namespace

Result<ResolvedPath> ResolveAuthorizedPathWithRoots(const ::orv::contract::ModuleContext& ctx,
                                                    const std::string& session_id, std::string_view path,
                                                    const std::vector<std::string>& extra_roots,
                                                    confined::RootMode how) {
  // An unknown session has owner 0, for whom the fence opens no user's places beyond the
  // workspace.
  return ResolveForOwner(ctx, WorkspaceRoot(ctx, session_id), SessionOwner(ctx, session_id), path, extra_roots, how);
}

Result<ResolvedPath> ResolveAuthorizedPathWithRoots(const ::orv::contract::ModuleContext& ctx,
                                                    const model::Session& session, std::string_view path,
                                                    const std::vector<std::string>& extra_roots,
                                                    confined::RootMode how) {
  return ResolveForOwner(ctx, WorkspaceRootForSession(ctx, session), session.user_id, path, extra_roots, how);
}

Result<ResolvedPath> ConfineForUser(const ::orv::contract::ModuleContext& ctx, int64_t user_id,
                                    const std::string& folder, std::string_view sub, confined::RootMode how) {
  // Refused outright, whereas HoldConfined would put a path that leaves the folder on the folder
  // itself.
  if (HoldsNul(sub)) return Fail(std::string(kOutsideWorkspace), ErrorCode::kForbidden);
  return HoldConfined(folder, sub, PrivatePlaces(ctx, user_id), how);
}

Result<ResolvedPath> ResolveAuthorizedPath(const ::orv::contract::ModuleContext& ctx, const std::string& session_id,
                                           std::string_view path, confined::RootMode how) {
  return ResolveAuthorizedPathWithRoots(ctx, session_id, path, {}, how);
}

// Rebuilds the group's share of the member's list: entries marked "group" are dropped and added
// anew, so repeated calls add no duplicates and folders the group gave up disappear.
Result<> SyncGroupAccess(const ::orv::contract::ModuleContext& ctx, const std::string& member_session_id,
                         const std::string& group_session_id) {
  const std::string member_ws = WorkspaceRoot(ctx, member_session_id);
  const std::string group_ws = WorkspaceRoot(ctx, group_session_id);
  // Held until the list is written, or a change made under the same lock in between would be lost.
  auto lock = ctx.Service<WorkspaceState>().FolderListLock(member_ws);
  std::lock_guard guard(*lock);
  Json out = Json::array();
  for (const auto& e : ReadFolders(member_ws)) {
    if (json::GetString(e, "source") != "group") out.push_back(e);
  }
  out.push_back(Json{{"name", "群公共工作区"}, {"path", group_ws}, {"source", "group"}});
  for (const auto& e : ReadFolders(group_ws)) {
    const std::string p = str::Trim(json::GetString(e, "path"));
    if (p.empty()) continue;
    std::string name = str::Trim(json::GetString(e, "name"));
    // An entry without a name is labelled by its path's last element: "/srv/docs/" gives "docs".
    if (name.empty()) {
      std::string_view sv = p;
      while (sv.size() > 1 && (sv.back() == '/' || sv.back() == '\\')) sv.remove_suffix(1);
      name = std::string(sv.substr(sv.find_last_of("/\\") == std::string_view::npos ? 0 : sv.find_last_of("/\\") + 1));
    }
    out.push_back(Json{{"name", "群挂载 / " + name}, {"path", p}, {"source", "group"}});
  }
  return WriteFolders(member_ws, out);
}

}  // namespace orv::agent::workspace
