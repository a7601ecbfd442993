#pragma once
// Session workspaces: the folder every agent session owns below the static folder, its file
// routes, the outside folders added to a session (".folders.json" at the top of the
// workspace) and the path rule that every module resolves session paths through.
//
//   auto p = workspace::ResolveAuthorizedPathWithRoots(ctx, session_id, path, extra_roots, confined::kExistingRoot);
//   if (!p) return Fail(p.error());   // 403-worthy: p.error().message is the rule's text
//   use p->abs; show p->display
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/routes.h"
#include "modules/agent/model/session.h"
#include "modules/agent/workspace/answers.h"
#include "modules/agent/workspace/pathrule.h"
#include "platform/core/result.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::workspace {

inline constexpr std::string_view kFolderListFile = ".folders.json";

// Process-wide state of the module (a service of the module context): session id -> workspace
// folder name, and one lock per workspace for changes of its folder list. The names are kept
// for at most kKeptNames sessions (deleted ones among them), then the cache starts afresh.
class WorkspaceState {
 public:
  static constexpr size_t kKeptNames = 4096;
  void Reset();
  std::string CachedName(const std::string& session_id) const;  // empty when unknown
  void Remember(const std::string& session_id, const std::string& name);
  // The lock that serialises read-modify-write of one workspace's folder list.
  std::shared_ptr<std::mutex> FolderListLock(const std::string& workspace);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> names_;
  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// A folder name as the file system may take it: trimmed of white space, then of slashes and
// backslashes at both ends; empty when nothing is left or it holds "..", "/" or "\".
std::string SanitizeName(std::string_view name);

// The absolute folder that holds every workspace: StaticDir/agent/workspaces.
std::string WorkspacesDir();
// The absolute workspace folder of a session id (not created): the session's "workspace_dir",
// else the id itself, else "default". Names are cached per id.
std::string WorkspaceRoot(const ::orv::contract::ModuleContext& ctx, std::string_view session_id);
// The same from a session row, without a database look-up; remembers the name for its id.
std::string WorkspaceRootForSession(const ::orv::contract::ModuleContext& ctx, const model::Session& session);

// The session's added folders as stored (a JSON array of objects; empty when the file is
// missing or no such array).
Json AddedFolders(const ::orv::contract::ModuleContext& ctx, const std::string& session_id);
// The system prompt's block of those folders: "" when the list is empty (or not a list).
std::string AddedFoldersBlock(const Json& folders);
// Writes a folder list whole (workspace created first). The caller holds FolderListLock.
Result<> WriteFolders(const std::string& workspace, const Json& folders);

// The path rule for a session: its workspace, its added folders and the caller's extra roots
// (pathrule.h), held through the fence of the server's private places (private_places.h) for
// the session's owner, whatever folder was added. Errors carry kOutsideWorkspace or
// kNotAuthorized and ErrorCode::kForbidden. A caller that only reads passes kExistingRoot: a
// workspace or added folder that is not there is then not made (a removed one stays removed).
Result<ResolvedPath> ResolveAuthorizedPathWithRoots(const ::orv::contract::ModuleContext& ctx,
                                                    const std::string& session_id, std::string_view path,
                                                    const std::vector<std::string>& extra_roots,
                                                    confined::RootMode how);
// The same for a session row at hand (its owner and folder taken from it).
Result<ResolvedPath> ResolveAuthorizedPathWithRoots(const ::orv::contract::ModuleContext& ctx,
                                                    const model::Session& session, std::string_view path,
                                                    const std::vector<std::string>& extra_roots,
                                                    confined::RootMode how);
// HoldConfined (pathrule.h) for a folder of a user's (a knowledge root, an added or registered
// folder), held through the fence of the server's private places for that user
// (private_places.h): refused with kNotAuthorized and ErrorCode::kForbidden when the way to it
// enters one; a sub holding a NUL byte is refused with kOutsideWorkspace, kForbidden too.
// A read passes kExistingRoot: it makes nothing, also when it is refused.
Result<ResolvedPath> ConfineForUser(const ::orv::contract::ModuleContext& ctx, int64_t user_id,
                                    const std::string& folder, std::string_view sub,
                                    confined::RootMode how = confined::kCreateRoot);
Result<ResolvedPath> ResolveAuthorizedPath(const ::orv::contract::ModuleContext& ctx, const std::string& session_id,
                                           std::string_view path, confined::RootMode how = confined::kCreateRoot);

// Rewrites the member's folder list: its own entries kept, the group's workspace and the
// group's added folders appended with "source": "group".
Result<> SyncGroupAccess(const ::orv::contract::ModuleContext& ctx, const std::string& member_session_id,
                         const std::string& group_session_id);

// A copied file: the path stored, its size and its SHA-256 in hex.
struct CopiedFile {
  std::string stored;
  int64_t size = 0;
  std::string sha256;
};
// Where a dropped file of a name goes, held by the path rule.
using DropTarget = std::function<Result<ResolvedPath>(const std::string& name)>;
// Copies local files (dropped on the desktop window) to the places target_of names, all or
// nothing: each is read through the fence of the user's places (the server's own files and
// other users' places are refused with kNotAuthorized), a piece at a time, and written under a
// free name ("stem (n).ext"); a failure takes back the files copied before it. Blank paths are
// skipped; a folder is refused with "暂不支持拖入文件夹: <name>".
Result<std::vector<CopiedFile>> CopyDroppedFiles(const ::orv::contract::ModuleContext& ctx, int64_t user_id,
                                                 const std::vector<std::string>& own_roots,
                                                 const std::vector<std::string>& local_paths, const DropTarget& target_of);
// Copies files dropped on the desktop window into target_folder of the session's workspace
// (or, with custom, any folder the path rule allows) through CopyDroppedFiles, as the session's
// owner. Answers a record per file: "name", "path", "size", "sha256", "mime_type".
Result<Json> ImportLocalFiles(const ::orv::contract::ModuleContext& ctx, const std::string& session_id,
                              const std::string& target_folder, bool custom, const std::vector<std::string>& local_paths);

// The user of a plain address (a preview or link the browser loads without a bearer header):
// the "Authorization" header, else the "access_token" query parameter.
Result<identity::User> PlainAddressUser(const ::orv::contract::ModuleContext& ctx, const http::Request& r);
// Its refusals, as the API document words them.
inline constexpr const char* kPlainAddressNoToken =
    "No token in the Authorization header or the access_token query, or one that is invalid, expired or signed out";
inline constexpr const char* kPlainAddressDisabled = "The token's user is disabled";

// The entries of a held folder (pathrule.h) in byte order of their names, paths relative to
// shown_root; with_is_dir adds "is_dir". Read from the folder the check held, so a folder on
// the way that became a link lists nothing. A folder that cannot be read lists nothing.
std::vector<FileEntry> ListFolder(const ResolvedPath& folder, const std::string& shown_root, bool with_is_dir);

// The content of a held file as the content routes answer it: the text when it is valid UTF-8,
// else Base64. 404 "文件不存在" for anything but a readable file, 413 beyond 64 MiB.
Result<FileContent> ContentAnswer(const ResolvedPath& file);

// A file operation that failed, as a route answers it: "<operation> <given>: <cause>", the path
// as the client gave it, never where it lies on the machine (the log keeps that and resolved).
// A link met on the way below the root is answered as `refused`; nothing there 404, a path that
// cannot be used so (a file on the way, a folder where a file is wanted, a name too long) 400,
// a name taken 409, anything else 500.
Error FileOperationFailed(std::string_view operation, std::string_view given, std::string_view resolved,
                          const Error& e, Error refused);

// Answers the file or folder that rel names inside root (confined to it, held through fence)
// as user content: never sniffed, pages and drawings sandboxed; byte ranges and conditional
// requests as for any static file. A folder address gets its trailing slash, then its
// index.html or a listing.
void ServeUserContent(http::ResponseWriter& w, const http::Request& r, const std::string& root, std::string_view rel,
                      const std::shared_ptr<const confined::Fence>& fence);

// Mounts the workspace and folder routes and installs the added-folders prompt source.
void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::workspace
