#include "desktop/knowledge_import.h"

#include <charconv>
#include <filesystem>

#include "config/paths.h"
#include "modules/agent/knowledge/knowledge.h"
#include "modules/agent/workspace/pathrule.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/strings.h"

namespace orv::desktop {

namespace {

// The page may name the user, but only the one signed in: empty means that user too.
Result<> CheckNamedUser(const std::string& named, int64_t signed_in) {
  if (signed_in <= 0) return Fail("请先登录", ErrorCode::kUnauthorized);
  const std::string user = str::Trim(named);
  if (user.empty()) return Ok();
  int64_t id = 0;
  auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), id);
  if (ec != std::errc() || end != user.data() + user.size() || id <= 0) return Fail("用户 ID 无效", ErrorCode::kInvalid);
  if (id != signed_in) return Fail("只能导入当前登录用户的知识库", ErrorCode::kForbidden);
  return Ok();
}

Result<std::string> KnowledgeRoot(const std::string& role_id, int64_t user_id) {
  const std::string role = str::Trim(role_id);
  if (role.empty()) return agent::knowledge::UserRoot(user_id);
  std::string root = agent::knowledge::RoleRoot(role);
  if (root.empty()) return Fail("角色 ID 无效", ErrorCode::kInvalid);
  return root;
}

}  // namespace

Result<Json> ImportKnowledgeLocalFiles(const contract::ModuleContext& ctx, int64_t signed_in, const std::string& role_id,
                                       const std::string& user_id, const std::string& target,
                                       const std::vector<std::string>& local_paths) {
  if (auto checked = CheckNamedUser(user_id, signed_in); !checked) return Fail(checked.error());
  auto root = KnowledgeRoot(role_id, signed_in);
  if (!root) return Fail(root.error());
  if (auto made = paths::EnsureDir(*root); !made) return Fail(made.error());
  // Held through the fence of the user's places: a role's knowledge only when the user may edit
  // the role.
  auto target_of = [&](const std::string& name) -> Result<agent::workspace::ResolvedPath> {
    const std::string folder = agent::workspace::ConfinePath(*root, target);
    if (!agent::workspace::LiesWithin(folder + "/" + name, *root)) return Fail("知识库路径越界", ErrorCode::kForbidden);
    auto at = agent::workspace::ConfineForUser(ctx, signed_in, *root,
                                               agent::workspace::RelativeDisplay(folder + "/" + name, *root));
    if (!at || at->entry.empty()) return Fail("知识库路径越界", ErrorCode::kForbidden);
    return at;
  };
  auto copied = agent::workspace::CopyDroppedFiles(ctx, signed_in, {}, local_paths, target_of);
  if (!copied) return Fail(copied.error());
  Json out = Json::array();
  for (const auto& file : *copied) {
    out.push_back(Json{{"name", std::filesystem::path(file.stored).filename().string()},
                       {"path", agent::workspace::RelativeDisplay(file.stored, *root)},
                       {"size", file.size},
                       {"sha256", file.sha256}});
  }
  return out;
}

}  // namespace orv::desktop
