#pragma once
// The client of the Crestory skill market: four read calls over HTTPS, each answering the
// decoded record or an error that already carries the HTTP status and the message the market
// routes hand to the front end. No state besides the address and the time limit; nothing cached.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/db/record.h"
#include "platform/json/json.h"

namespace orv::agent::skillmarket {

inline constexpr size_t kMaxJSONBytes = size_t{8} << 20;
inline constexpr std::chrono::seconds kCallLimit{90};

// One skill of the market's list (keys as the market sends them).
struct MarketSkill {
  std::string slug, name, description, description_zh, icon_url, version, category, source, owner_name;
  int64_t downloads = 0;
  int64_t installs = 0;
  int64_t stars = 0;
  bool verified = false;
  Json labels;  // free labels; only text values are read
};
BOOST_DESCRIBE_STRUCT(MarketSkill, (),
                      (slug, name, description, description_zh, icon_url, version, category, source, owner_name,
                       downloads, installs, stars, verified, labels))
const db::RecordFields<MarketSkill>& Fields(const MarketSkill*);

// One expert pack: an AI role's instructions and the skills that belong to it.
struct ExpertPack {
  std::string slug, display_name, summary, scene, sub_scene, content, icon_url;
  std::vector<std::string> skill_slugs;
  int64_t skill_count = 0;
};
BOOST_DESCRIBE_STRUCT(ExpertPack, (),
                      (slug, display_name, summary, scene, sub_scene, content, icon_url, skill_slugs, skill_count))
const db::RecordFields<ExpertPack>& Fields(const ExpertPack*);

struct SkillList {
  int64_t code = 0;
  std::string message;
  std::vector<MarketSkill> skills;
  int64_t total = 0;
};

struct ExpertList {
  std::vector<ExpertPack> packs;
  int64_t total = 0;
};

// The market's address: the [sys] setting "skill_market_base_url" when present, else the
// build's; trimmed, no trailing "/".
std::string MarketBaseURL(const config::Settings& settings);

// Whether an address may carry market calls: https, or http to a loopback host (tests).
bool MarketURLAllowed(std::string_view url);

// Checks the SHA-256 digest an answer announces ("Repr-Digest: sha-256=:<base64>:" or
// "Digest: SHA-256=<base64>") against the body; an answer without one passes. Fails with
// 502 "Crestory 安装包校验失败".
Result<> CheckBodyDigest(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);

class Client {
 public:
  explicit Client(std::string base_url, std::chrono::milliseconds limit = kCallLimit);

  // GET /api/skills: a "code" other than 0 is 502 "Crestory 查询失败：" and the message.
  Result<SkillList> Skills(const ContextPtr& ctx, int64_t page, int64_t page_size, std::string_view keyword) const;
  // GET /api/v1/skillsets.
  Result<ExpertList> Experts(const ContextPtr& ctx, int64_t page, int64_t page_size, std::string_view keyword) const;
  // GET /api/v1/skillsets/<slug>.
  Result<ExpertPack> Expert(const ContextPtr& ctx, std::string_view slug) const;
  // GET /api/v1/download?slug=<slug>: the archive's bytes, at most the library's archive cap
  // (a longer one is 400 "Skill 压缩包超过大小限制"), checked against the digest the answer carries.
  Result<std::string> DownloadSkill(const ContextPtr& ctx, std::string_view slug) const;

 private:
  Result<Json> GetJSON(const ContextPtr& ctx, const std::string& path_and_query) const;

  std::string base_url_;
  std::chrono::milliseconds limit_;
};

// A query of sorted keys, form-encoded (a space as "+").
std::string FormQuery(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace orv::agent::skillmarket
