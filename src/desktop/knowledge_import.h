#pragma once
// Files dropped on the desktop window, copied into a role's or a user's knowledge folder.
#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::contract {
struct ModuleContext;
}

namespace orv::desktop {

// The root is the role's knowledge folder when role_id is set, else the user's (user "1" when
// user_id is empty); target is a folder inside it. Each regular file gets a free name there and
// answers {"name", "path", "size", "sha256"} ("path" relative to the root), written through the
// fence of that user's places. The first failure ends the import; files copied before it stay.
Result<Json> ImportKnowledgeLocalFiles(const contract::ModuleContext& ctx, const std::string& role_id,
                                       const std::string& user_id, const std::string& target,
                                       const std::vector<std::string>& local_paths);

}  // namespace orv::desktop
