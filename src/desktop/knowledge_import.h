#pragma once
// Files dropped on the desktop window, copied into a role's or the signed-in user's knowledge
// folder.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::contract {
struct ModuleContext;
}

namespace orv::desktop {

// As the signed-in user (0: nobody, refused with "请先登录"): user_id, the id the page names,
// must be empty or that user's. The root is the role's knowledge folder when role_id is set
// (written only when the user may edit the role), else the user's; target is a folder inside
// it. The files are copied all or nothing, read through the fence of the user's places (never
// the server's own files), each under a free name; each answers {"name", "path", "size",
// "sha256"} ("path" relative to the root).
Result<Json> ImportKnowledgeLocalFiles(const contract::ModuleContext& ctx, int64_t signed_in, const std::string& role_id,
                                       const std::string& user_id, const std::string& target,
                                       const std::vector<std::string>& local_paths);

}  // namespace orv::desktop
