#pragma once
// What the route files of the module share: the session check and the steps every file route
// takes (resolving a request path, listing a folder, file names that routes never touch).
#include <memory>
#include <string>
#include <string_view>

#include "common/contract/routes.h"
#include "modules/agent/workspace/pathrule.h"
#include "platform/core/confined.h"
#include "platform/core/result.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::workspace {

inline constexpr size_t kMaxFileBytes = size_t{64} << 20;

// The workspace of the user's session named by the route's "session_id"; 404 "会话不存在"
// when the user has no such session.
Result<std::string> OwnedWorkspace(const ::orv::contract::ModuleContext& ctx, const http::Request& r,
                                   const identity::User& user);

// A request path in the route's mode: confined to the workspace, or through the path rule
// (a refusal answers 403 with the rule's text) when custom is set. Its root is the folder it
// lies in, where writes go through the confined file kit (confined_files.h). A read passes
// kExistingRoot: it makes no folder, also when it is refused.
Result<ResolvedPath> RequestPath(const ::orv::contract::ModuleContext& ctx, const http::Request& r,
                                const std::string& workspace, std::string_view path, bool custom,
                                confined::RootMode how = confined::kCreateRoot);

// The fence of a workspace route: the server's places sealed, the workspace itself opened.
std::shared_ptr<const confined::Fence> WorkspaceFence(const ::orv::contract::ModuleContext& ctx,
                                                      const std::string& workspace);

// Whether a path names a session's folder list (any letter case); the file routes leave it to
// the folder routes.
bool IsFolderListFile(std::string_view abs_path);

// "true" in any letter case.
bool QueryBool(const http::Request& r, std::string_view key);

void MountFileRoutes(::orv::contract::Group& g);    // files.cpp
void MountServeRoutes(::orv::contract::Group& g);   // serve.cpp
void MountFolderRoutes(::orv::contract::Group& g);  // folders.cpp

}  // namespace orv::agent::workspace
