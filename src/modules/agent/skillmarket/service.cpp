/*
 * Joins the market client with the local skills library and the role table. The list methods fetch
 * one market page and mark what is already installed; the install methods download first and then
 * write to the library. An expert pack becomes a skill folder of its own, the folders of its
 * sub-skills and one role owned by the user. Role ids are derived from the slug by hashing, so
 * listing and installing arrive at the same id without storing a link between pack and role.
 */
#include "modules/agent/skillmarket/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "modules/agent/role/personal.h"
#include "modules/agent/skill/install.h"
#include "modules/agent/skill/skill.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"

namespace orv::agent::skillmarket {

const db::RecordFields<SkillItem>& Fields(const SkillItem*) {
  static const db::RecordFields<SkillItem> f = {
      {&SkillItem::description, {.doc = "the Chinese description, else the description"}},
      {&SkillItem::requires_api_key, {.doc = "the market's label \"requires_api_key\" is \"true\" in any letter case"}},
      {&SkillItem::installed, {.doc = "a library folder named like the slug holds a SKILL.md"}},
  };
  return f;
}

const db::RecordFields<ExpertItem>& Fields(const ExpertItem*) {
  static const db::RecordFields<ExpertItem> f = {
      {&ExpertItem::role_id, {.doc = "the id of the user's role that the pack has, or would get on install"}},
      {&ExpertItem::installed, {.doc = "the user owns a role of the pack"}},
  };
  return f;
}

namespace {

// Prefix and hash length are part of ids already stored: change either and existing roles are no
// longer found for their packs.
constexpr std::string_view kRolePrefix = "crestory_";
constexpr std::string_view kExpertColor = "#14b8a6";
constexpr size_t kRoleHashBytes = 12;

std::string RoleIDOf(std::string_view text) {
  // Hex takes two characters per byte, so 12 bytes give 24 characters and an id is 9 + 24 = 33
  // characters long.
  return std::string(kRolePrefix) + crypto::Sha256Hex(text).substr(0, kRoleHashBytes * 2);
}

bool RequiresAPIKey(const Json& labels) {
  if (!labels.is_object()) return false;
  auto it = labels.find("requires_api_key");
  // The label must be a string: "TRUE" counts, a JSON boolean true does not.
  return it != labels.end() && it->is_string() && str::EqualFold(it->get<std::string>(), "true");
}

SkillItem ToItem(const MarketSkill& s) {
  SkillItem item;
  item.slug = s.slug;
  item.name = s.name;
  item.description = str::Trim(s.description_zh);
  // A Chinese description made of blanks alone counts as missing, because the test runs after
  // trimming.
  if (item.description.empty()) item.description = str::Trim(s.description);
  item.icon_url = s.icon_url;
  item.version = s.version;
  item.category = s.category;
  item.source = s.source;
  item.owner_name = s.owner_name;
  item.downloads = s.downloads;
  item.installs = s.installs;
  item.stars = s.stars;
  item.verified = s.verified;
  item.requires_api_key = RequiresAPIKey(s.labels);
  item.installed = skill::Exists(s.slug);
  return item;
}

// The role ids among ids that the user's roles carry.
Result<std::set<std::string>> OwnedRoleIDs(db::Database& db, int64_t user_id, const std::vector<std::string>& ids) {
  std::set<std::string> owned;
  // With no ids there is nothing to match, so the query and its empty IN list are skipped.
  if (ids.empty()) return owned;
  db::Args values;
  for (const auto& id : ids) values.push_back(db::V(id));
  // The owner filter matters because another user's role can carry one of these ids, a legacy one
  // above all, as it has no user in it.
  auto roles = db::Query(db, model::RoleModel()).Where("\"created_by\" = ?", {db::V(user_id)}).WhereIn("role_id", values).All();
  if (!roles) return Fail(roles.error());
  for (const auto& r : *roles) owned.insert(r.role_id);
  return owned;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::string unified;
  unified.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a '\r' only when '\n' follows, so "a\r\nb\rc" gives the lines "a" and "b\rc".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unified.push_back(text[i]);
  }
  return str::Split(unified, "\n");
}

struct Download {
  std::string slug;
  std::string archive;
};

}  // namespace

std::string MarketRoleID(int64_t user_id, std::string_view slug) {
  // The user id is part of the hash, so two users installing one pack get different role ids.
  // Trimming makes " abc " and "abc" the same pack.
  return RoleIDOf(fmt::format("{}:{}", user_id, str::TrimView(slug)));
}

std::string LegacyMarketRoleID(std::string_view slug) { return RoleIDOf(str::TrimView(slug)); }

Result<std::string> ExistingMarketRoleID(db::Database& db, int64_t user_id, std::string_view slug) {
  auto role = db::Query(db, model::RoleModel())
                  .Where("\"created_by\" = ?", {db::V(user_id)})
                  .WhereIn("role_id", {db::V(MarketRoleID(user_id, slug)), db::V(LegacyMarketRoleID(slug))})
                  .Order("id ASC")
                  .Take();
  if (!role) return Fail(role.error());
  // Finding no role is not an error: the empty string tells InstallExpert to choose a new id.
  return *role ? (*role)->role_id : std::string();
}

std::string StripFrontmatter(std::string_view text) {
  // Without this the first line would be the mark plus "---" and would not be seen as an opening
  // fence.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const auto lines = SplitLines(text);
  if (!lines.empty() && str::TrimView(lines[0]) == "---") {
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::string_view line = str::TrimView(lines[i]);
      if (line != "---" && line != "...") continue;
      std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.end());
      return str::Trim(str::Join(rest, "\n"));
    }
  }
  // Also reached when an opening "---" is never closed: the text is then kept whole, its opening
  // line included.
  return str::Trim(text);
}

Result<ListAnswer<SkillItem>> Service::ListSkills(const ContextPtr& ctx, int64_t page, int64_t page_size,
                                                  std::string_view keyword) const {
  auto list = client_.Skills(ctx, page, page_size, keyword);
  if (!list) return Fail(list.error());
  ListAnswer<SkillItem> answer{.total = list->total, .page = page, .page_size = page_size};
  for (const auto& s : list->skills) answer.items.push_back(ToItem(s));
  return answer;
}

Result<std::string> Service::InstallSkill(const ContextPtr& ctx, std::string_view slug) const {
  auto archive = client_.DownloadSkill(ctx, slug);
  if (!archive) return Fail(archive.error());
  return skill::InstallArchive(ctx_, *archive, std::string(slug) + ".zip");
}

Result<ListAnswer<ExpertItem>> Service::ListExperts(const ContextPtr& ctx, int64_t user_id, int64_t page,
                                                    int64_t page_size, std::string_view keyword) const {
  auto list = client_.Experts(ctx, page, page_size, keyword);
  if (!list) return Fail(list.error());
  std::vector<std::string> ids;
  for (const auto& pack : list->packs) {
    ids.push_back(MarketRoleID(user_id, pack.slug));
    // Both forms are collected for the whole page, so one query settles ownership for all its
    // packs.
    ids.push_back(LegacyMarketRoleID(pack.slug));
  }
  auto owned = OwnedRoleIDs(*ctx_.db, user_id, ids);
  if (!owned) return Fail(owned.error());
  ListAnswer<ExpertItem> answer{.total = list->total, .page = page, .page_size = page_size};
  for (const auto& pack : list->packs) {
    const std::string current = MarketRoleID(user_id, pack.slug);
    const std::string legacy = LegacyMarketRoleID(pack.slug);
    // The legacy id wins when the user owns both forms. With neither owned, the item shows the
    // current id and installed is false.
    const bool has_legacy = owned->contains(legacy);
    answer.items.push_back(ExpertItem{.slug = pack.slug,
                                      .role_id = has_legacy ? legacy : current,
                                      .name = pack.display_name,
                                      .description = pack.summary,
                                      .icon_url = pack.icon_url,
                                      .scene = pack.scene,
                                      .sub_scene = pack.sub_scene,
                                      .skill_slugs = pack.skill_slugs,
                                      .skill_count = pack.skill_count,
                                      .installed = has_legacy || owned->contains(current)});
  }
  return answer;
}

Result<InstalledExpert> Service::InstallExpert(const ContextPtr& ctx, int64_t user_id, std::string_view slug) const {
  auto pack = client_.Expert(ctx, slug);
  if (!pack) return Fail(pack.error());
  // Checked before any download, since the content becomes both the pack's own skill and the
  // role's prompt.
  if (str::TrimView(pack->content).empty()) return Fail("专家包缺少角色内容");

  // Every archive is in hand before the library changes. A slug listed twice is fetched once:
  // its archive installs into the same folder either way.
  std::vector<Download> downloads;
  for (const auto& listed : pack->skill_slugs) {
    std::string sub = str::Trim(listed);
    if (sub.empty()) continue;
    // Compares trimmed slugs, so the list "a", " a ", "" leads to one download.
    if (std::any_of(downloads.begin(), downloads.end(), [&](const Download& d) { return d.slug == sub; })) continue;
    auto archive = client_.DownloadSkill(ctx, sub);
    // One sub-skill that cannot be fetched fails the whole pack, at a point where nothing has been
    // installed yet.
    if (!archive) return Fail(fmt::format("下载子 Skill {} 失败：{}", sub, archive.error().message));
    downloads.push_back({std::move(sub), std::move(*archive)});
  }

  InstalledExpert out;
  // The content goes in with its front matter; only the role's prompt further down has it
  // stripped.
  auto own = skill::InstallContent(ctx_, pack->slug, pack->content);
  if (!own) return Fail(own.error());
  out.folders.push_back(*own);
  for (auto& d : downloads) {
    auto folder = skill::InstallArchive(ctx_, d.archive, d.slug + ".zip");
    // Folders installed before this failure stay in the library, but no role has been written.
    if (!folder) return Fail(fmt::format("安装子 Skill {} 失败：{}", d.slug, folder.error().message));
    // Different slugs can unpack into the same folder, so the folder is looked up before it is
    // added. A linear search keeps the order, with the pack's own folder first.
    if (std::find(out.folders.begin(), out.folders.end(), *folder) == out.folders.end()) out.folders.push_back(*folder);
    // Swapping with an empty temporary releases the buffer, which clear() need not do.
    std::string().swap(d.archive);  // installed: its memory goes back now
  }

  // The pack's slug as the market gives it names the role, as in the expert list.
  const std::string role_slug = str::TrimView(pack->slug).empty() ? std::string(slug) : pack->slug;
  // Reusing the id of a role the user already has, legacy form included, makes a reinstall update
  // that role instead of adding another.
  auto role_id = ExistingMarketRoleID(*ctx_.db, user_id, role_slug);
  if (!role_id) return Fail(role_id.error());
  // Another user may hold the pack's id for this user (role ids are chosen freely): the role
  // then takes the next free one, which a reinstall finds again.
  if (role_id->empty()) role_id = role::UsableRoleId(*ctx_.db, MarketRoleID(user_id, role_slug), user_id);
  if (!role_id) return Fail(role_id.error());
  // Reached when the user had no role for the pack and no usable id was found either.
  if (role_id->empty()) return Fail("专家角色标识已被其他用户占用");
  // enabled_skills takes the folder names the installs returned, not the market's slugs, as the
  // two can differ. It is a copy, so out.folders is still there for the answer.
  role::PersonalRoleInput in{.role_id = *role_id,
                             .name = pack->display_name,
                             .description = pack->summary,
                             .prompt = StripFrontmatter(pack->content),
                             .avatar_url = pack->icon_url,
                             .color = std::string(kExpertColor),
                             .enabled_skills = out.folders};
  auto role = role::UpsertPersonalRole(*ctx_.db, user_id, in);
  if (!role) return Fail(role.error());
  out.role = std::move(*role);
  return out;
}

}  // namespace orv::agent::skillmarket
