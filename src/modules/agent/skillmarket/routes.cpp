/*
 * Answers the HTTP routes that browse a remote market and install or remove what it offers. A
 * handler reads paging or a slug from the request, has a Service built for that one request do the
 * work, and turns the result into JSON, passing a failure on as it came. Removal is the exception:
 * it goes straight to the skills library and needs no market client. Register ties the handlers to
 * their paths and documents them.
 */
#include <algorithm>
#include <charconv>

#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/skill/install.h"
#include "modules/agent/skillmarket/service.h"
#include "modules/agent/skillmarket/skillmarket.h"
#include "platform/core/strings.h"

namespace orv::agent::skillmarket {
namespace {

using ::orv::contract::Access;
using ::orv::contract::ModuleContext;

// PagedQuery's text and ListAnswer's default repeat this number by hand, so change them together.
constexpr int64_t kDefaultPageSize = 24;
constexpr int64_t kMaxPageSize = 48;

struct InstalledSkill {
  bool success = true;
  std::string folder;
};
// Code that walks a struct through Boost.Describe sees just the members listed here, so a new
// field has to be added to this list too.
BOOST_DESCRIBE_STRUCT(InstalledSkill, (), (success, folder))

// The written role as the install answers it.
struct ExpertRole {
  int64_t id = 0;
  std::string role_id, name, description, prompt, avatar_url, color, runtime;
};
BOOST_DESCRIBE_STRUCT(ExpertRole, (), (id, role_id, name, description, prompt, avatar_url, color, runtime))

struct InstalledExpertAnswer {
  bool success = true;
  std::vector<std::string> installed_skills;
  ExpertRole role;
};
BOOST_DESCRIBE_STRUCT(InstalledExpertAnswer, (), (success, installed_skills, role))
const db::RecordFields<InstalledExpertAnswer>& Fields(const InstalledExpertAnswer*) {
  // Built once, on the first call; being static, it outlives the call and can be returned by
  // reference.
  static const db::RecordFields<InstalledExpertAnswer> f = {
      {&InstalledExpertAnswer::installed_skills, {.doc = "the pack's own skill folder, then its skills' folders, each once"}},
  };
  return f;
}

// A positive integer query value; fallback when missing, not a number or below 1.
int64_t PositiveQuery(const http::Request& r, std::string_view key, int64_t fallback) {
  // When the key is repeated in the query, the first value counts.
  const auto values = r.QueryValues(key);
  if (values.empty()) return fallback;
  const std::string& text = values.front();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number has to fill the whole text: "24abc" stops at 'a' and gives the fallback, as do
  // "+5", " 5" and a value too large for int64_t.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) return fallback;
  return n;
}

struct Paging {
  int64_t page = 1;
  int64_t page_size = kDefaultPageSize;
  std::string keyword;
};

Paging PagingOf(const http::Request& r) {
  const auto keywords = r.QueryValues("keyword");
  // A page_size of 100 becomes 48, and 0 becomes 24 rather than 1. The page number has no upper
  // bound here.
  return {PositiveQuery(r, "page", 1), std::min(PositiveQuery(r, "page_size", kDefaultPageSize), kMaxPageSize),
          keywords.empty() ? std::string() : keywords.front()};
}

// The market address is worked out from the settings on every call. Service keeps a reference to
// ctx, so ctx must outlive it; the handlers use the Service as a temporary within one expression.
Service ServiceOf(const ModuleContext& ctx) { return Service(ctx, Client(MarketBaseURL(ctx.settings))); }

// Gives the path's slug without surrounding blanks. A blank one becomes a bad request carrying the
// caller's message, so handlers stop before any market or library work.
Result<std::string> SlugParam(const http::Request& r, std::string_view blank_message) {
  std::string slug = str::Trim(r.Param("slug"));
  if (slug.empty()) return Fail(response::BadRequest(std::string(blank_message)));
  return slug;
}

Result<Json> ListSkills(const ModuleContext& ctx, http::Request& r, const identity::User&) {
  const Paging p = PagingOf(r);
  auto answer = ServiceOf(ctx).ListSkills(r.ctx, p.page, p.page_size, p.keyword);
  if (!answer) return Fail(answer.error());
  return record::ToJson(*answer);
}

Result<Json> InstallSkill(const ModuleContext& ctx, http::Request& r, const identity::User&) {
  auto slug = SlugParam(r, "Skill 标识不能为空");
  if (!slug) return Fail(slug.error());
  auto folder = ServiceOf(ctx).InstallSkill(r.ctx, *slug);
  if (!folder) return Fail(folder.error());
  // success is not set here: it keeps the default true, since failures have already returned.
  return record::ToJson(InstalledSkill{.folder = *folder});
}

Result<Json> DeleteSkill(const ModuleContext& ctx, http::Request& r, const identity::User&) {
  auto slug = SlugParam(r, "Skill 标识不能为空");
  if (!slug) return Fail(slug.error());
  // Works on the library directly, so the route documents no 502 as the others do.
  if (auto ok = skill::Delete(ctx, *slug); !ok) return Fail(ok.error());
  return record::ToJson(record::Success{});
}

Result<Json> ListExperts(const ModuleContext& ctx, http::Request& r, const identity::User& user) {
  const Paging p = PagingOf(r);
  // The user's id is needed because a pack's role id and its installed flag differ from user to
  // user.
  auto answer = ServiceOf(ctx).ListExperts(r.ctx, user.id, p.page, p.page_size, p.keyword);
  if (!answer) return Fail(answer.error());
  return record::ToJson(*answer);
}

Result<Json> InstallExpert(const ModuleContext& ctx, http::Request& r, const identity::User& user) {
  auto slug = SlugParam(r, "专家包标识不能为空");
  if (!slug) return Fail(slug.error());
  auto installed = ServiceOf(ctx).InstallExpert(r.ctx, user.id, *slug);
  if (!installed) return Fail(installed.error());
  // Project narrows the stored role to the fields of ExpertRole, which are what the route
  // documents.
  return record::ToJson(InstalledExpertAnswer{.installed_skills = installed->folders,
                                              .role = record::Project<ExpertRole>(installed->role)});
}

constexpr std::string_view kMarketDown = "The market cannot be reached, or answers what no market answers";

// Adds the query parameters that PagingOf reads, so both list routes describe them alike.
void PagedQuery(::orv::contract::RouteDoc& doc) {
  doc.Query({"keyword", "string", false, "words the market searches for; sent trimmed, left out when blank"})
      .Query({"page", "integer", false, "1 when missing, not a number or below 1"})
      .Query({"page_size", "integer", false, "24 when missing, not a number or below 1; at most 48"});
}

}  // namespace

void Register(::orv::contract::Group g, const ModuleContext&) {
  PagedQuery(g.Get("/market/skills", Access::kSignedIn, ListSkills)
      .Does("Skills", "A page of the market's skills")
      .Answers<ListAnswer<SkillItem>>()
      .Fails(502, std::string(kMarketDown)));
  g.Post("/market/skills/{slug}/install", Access::kSignedIn, InstallSkill)
      .Does("InstallSkill", "Installs a market skill into the library")
      .TakesNothing().Answers<InstalledSkill>()
      .Fails(502, std::string(kMarketDown));
  g.Delete("/market/skills/{slug}", Access::kSignedIn, DeleteSkill)
      .Does("DeleteSkill", "Removes an installed market skill")
      .Answers<record::Success>();
  PagedQuery(g.Get("/market/experts", Access::kSignedIn, ListExperts)
      .Does("Experts", "A page of the market's experts (ready-made roles)")
      .Answers<ListAnswer<ExpertItem>>()
      .Fails(502, std::string(kMarketDown)));
  g.Post("/market/experts/{slug}/install", Access::kSignedIn, InstallExpert)
      .Does("InstallExpert", "Installs a market expert as a role of the caller")
      .TakesNothing()
      .Answers<InstalledExpertAnswer>()
      .Fails(502, std::string(kMarketDown));
}

}  // namespace orv::agent::skillmarket
