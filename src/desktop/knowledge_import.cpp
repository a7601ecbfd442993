#include "desktop/knowledge_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "config/paths.h"
#include "modules/agent/knowledge/knowledge.h"
#include "modules/agent/workspace/confined_files.h"
#include "modules/agent/workspace/pathrule.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"

namespace orv::desktop {

namespace {

std::string Quoted(const std::string& s) { return json::Dump(Json(s)); }

// The desktop's user: user "1" when user_id is empty.
Result<int64_t> DesktopUser(const std::string& user_id) {
  const std::string user = str::Trim(user_id);
  int64_t id = 1;
  if (!user.empty()) {
    auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), id);
    if (ec != std::errc() || end != user.data() + user.size() || id <= 0) return Fail("用户 ID 无效", ErrorCode::kInvalid);
  }
  return id;
}

Result<std::string> KnowledgeRoot(const std::string& role_id, int64_t user_id) {
  const std::string role = str::Trim(role_id);
  if (role.empty()) return agent::knowledge::UserRoot(user_id);
  std::string root = agent::knowledge::RoleRoot(role);
  if (root.empty()) return Fail("角色 ID 无效", ErrorCode::kInvalid);
  return root;
}

Result<Json> ImportOne(const contract::ModuleContext& ctx, int64_t user_id, const std::string& root,
                       const std::string& target, const std::string& local) {
  const std::string name = std::filesystem::path(local).filename().string();
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return Fail("读取拖入文件失败 " + Quoted(name) + ": " + str::ErrnoText(errno), ErrorCode::kIO);
  if (!S_ISREG(st.st_mode)) return Fail("暂不支持拖入文件夹: " + name, ErrorCode::kInvalid);
  auto bytes = files::ReadFile(local);
  if (!bytes) return Fail("打开拖入文件失败 " + Quoted(name) + ": " + bytes.error().message, ErrorCode::kIO);
  const std::string folder = agent::workspace::ConfinePath(root, target);
  if (!agent::workspace::LiesWithin(folder + "/" + name, root)) return Fail("知识库路径越界", ErrorCode::kForbidden);
  // Held through the fence of the user's places; a new file there, "stem (n).ext" when the name
  // is taken.
  auto at = agent::workspace::ConfineForUser(ctx, user_id, root,
                                             agent::workspace::RelativeDisplay(folder + "/" + name, root));
  if (!at || at->entry.empty()) return Fail("知识库路径越界", ErrorCode::kForbidden);
  auto written = agent::workspace::WriteUniqueAt(*at, *bytes);
  if (!written) return Fail("复制拖入文件失败 " + Quoted(name) + ": " + written.error().message, ErrorCode::kIO);
  const std::string& stored = *written;
  return Json{{"name", std::filesystem::path(stored).filename().string()},
              {"path", agent::workspace::RelativeDisplay(stored, root)},
              {"size", static_cast<int64_t>(bytes->size())},
              {"sha256", crypto::Sha256Hex(*bytes)}};
}

}  // namespace

Result<Json> ImportKnowledgeLocalFiles(const contract::ModuleContext& ctx, const std::string& role_id,
                                       const std::string& user_id, const std::string& target,
                                       const std::vector<std::string>& local_paths) {
  auto user = DesktopUser(user_id);
  if (!user) return Fail(user.error());
  auto root = KnowledgeRoot(role_id, *user);
  if (!root) return Fail(root.error());
  if (auto made = paths::EnsureDir(*root); !made) return Fail(made.error());
  Json out = Json::array();
  for (const auto& raw : local_paths) {
    const std::string local = str::Trim(raw);
    if (local.empty()) continue;
    auto record = ImportOne(ctx, *user, *root, target, local);
    if (!record) return Fail(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace orv::desktop
