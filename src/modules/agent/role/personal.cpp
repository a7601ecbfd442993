/*
 * Creates and updates the roles that users own. Input is trimmed, cut to its limits and given
 * defaults by ApplyInput, which creation and update share, so both store the same form.
 * UpsertPersonalRole changes the caller's own role when the id matches one and otherwise hands
 * over to CreatePersonalRole, which inserts in a transaction after setting aside any knowledge
 * folder left under that id. The remaining functions find a free id, read skill lists from JSON
 * and word the result.
 */
#include "modules/agent/role/personal.h"

#include <algorithm>
#include <cctype>

#include "modules/agent/role/role.h"
#include "platform/core/strings.h"
#include "platform/core/time.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::role {

namespace {

using model::Role;

// Equal to the limit in IsValidRoleId, so an overlong id is cut to a length that passes there;
// change the two together.
constexpr size_t kRoleIdChars = 64;
constexpr size_t kNameChars = 100;
constexpr size_t kDescriptionChars = 500;
// A role lists the skills it uses by name; a model asking for more than this many is not
// describing a role (and every event of its turn would repeat the list).
constexpr size_t kMostSkills = 1000;

// The first n characters of s; a byte that starts no valid UTF-8 sequence counts as one.
std::string LimitRunes(std::string_view s, size_t n) {
  // Advances by whole characters, so a cut never splits one: for "añb" and n = 2, at goes 0, 1, 3
  // and the result is "añ". The minimum step of 1 keeps the loop moving on invalid bytes.
  size_t at = 0;
  for (size_t count = 0; at < s.size() && count < n; ++count) at += std::max<size_t>(1, str::RuneLen(s.substr(at)));
  return std::string(s.substr(0, at));
}

// Order and duplicates are kept: {" a ", "", "a"} becomes {"a", "a"}.
std::vector<std::string> CleanStringList(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    std::string t = str::Trim(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string SkillsJson(const std::vector<std::string>& skills) {
  Json list = Json::array();
  for (const auto& s : CleanStringList(skills)) list.push_back(s);
  return json::Dump(list);
}

bool IsHexColor(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (char ch : c.substr(1)) {
    // The cast is needed because isxdigit is undefined for negative char values, which bytes
    // outside ASCII can be.
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

// A colour in any other form, "#fff" included, is replaced by the default and not reported as an
// error.
std::string NormalizeColor(std::string_view color) {
  std::string c = str::Trim(color);
  return IsHexColor(c) ? c : std::string(model::kDefaultRoleColor);
}

std::string PersonalRoleId(std::string_view wanted) {
  std::string id = str::Trim(wanted);
  if (id.empty()) return "role_" + std::to_string(Time::Now().UnixNano());
  // Only the length is fixed here; the characters are checked by the caller, which refuses the id
  // if one is not allowed.
  return LimitRunes(id, kRoleIdChars);
}

Result<> CheckSkillCount(const PersonalRoleInput& in) {
  // Counts the list as given, before blanks are dropped; exactly 1000 entries still pass.
  if (in.enabled_skills.size() <= kMostSkills) return Ok();
  return Fail("启用的 Skill 过多：最多 " + std::to_string(kMostSkills) + " 个", ErrorCode::kInvalid);
}

// The fields both operations write from the input; name and prompt already checked.
void ApplyInput(Role& role, const PersonalRoleInput& in) {
  // Trimming comes before the cut so that leading spaces do not use up the limit. On an update
  // every field here is overwritten: an empty description clears the stored one, and an inactive
  // role becomes active again. The id, the owner and the sharing flags are left alone.
  role.name = LimitRunes(str::Trim(in.name), kNameChars);
  role.description = LimitRunes(str::Trim(in.description), kDescriptionChars);
  role.prompt = str::Trim(in.prompt);
  role.avatar_url = str::Trim(in.avatar_url);
  role.color = NormalizeColor(in.color);
  role.runtime = std::string(model::kDefaultRuntime);
  role.enabled_skills_json = SkillsJson(in.enabled_skills);
  role.is_active = true;
}

}  // namespace

// Tries preferred, then preferred_2 up to preferred_50, and returns the first id that is free or
// already belongs to this user. An empty string, not an error, means all 50 were taken. Nothing is
// reserved, so the id can still be taken before the caller inserts.
Result<std::string> UsableRoleId(db::Executor& ex, const std::string& preferred, int64_t user_id) {
  constexpr int kMostTries = 50;
  for (int n = 1; n <= kMostTries; ++n) {
    std::string id = n == 1 ? preferred : preferred + "_" + std::to_string(n);
    auto found = db::Query(ex, model::RoleModel()).Where("role_id = ?", {db::V(id)}).Take();
    if (!found) return Fail(found.error());
    if (!*found || (*found)->created_by == user_id) return id;
  }
  return std::string();
}

Result<Role> CreatePersonalRole(db::Database& db, int64_t user_id, const PersonalRoleInput& in) {
  if (str::TrimView(in.name).empty()) return Fail("角色名称不能为空", ErrorCode::kInvalid);
  if (str::TrimView(in.prompt).empty()) return Fail("角色提示词不能为空", ErrorCode::kInvalid);
  if (user_id == 0) return Fail("当前会话没有有效用户，不能创建个人角色", ErrorCode::kInvalid);
  if (auto counted = CheckSkillCount(in); !counted) return Fail(counted.error());
  Role role;
  role.role_id = PersonalRoleId(in.role_id);
  if (!IsValidRoleId(role.role_id)) return Fail(CheckRoleId(role.role_id).error());
  ApplyInput(role, in);
  role.created_by = user_id;
  // The immediate transaction takes the write lock at the start, so no other writer can add a role
  // with this id between the holder count in SetAsideLeftKnowledge and the insert. The folder must
  // be moved first, or the new role would inherit the earlier one's knowledge.
  auto inserted = db.ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    if (auto aside = SetAsideLeftKnowledge(tx, role.role_id); !aside) return aside;
    return db::Insert(tx, model::RoleModel(), role);
  });
  if (!inserted) return Fail(inserted.error());
  return role;
}

Result<Role> UpsertPersonalRole(db::Database& db, int64_t user_id, const PersonalRoleInput& in) {
  const std::string wanted = str::Trim(in.role_id);
  if (wanted.empty()) return CreatePersonalRole(db, user_id, in);
  if (auto counted = CheckSkillCount(in); !counted) return Fail(counted.error());
  // The owner is part of the condition, so another user's role with the same id counts as missing
  // and is never changed here.
  auto role = db::Modify<Role>(db, model::RoleModel(), "\"role_id\" = ? AND \"created_by\" = ?",
                               {db::V(wanted), db::V(user_id)}, [&](Role& rec) -> Result<> {
                                 // Checked inside the callback, so it applies only to an existing
                                 // role; creation makes its own checks with separate messages.
                                 if (str::TrimView(in.name).empty() || str::TrimView(in.prompt).empty())
                                   return Fail("角色名称和提示词不能为空", ErrorCode::kInvalid);
                                 ApplyInput(rec, in);
                                 return Ok();
                               });
  // Only a missing row leads to creation; a refused input or a database failure is returned as it
  // is.
  if (!role && db::IsRowMissing(role.error())) return CreatePersonalRole(db, user_id, in);
  return role;
}

std::string PersonalRoleToolResult(const std::vector<std::string>& skills, int64_t user_id, const Role& role) {
  Json skill_list = Json::array();
  // Cleaned in the same way as the stored list, so the answer does not show blanks that were
  // dropped.
  for (const auto& s : CleanStringList(skills)) skill_list.push_back(s);
  // Keys in alphabetical order.
  Json j = Json::object();
  j["color"] = role.color;
  j["created_by"] = user_id;
  j["description"] = role.description;
  j["enabled_skills"] = std::move(skill_list);
  j["is_owned"] = true;
  j["is_public"] = role.is_public;
  j["is_shared"] = role.is_shared;
  j["is_system"] = role.is_system;
  j["name"] = role.name;
  j["role_id"] = role.role_id;
  j["runtime"] = role.runtime;
  return "角色已创建：\n" + json::DumpIndent(j);
}

// Anything but an array gives an empty list, and elements that are not texts are skipped: ["a", 3,
// " "] gives {"a"}.
std::vector<std::string> StringsFromAny(const Json& value) {
  if (!value.is_array()) return {};
  std::vector<std::string> texts;
  for (const auto& v : value) {
    if (v.is_string()) texts.push_back(v.get<std::string>());
  }
  return CleanStringList(texts);
}

}  // namespace orv::agent::role
