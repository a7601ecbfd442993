/*
 * Carries a request from its session id to a place on disk and connects workspaces with the
 * session module. OwnedWorkspace yields the root of a session the user may use, RequestPath turns
 * a client's path under that root into a held ResolvedPath, and ListFolder reads a folder so held.
 * Register resets the shared WorkspaceState first, then hands the prompt and group turns functions
 * that read folders through ctx, and mounts the routes last.
 */
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "common/response/response.h"
#include "config/paths.h"
#include "modules/agent/kit/prompt_sources.h"
#include "modules/agent/session/group_workspace.h"
#include "modules/agent/session/session.h"
#include "modules/agent/workspace/confined_files.h"
#include "modules/agent/workspace/private_places.h"
#include "modules/agent/workspace/routes_internal.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::agent::workspace {

// The root is derived from the session that the owner lookup returned, not from the id in the
// request, so a failed lookup ends here without a path.
Result<std::string> OwnedWorkspace(const ::orv::contract::ModuleContext& ctx, const http::Request& r,
                                   const identity::User& user) {
  auto session = session::OwnedSession(*ctx.db, user, r.Param("session_id"));
  if (!session) return Fail(session.error());
  return WorkspaceRootForSession(ctx, *session);
}

// The two modes treat a path that leads out differently: without custom, HoldConfined falls back
// to the workspace itself, while with custom the path is resolved for the session and a refusal is
// returned as an HTTP answer.
Result<ResolvedPath> RequestPath(const ::orv::contract::ModuleContext& ctx, const http::Request& r,
                                 const std::string& workspace, std::string_view path, bool custom,
                                 confined::RootMode how) {
  // Has to come before HoldConfined, which takes a path with a NUL as the workspace itself and
  // would answer for the wrong place.
  if (HoldsNul(path)) return Fail(NulInPath());
  if (!custom) {
    auto held = HoldConfined(workspace, path, WorkspaceFence(ctx, workspace), how);
    if (!held) return Fail(RefusalAnswer(held.error()));
    return held;
  }
  auto resolved = ResolveAuthorizedPath(ctx, r.Param("session_id"), path, how);
  if (!resolved) return Fail(RefusalAnswer(resolved.error()));
  return resolved;
}

// No particular user is named: the id passed is 0 and the workspace is the one own root.
std::shared_ptr<const confined::Fence> WorkspaceFence(const ::orv::contract::ModuleContext& ctx,
                                                      const std::string& workspace) {
  return PrivatePlaces(ctx, 0, {workspace});
}

// Goes by the last element alone, so the name counts in a subfolder too. Case is ignored because
// some file systems open the same file under another casing.
bool IsFolderListFile(std::string_view abs_path) {
  auto slash = abs_path.rfind('/');
  return str::EqualFold(abs_path.substr(slash == std::string_view::npos ? 0 : slash + 1), kFolderListFile);
}

// Just "true", in whatever casing, counts as set; "1", "yes" and an absent parameter are false.
bool QueryBool(const http::Request& r, std::string_view key) { return str::EqualFold(r.Query(key), "true"); }

namespace {

Time LocalTime(const struct timespec& ts) {
  struct tm tm {};
  ::localtime_r(&ts.tv_sec, &tm);
  // The offset is the one in force at that moment, not today's, so a summer file keeps its summer
  // offset when it is listed in winter.
  return Time::FromUnix(ts.tv_sec, ts.tv_nsec, static_cast<int>(tm.tm_gmtoff));
}

}  // namespace

// A folder that cannot be opened or read gives an empty list, so callers cannot tell that case
// from an empty folder.
std::vector<FileEntry> ListFolder(const ResolvedPath& folder, const std::string& shown_root, bool with_is_dir) {
  auto held = OpenFolderAt(folder);
  if (!held) return {};
  auto entries = held->List();
  if (!entries) return {};
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<FileEntry> out;
  for (const auto& entry : *entries) {
    // The root is left out of the join, which gives "/etc" rather than "//etc".
    const std::string abs = (folder.abs == "/" ? "" : folder.abs) + "/" + entry.name;
    struct stat st = entry.st;
    // A link is described by what it leads to when that lies in the root, else as itself.
    if (S_ISLNK(st.st_mode)) {
      auto real = confined::RealPath(abs);
      const std::string& root = folder.folder->path();
      if (real && LiesWithin(*real, root)) {
        // The target is looked at through the held root, by its path relative to that root. If
        // this fails, or the link leads outside, st stays the link's own and the entry is listed
        // as a file.
        if (auto target = folder.folder->Stat(RelativeDisplay(*real, root))) st = *target;
      }
    }
    const bool dir = S_ISDIR(st.st_mode);
    const Time modified = LocalTime(st.st_mtim);
    out.push_back(FileEntry{.name = entry.name,
                            .path = RelativeDisplay(abs, shown_root),
                            .type = dir ? "directory" : "file",
                            .is_dir = with_is_dir ? std::optional<bool>(dir) : std::nullopt,
                            .size = static_cast<int64_t>(st.st_size),
                            .modified = modified,
                            .modified_at = modified});
  }
  return out;
}

namespace {

// A folder entry's member as the prompt prints it: text as it is, a missing (or null) value as
// "<nil>", anything else as its JSON text.
std::string PlainText(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return "<nil>";
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  // Keeps '<', '>' and '&' readable in the prompt instead of as escapes.
  auto text = json::Encode(*it, {.escape_html = false});
  return text ? std::move(*text) : std::string("<nil>");
}

}  // namespace

// An empty list gives no text at all, so the prompt has no heading without entries. One folder
// gives the heading and "- docs: /srv/docs", with no line break at the end.
std::string AddedFoldersBlock(const Json& folders) {
  if (!folders.is_array() || folders.empty()) return "";
  std::string out = "当前会话已授权以下附加目录，文件工具可使用这些绝对路径：\n";
  bool first = true;
  for (const Json& entry : folders) {
    if (!first) out += '\n';
    first = false;
    out += "- " + PlainText(entry, "name") + ": " + PlainText(entry, "path");
  }
  return out;
}

// ctx is captured by reference in the functions handed out here, so it must outlive the prompts
// and group turns that call them.
void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx) {
  ctx.Service<WorkspaceState>().Reset();
  // The steps live among ctx's services, so they borrow ctx (a copy would keep them alive).
  ctx.Service<kit::PromptSources>().Add({"added_folders", kit::prompt_order::kAddedFolders,
                                         [&ctx](const model::Session& s) {
                                           return AddedFoldersBlock(AddedFolders(ctx, s.session_id));
                                         }});
  // What the group turns of the session module need of workspaces.
  ctx.Service<session::GroupWorkspaceSlot>().Set(session::GroupWorkspaceFunctions{
      .root = [&ctx](const model::Session& s) { return WorkspaceRootForSession(ctx, s); },
      .added_folders = [&ctx](const std::string& session_id) { return AddedFolders(ctx, session_id); },
      .sync_access = [&ctx](const std::string& member, const std::string& group_session) {
        return SyncGroupAccess(ctx, member, group_session);
      },
  });
  MountFileRoutes(group);
  MountServeRoutes(group);
  MountFolderRoutes(group);
}

}  // namespace orv::agent::workspace
