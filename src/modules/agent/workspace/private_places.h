#pragma once
// The server's own places, which no path named by a client or a model reaches, whatever folder
// a session or the knowledge base was given (an added "/" included), held as a fence of the
// confined file kit (platform/core/confined.h): by the identity of each folder, never by path
// text. The data folder is sealed whole (settings and keys, the database and its journals,
// caches, export work folders, uploads, help pages, the skill library, avatars, and every
// user's workspaces, knowledge and memory attachments), and so is a database file that lies
// elsewhere. The server's files (settings and keys, the database and its journals, the token
// cache) are sealed under any name as well: a hard link to one in a user's folder leads
// nowhere. Opened in it for one user: the user's workspaces, knowledge root and memory
// attachments, the roots the caller names, and the knowledge of each role the user may use,
// read-only unless the user may edit the role. The data folder and every folder above a sealed
// place are never moved or removed.
//
//   auto fence = PrivatePlaces(ctx, user_id, {workspace});
//   auto root = confined::Folder::OpenRoot(added, fence);
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/contract/context.h"
#include "platform/core/confined.h"

namespace orv::agent::workspace {

// own_roots: folders of the caller's own (the workspace at hand, the roots a caller hands the
// path rule) opened whole for this request.
std::shared_ptr<const confined::Fence> PrivatePlaces(const ::orv::contract::ModuleContext& ctx, int64_t user_id,
                                                     const std::vector<std::string>& own_roots = {});

// The user who owns the session; 0 when there is no such session.
int64_t SessionOwner(const ::orv::contract::ModuleContext& ctx, const std::string& session_id);

}  // namespace orv::agent::workspace
