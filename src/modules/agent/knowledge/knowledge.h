#pragma once
// The knowledge base: a folder of files for every agent role and every user below the static
// folder, further folders of the machine that a user registers, and each user's personal
// memory file. Register mounts the "/knowledge-base" routes and gives the system prompt the
// role root, the memory block and the user's folders.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/contract/routes.h"
#include "modules/agent/model/memory.h"
#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::agent::knowledge {

inline constexpr std::string_view kMemoryFileName = "记忆.md";
inline constexpr std::string_view kMemoryFileStart = "# 用户记忆\n";

// StaticDir/agent/knowledge/roles/<role id>, absolute, not created. Empty for a role id that is
// not a valid client role id: such an id names no folder, and never another user's.
std::string RoleRoot(std::string_view role_id);
// StaticDir/agent/knowledge/users/<user id>, absolute, not created.
std::string UserRoot(int64_t user_id);

// The user's memory file, made with its first line when it is not there yet (an existing file
// is never rewritten). Answers its path.
Result<std::string> EnsureUserMemory(int64_t user_id);
struct UserMemory {
  std::string path;
  std::string content;
};
Result<UserMemory> LoadUserMemory(int64_t user_id);
// The user's flag; false when the user cannot be read.
bool PersonalMemoryEnabled(db::Executor& ex, int64_t user_id);
// The memory block of the system prompt: the file's path, its whole content and how the model
// keeps it. Empty when personal memory is off.
Result<std::string> UserMemoryPrompt(db::Executor& ex, int64_t user_id);

// The user's registered folders, oldest first; empty for user 0 or when the query fails.
std::vector<model::KnowledgeFolder> UserFolders(db::Executor& ex, int64_t user_id);

// Shows a folder in the desktop's file manager: "xdg-open" with the folder as its one argument,
// not waited for.
Result<> OpenInFileManager(const std::string& folder);

// The module's blocks of the system prompt: the role's folder (made when missing, and named even
// when it cannot be made; "" for an empty root), the memory block ("" for empty memory), the
// user's mounted folders ("" for none).
std::string RoleKnowledgeBlock(const std::string& root);
std::string UserMemoryBlock(const std::string& memory);
std::string UserFoldersBlock(const std::vector<std::pair<std::string, std::string>>& folders);

// Adds the module's prompt sources (the role's folder when the session's owner may use the role,
// the memory block, the mounted folders) and the knowledge roots of the file tools.
void AddPromptSources(const ::orv::contract::ModuleContext& ctx);

// Mounts the knowledge routes and adds the prompt sources.
void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::knowledge
