#pragma once
// The server's own places, which no path named by a client or a model reaches, whatever folder
// a session or the knowledge base was given (an added "/" included), held as a fence of the
// confined file kit (platform/core/confined.h): by the identity of each folder, never by path
// text. The data folder is sealed whole (settings and keys, the database and its journals,
// caches, export work folders, uploads, help pages, the skill library, avatars, and every
// user's workspaces, knowledge and memory attachments), and so is a database file that lies
// elsewhere. The server's files (settings and keys, the database and its journals, the token
// cache, the Quellor key file in the server account's home) are sealed under any name as well:
// a hard link to one in a user's folder leads nowhere. Opened in it for one user: the user's
// workspaces, knowledge root and memory attachments, the roots the caller names, and the
// knowledge of each role the user may use, read-only unless the user may edit the role. The
// folders of workspaces and of roles' knowledge are sealed as they stand; which of their
// folders is the user's is asked of the database only when a path leads into one, so building
// the fence costs the same however many sessions and roles are stored. The data folder and
// every folder above a sealed place are never moved or removed.
//
//   auto fence = PrivatePlaces(ctx, user_id, {workspace});
//   auto root = confined::Folder::OpenRoot(added, fence);
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/context.h"
#include "platform/core/confined.h"

namespace orv::agent::workspace {

// own_roots: folders of the caller's own (the workspace at hand, the roots a caller hands the
// path rule) opened whole for this request.
std::shared_ptr<const confined::Fence> PrivatePlaces(const ::orv::contract::ModuleContext& ctx, int64_t user_id,
                                                     const std::vector<std::string>& own_roots = {});

// Why a sealed place is not added as a folder of a session or of the knowledge base.
inline constexpr std::string_view kSealedFolder = "该文件夹属于服务器或其他用户，不能添加";
// Whether the user may add path as a folder of a session or of the knowledge base: it is an
// existing folder (else 400 "文件夹不存在") and no sealed place of the server's (the data folder,
// its settings, another user's workspace, this process in /proc: 400 kSealedFolder). A folder
// that only holds sealed places (such as "/") is added; they stay sealed within it.
Result<> CheckAddableFolder(const ::orv::contract::ModuleContext& ctx, int64_t user_id, const std::string& path);

// The user who owns the session; 0 when there is no such session.
int64_t SessionOwner(const ::orv::contract::ModuleContext& ctx, const std::string& session_id);

}  // namespace orv::agent::workspace
