#include "config/paths.h"
#include "modules/agent/kit/prompt_sources.h"
#include "modules/agent/knowledge/internal.h"
#include "modules/agent/knowledge/knowledge.h"
#include "modules/agent/role/role.h"

namespace orv::agent::knowledge {

namespace {

using Folders = std::vector<std::pair<std::string, std::string>>;

Folders NamedUserFolders(db::Executor& ex, int64_t user_id) {
  Folders out;
  for (auto& folder : UserFolders(ex, user_id)) out.emplace_back(std::move(folder.name), std::move(folder.path));
  return out;
}

// Whether the session's owner may use its role: a role id may name no role when the session is
// made and another user's private role later, and that role is treated as absent.
bool SessionRoleUsable(db::Executor& ex, const model::Session& session) {
  if (session.role_id.empty()) return false;
  auto role = role::FindUsableRole(ex, session.user_id, session.role_id);
  return role && *role;
}

}  // namespace

std::string RoleKnowledgeBlock(const std::string& root) {
  if (root.empty()) return "";  // a role id that names no folder
  (void)paths::EnsureDir(root);  // a folder that cannot be made is still named
  return "# 角色知识库\n当前角色的知识库目录: " + root;
}

std::string UserMemoryBlock(const std::string& memory) { return memory.empty() ? "" : "# 用户记忆\n" + memory; }

std::string UserFoldersBlock(const Folders& folders) {
  if (folders.empty()) return "";
  std::string out = "# 用户知识库附加目录\n以下目录由当前用户挂载到知识库，文件工具可使用这些绝对路径：\n";
  for (size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) out += '\n';
    out += "- " + folders[i].first + ": " + folders[i].second;
  }
  return out;
}

void AddPromptSources(const ::orv::contract::ModuleContext& ctx) {
  namespace order = kit::prompt_order;
  // The sources live among ctx's services, so they borrow ctx (a copy would keep them alive).
  auto& sources = ctx.Service<kit::PromptSources>();
  sources.Add({"role_knowledge", order::kRoleKnowledge, [&ctx](const model::Session& s) {
                 return ctx.db && SessionRoleUsable(*ctx.db, s) ? RoleKnowledgeBlock(RoleRoot(s.role_id)) : "";
               }});
  sources.Add({"user_memory", order::kUserMemory, [&ctx](const model::Session& s) {
                 auto memory = UserMemoryPrompt(*ctx.db, s.user_id);
                 return memory ? UserMemoryBlock(*memory) : "";
               }});
  sources.Add({"user_folders", order::kUserFolders, [&ctx](const model::Session& s) {
                 return UserFoldersBlock(NamedUserFolders(*ctx.db, s.user_id));
               }});
  ctx.Service<kit::KnowledgeRootSlot>().Set({
      .role_root = [](const std::string& role_id) { return RoleRoot(role_id); },
      .user_root = [](int64_t user_id) { return UserRoot(user_id); },
      .user_folders = [&ctx](int64_t user_id) { return NamedUserFolders(*ctx.db, user_id); },
  });
}

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx) {
  AddPromptSources(ctx);
  MountFileRoutes(group);
  MountAccountRoutes(group);
  MountServeRoute(group);
}

}  // namespace orv::agent::knowledge
