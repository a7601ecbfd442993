#include "modules/agent/knowledge/internal.h"
#include "modules/agent/knowledge/knowledge.h"
#include "modules/agent/kit/prompt_sources.h"

namespace orv::agent::knowledge {

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx) {
  // The sources live among ctx's services, so they borrow ctx (a copy would keep them alive).
  ctx.Service<kit::PromptSourceSlot>().Update([&ctx](kit::PromptSources& s) {
    s.role_root = [](const std::string& role_id) { return RoleRoot(role_id); };
    s.user_root = [](int64_t user_id) { return UserRoot(user_id); };
    s.user_memory_prompt = [&ctx](int64_t user_id) { return UserMemoryPrompt(*ctx.db, user_id); };
    s.user_folders = [&ctx](int64_t user_id) {
      std::vector<std::pair<std::string, std::string>> out;
      for (auto& folder : UserFolders(*ctx.db, user_id))
        out.emplace_back(std::move(folder.name), std::move(folder.path));
      return out;
    };
  });
  MountFileRoutes(group);
  MountAccountRoutes(group);
  MountServeRoute(group);
}

}  // namespace orv::agent::knowledge
