#pragma once
// What the market routes do: the market's lists as the front end sees them, installs of a
// market skill into the shared skills library, and expert packs installed as the user's own
// AI role with their skills.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/model/role.h"
#include "modules/agent/skillmarket/client.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::agent::skillmarket {

// One market skill as the front end sees it.
struct SkillItem {
  std::string slug, name, description, icon_url, version, category, source, owner_name;
  int64_t downloads = 0;
  int64_t installs = 0;
  int64_t stars = 0;
  bool verified = false;
  bool requires_api_key = false;
  bool installed = false;
};
BOOST_DESCRIBE_STRUCT(SkillItem, (),
                      (slug, name, description, icon_url, version, category, source, owner_name, downloads, installs,
                       stars, verified, requires_api_key, installed))
const db::RecordFields<SkillItem>& Fields(const SkillItem*);

// One expert pack as the front end sees it.
struct ExpertItem {
  std::string slug, role_id, name, description, icon_url, scene, sub_scene;
  std::vector<std::string> skill_slugs;
  int64_t skill_count = 0;
  bool installed = false;
};
BOOST_DESCRIBE_STRUCT(ExpertItem, (),
                      (slug, role_id, name, description, icon_url, scene, sub_scene, skill_slugs, skill_count,
                       installed))
const db::RecordFields<ExpertItem>& Fields(const ExpertItem*);

// One page of a market list: the market's total, the page and size asked for after clamping.
template <class T>
struct ListAnswer {
  std::vector<T> items;
  int64_t total = 0;
  int64_t page = 1;
  int64_t page_size = 24;
  BOOST_DESCRIBE_CLASS(ListAnswer, (), (items, total, page, page_size), (), ())
};

struct InstalledExpert {
  std::vector<std::string> folders;  // the pack's own folder first, each once
  model::Role role;
};

// The role id a pack gets for a user: "crestory_" and the first 12 bytes of
// SHA-256("<user id>:<slug>") in lower-case hex. The legacy form hashed the slug alone; a role
// that already carries it keeps it, new installs never make one.
std::string MarketRoleID(int64_t user_id, std::string_view slug);
std::string LegacyMarketRoleID(std::string_view slug);
// The role id of the user's first role (lowest record id) carrying the pack's current or legacy
// id; "" when there is none.
Result<std::string> ExistingMarketRoleID(db::Database& db, int64_t user_id, std::string_view slug);

// The text after a leading front matter ("---" ... "---" or "..."), trimmed; the whole text
// trimmed when there is none. A byte-order mark and "\r\n" line ends are read as SKILL.md's.
std::string StripFrontmatter(std::string_view text);

class Service {
 public:
  // The context gives the database and the skills library's folder locks.
  Service(const ::orv::contract::ModuleContext& ctx, Client client) : ctx_(ctx), client_(std::move(client)) {}

  Result<ListAnswer<SkillItem>> ListSkills(const ContextPtr& ctx, int64_t page, int64_t page_size,
                                           std::string_view keyword) const;
  // The installed folder: the archive's single top folder when it has one, else the slug.
  Result<std::string> InstallSkill(const ContextPtr& ctx, std::string_view slug) const;
  Result<ListAnswer<ExpertItem>> ListExperts(const ContextPtr& ctx, int64_t user_id, int64_t page, int64_t page_size,
                                             std::string_view keyword) const;
  // Every sub-skill is downloaded before anything is installed; the role is written last, so a
  // failed install never leaves a role with a partial skill list.
  Result<InstalledExpert> InstallExpert(const ContextPtr& ctx, int64_t user_id, std::string_view slug) const;

 private:
  const ::orv::contract::ModuleContext& ctx_;
  Client client_;
};

}  // namespace orv::agent::skillmarket
