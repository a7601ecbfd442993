/*
 * Brings the agent rows of a database to the state the current code expects, and can run again on
 * the same database without adding a role twice. Roles are looked up by a fixed role_id, created
 * when absent, and otherwise changed only where old values are found. InitData handles recharge
 * orders, sessions and the default assistant; InitRuntimeRoles handles the roles built from
 * presets, which ProfilePresets can supply. A database error ends the running function at once,
 * and steps already done are not undone here.
 */
#include "modules/agent/bootstrap/bootstrap.h"

#include <fmt/format.h>

#include "modules/agent/model/billing.h"
#include "modules/agent/model/role.h"
#include "modules/agent/model/session.h"
#include "modules/agent/profiles/profiles.h"
#include "platform/core/strings.h"

namespace orv::agent::bootstrap {

using model::Role;

namespace {

constexpr std::string_view kLegacyAssistantName = "默认助手";
// Older seeds appended this to a runtime role's description.
constexpr std::string_view kLegacyRuntimeSuffix = "，系统会在会话开始时自动拉起";

// Drops the row count of an update, so matching no rows counts as success and only a database
// error is passed on.
Result<> Done(const Result<int64_t>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<> EnsureDefaultAssistant(db::Database& db) {
  auto found = db::Query(db, model::RoleModel()).Where("role_id = ?", {db::V(kDefaultAssistantRoleId)}).Take();
  // The outer result carries a query error and the inner optional a missing row, so a failed
  // lookup does not lead to an insert.
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    Role role;
    role.role_id = std::string(kDefaultAssistantRoleId);
    role.name = std::string(kDefaultAssistantName);
    role.description = "默认 AI 助手";
    role.prompt = "你是一个专业、直接、可靠的 AI 助手。";
    role.color = std::string(model::kDefaultRoleColor);
    role.runtime = std::string(model::kDefaultRuntime);
    role.enabled_skills_json = "[]";
    role.is_system = true;
    role.is_active = true;
    return db::Insert(db, model::RoleModel(), role);
  }

  const Role& role = **found;
  // Only the exact old name is replaced, so a name the user chose stays.
  if (role.name == kLegacyAssistantName) {
    auto r = db::UpdateById(db, model::RoleModel(), role.id, {{"name", db::V(kDefaultAssistantName)}});
    if (!r) return std::unexpected(r.error());
  }
  // The default assistant is a system role but not a preset, unlike the runtime roles below, which
  // carry both flags.
  if (!role.is_system || role.is_preset) {
    auto flags = db::UpdateById(db, model::RoleModel(), role.id,
                                {{"is_system", db::V(true)}, {"is_preset", db::V(false)}});
    if (!flags) return std::unexpected(flags.error());
  }
  // Sessions hold their own copy of the role name, so renaming the role row alone would leave them
  // with the old one. This runs even when the role already has its new name, so a later run can
  // finish what an earlier one failed to do between the two updates.
  return Done(db::UpdateWhere(db, model::SessionModel(), {{"role_name", db::V(kDefaultAssistantName)}},
                              "role_id = ? AND role_name = ?",
                              {db::V(kDefaultAssistantRoleId), db::V(kLegacyAssistantName)}));
}

}  // namespace

// The trim list covers the space and characters 9 to 13 (tab to carriage return), so an id made of
// a space and a tab trims to '' and becomes NULL.
Result<> InitData(db::Database& db) {
  // Blank transaction ids would collide in the unique index; NULLs never do.
  auto cleared = db::UpdateWhere(db, model::RechargeOrderModel(), {{"wechat_transaction_id", db::Null{}}},
                                 "wechat_transaction_id IS NOT NULL AND "
                                 "trim(wechat_transaction_id, ' ' || char(9) || char(10) || char(11) || "
                                 "char(12) || char(13)) = ''",
                                 {});
  if (!cleared) return std::unexpected(cleared.error());

  // Matches exactly 300: a session at 299 or 301 keeps its limit.
  auto turns = db::UpdateWhere(db, model::SessionModel(), {{"max_turns", db::V(model::kDefaultMaxTurns)}},
                               "max_turns = ?", {db::V(300)});
  if (!turns) return std::unexpected(turns.error());

  return EnsureDefaultAssistant(db);
}

// "acp:codex" gives "runtime-acp-codex". Names that differ only in ":" against "_" give the same
// id and so would share one role.
std::string RuntimeRoleId(std::string_view runtime) {
  std::string id = "runtime-";
  for (char c : runtime) id += (c == ':' || c == '_') ? '-' : c;
  return id;
}

std::vector<RuntimeRolePreset> ProfilePresets() {
  std::vector<RuntimeRolePreset> out;
  for (const auto& p : acp::Profiles()) out.push_back({p.ID, p.Name, p.Description, p.Logo});
  return out;
}

Result<> InitRuntimeRoles(db::Database& db, const std::vector<RuntimeRolePreset>& presets) {
  for (const auto& preset : presets) {
    if (str::TrimView(preset.Runtime).empty() || str::TrimView(preset.Name).empty()) continue;
    const std::string role_id = RuntimeRoleId(preset.Runtime);
    auto found = db::Query(db, model::RoleModel()).Where("role_id = ?", {db::V(role_id)}).Take();
    if (!found) return std::unexpected(found.error());

    if (!*found) {
      Role role;
      role.role_id = role_id;
      role.name = preset.Name;
      role.description = preset.Description;
      role.prompt = fmt::format("你是 {}。请专业、直接、可靠地完成用户交给你的任务。", preset.Name);
      role.avatar_url = preset.AvatarURL;
      role.color = std::string(model::kDefaultRoleColor);
      role.runtime = preset.Runtime;
      role.enabled_skills_json = "[]";
      role.is_system = true;
      role.is_preset = true;
      role.is_active = true;
      if (auto r = db::Insert(db, model::RoleModel(), role); !r) return r;
      continue;
    }

    const Role& role = **found;
    // True only for the preset's present text plus the old suffix, so a description the user
    // edited is not overwritten.
    const bool legacy_description = role.description == preset.Description + std::string(kLegacyRuntimeSuffix);
    // A role that already matches is skipped without a write.
    if (role.runtime == preset.Runtime && role.is_system && role.is_preset && !legacy_description) continue;
    std::vector<std::pair<std::string, db::Value>> set{
        {"runtime", db::V(preset.Runtime)}, {"is_system", db::V(true)}, {"is_preset", db::V(true)}};
    if (legacy_description) set.emplace_back("description", db::V(preset.Description));
    if (auto r = db::UpdateById(db, model::RoleModel(), role.id, set); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace orv::agent::bootstrap
