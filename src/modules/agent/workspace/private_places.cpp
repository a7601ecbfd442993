#include "modules/agent/workspace/private_places.h"

#include "config/paths.h"
#include "modules/agent/role/role.h"
#include "modules/agent/workspace/pathrule.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/db/db.h"

namespace orv::agent::workspace {

namespace {

// The database file as a path: the part before any "?" of its connection options.
std::string DatabaseFile(const ::orv::contract::ModuleContext& ctx) {
  std::string db = ctx.settings.Sys.DB;
  db = db.substr(0, db.find('?'));
  if (str::StartsWith(db, "file:")) db = db.substr(5);
  return db.empty() || db == ":memory:" ? std::string() : AbsClean(db);
}

// The path itself and, when links make it another, the path they lead to.
std::vector<std::string> BothForms(const std::string& abs) {
  std::vector<std::string> out{abs};
  if (auto real = RealPathOf(abs); real && *real != abs) out.push_back(std::move(*real));
  return out;
}

void AddForms(std::vector<std::string>& to, const std::string& abs) {
  for (auto& form : BothForms(abs)) to.push_back(std::move(form));
}

bool Within(const std::string& path, const std::string& folder) { return files::IsWithin(path, folder); }

// The first element of path below folder ("" for the folder itself) and the one after it.
std::pair<std::string, std::string> FirstTwoBelow(const std::string& path, const std::string& folder) {
  if (path.size() <= folder.size()) return {};
  const auto parts = str::Split(path.substr(folder.size() + 1), "/");
  return {parts.empty() ? std::string() : parts[0], parts.size() > 1 ? parts[1] : std::string()};
}

}  // namespace

PrivatePlaces::PrivatePlaces(const ::orv::contract::ModuleContext& ctx, int64_t user_id)
    : db_(ctx.db), user_id_(user_id) {
  const std::string static_dir = AbsClean(paths::StaticDir());
  AddForms(folders_, static_dir + "/conf");
  AddForms(folders_, static_dir + "/feishu");
  if (const std::string db = DatabaseFile(ctx); !db.empty()) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) AddForms(files_, db + suffix);
    // The journals lie beside the file the links lead to as well.
    if (auto real = RealPathOf(db); real && *real != db) {
      for (const char* suffix : {"-wal", "-shm", "-journal"}) files_.push_back(*real + suffix);
    }
  }
  workspaces_ = BothForms(WorkspacesDir());
  knowledge_ = BothForms(static_dir + "/agent/knowledge");
  memories_ = BothForms(static_dir + "/uploads/memories");
}

void PrivatePlaces::AllowWorkspace(const std::string& abs_workspace) {
  for (const auto& form : BothForms(AbsClean(abs_workspace))) {
    for (const auto& base : workspaces_) {
      if (Within(form, base) && form != base) own_workspaces_.push_back(FirstTwoBelow(form, base).first);
    }
  }
}

bool PrivatePlaces::Covers(const std::string& abs_path) const {
  const std::string abs = AbsClean(abs_path);
  auto real = RealPathOf(abs);
  if (!real) return true;
  return CoversForm(abs) || (*real != abs && CoversForm(*real));
}

bool PrivatePlaces::CoversForm(const std::string& path) const {
  for (const auto& folder : folders_) {
    if (Within(path, folder)) return true;
  }
  for (const auto& file : files_) {
    if (path == file) return true;
  }
  for (const auto& base : workspaces_) {
    if (Within(path, base)) return !OwnWorkspace(FirstTwoBelow(path, base).first);
  }
  for (const auto& base : knowledge_) {
    if (!Within(path, base)) continue;
    const auto [kind, id] = FirstTwoBelow(path, base);
    if (kind == "users") return id != std::to_string(user_id_);
    if (kind == "roles") return !UsableRole(id);
    return true;
  }
  for (const auto& base : memories_) {
    if (Within(path, base)) return FirstTwoBelow(path, base).first != std::to_string(user_id_);
  }
  return false;
}

bool PrivatePlaces::OwnWorkspace(const std::string& name) const {
  if (name.empty()) return false;
  for (const auto& own : own_workspaces_) {
    if (own == name) return true;
  }
  return Asked(Owned::kWorkspace, name);
}

bool PrivatePlaces::UsableRole(const std::string& role_id) const {
  return !role_id.empty() && Asked(Owned::kRole, role_id);
}

bool PrivatePlaces::Asked(Owned kind, const std::string& name) const {
  if (user_id_ == 0 || !db_) return false;
  auto known = answers_.find({kind, name});
  if (known != answers_.end()) return known->second;
  bool yes = false;
  if (kind == Owned::kRole) {
    auto role = role::FindUsableRole(*db_, user_id_, name);
    yes = role && *role;
  } else {
    // The folder name a session's workspace takes: its "workspace_dir", else its id.
    auto rows = db_->Query(
        "SELECT 1 FROM agent_sessions WHERE user_id = ? AND (workspace_dir = ? OR "
        "(COALESCE(workspace_dir, '') = '' AND session_id = ?)) LIMIT 1",
        {db::V(user_id_), db::V(name), db::V(name)});
    yes = rows && !rows->empty();
  }
  answers_[{kind, name}] = yes;
  return yes;
}

int64_t SessionOwner(const ::orv::contract::ModuleContext& ctx, const std::string& session_id) {
  if (!ctx.db) return 0;
  auto rows = ctx.db->Query("SELECT user_id FROM agent_sessions WHERE session_id = ? LIMIT 1", {db::V(session_id)});
  if (!rows || rows->empty()) return 0;
  return rows->front().Int("user_id");
}

}  // namespace orv::agent::workspace
