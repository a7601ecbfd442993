// The market routes on a real server whose market address is the fake market: lists, skill
// installs into the library, and expert packs installed as the user's role.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/skill_market.h"
#include "modules/agent/model/role.h"
#include "modules/agent/skillmarket/service.h"
#include "platform/db/mapper.h"
#include "support/backoffice_fixture.h"

namespace orv::agent::skillmarket {
namespace {

namespace fs = std::filesystem;
using Digest = fakes::SkillMarket::Digest;

// Runs the market routes end to end. A test stocks the fake market, sends requests to the real
// server as one of its users, and then checks the answer, the folders in the skills library and
// the role rows in the database. The fake sits in a struct of its own so that it can be a base
// class and exist before the server that is configured with its address.
struct Market {
  fakes::SkillMarket market;
};

// Bases are constructed in the order listed, so Market must stay first: the BackofficeTest
// constructor argument already calls market.URL(). As a plain member, market would be constructed
// only after BackofficeTest.
class MarketRoutesTest : protected Market, public test::BackofficeTest {
 protected:
  // The configured address ends in a slash, so the tests also cover joining such an address with
  // the request paths.
  MarketRoutesTest() : BackofficeTest("skill_market_base_url = " + market.URL() + "/\n") {}

  std::string Library() const { return server_.StaticDir() + "/agent/skills"; }
  bool Installed(const std::string& folder) const { return fs::is_regular_file(Library() + "/" + folder + "/SKILL.md"); }
  std::vector<std::string> LibraryFolders() const {
    std::vector<std::string> names;
    // The library folder may not exist before the first install, and the iterator used below
    // throws on a missing folder. A missing library therefore counts as an empty one.
    if (!fs::exists(Library())) return names;
    for (const auto& e : fs::directory_iterator(Library())) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<model::Role> RolesOf(int64_t user_id) {
    // Ordering by id keeps indexes into the result stable between calls.
    auto roles = db::Query(DB(), model::RoleModel()).Where("\"created_by\" = ?", {db::V(user_id)}).Order("id").All();
    EXPECT_TRUE(roles);
    return roles ? *roles : std::vector<model::Role>{};
  }

  Json UserOk(const std::string& method, const std::string& path, const std::string& token) {
    auto r = Call(method, path, token);
    // A wrong status is recorded with the body, and the test goes on, because a function that
    // returns a value cannot use ASSERT.
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return Parse(r);
  }
  void ExpectError(const test::HttpResponse& r, int status, const std::string& detail) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(Detail(r), detail);
  }

  // The display fields are the same for each pack, so tests vary only slug, content and skills and
  // can compare against fixed texts. skillCount follows from the list.
  static Json Pack(const std::string& slug, const std::string& content, const std::vector<std::string>& skills) {
    return Json{{"slug", slug},      {"displayName", "写作专家"}, {"summary", "帮你写作"},
                {"iconUrl", "https://cdn/icon.png"}, {"scene", "office"}, {"subScene", "docs"},
                {"content", content}, {"skillSlugs", skills}, {"skillCount", skills.size()}};
  }
};

TEST_F(MarketRoutesTest, ListPagingIsClampedBeforeTheMarketSeesIt) {
  market.SetSkills(Json::array(), 0);
  market.SetExperts(Json::array(), 0);
  struct Case {
    std::string query;
    int64_t page, page_size;
  };
  // A page size of 100 is cut to the maximum of 48, while 0 falls back to the default of 24 and
  // not to 1. "12x" is not read as 12: a value that is not wholly a number also gives the default.
  for (const Case& c : std::vector<Case>{{"?page_size=100", 1, 48},
                                         {"?page=0&page_size=0", 1, 24},
                                         {"?page=abc&page_size=12x", 1, 24},
                                         {"", 1, 24},
                                         {"?page=3&page_size=48", 3, 48}}) {
    for (const std::string path : {"/api/agent/market/skills", "/api/agent/market/experts"}) {
      SCOPED_TRACE(path + c.query);
      // Forgets the requests of earlier rounds, so the one target expected below belongs to this
      // request.
      market.ClearTargets();
      Json page = UserOk("GET", path + c.query, user_);
      EXPECT_EQ(json::GetInt(page, "page"), c.page);
      EXPECT_EQ(json::GetInt(page, "page_size"), c.page_size);
      ASSERT_EQ(market.Targets().size(), 1u);
      const std::string sent = market.Targets()[0];
      // The keys are sent sorted, which puts page directly before pageSize on both endpoints; one
      // substring therefore serves for both.
      EXPECT_NE(sent.find("page=" + std::to_string(c.page) + "&pageSize=" + std::to_string(c.page_size)),
                std::string::npos)
          << sent;
    }
  }
}

TEST_F(MarketRoutesTest, SkillItemsAsTheFrontEndSeesThem) {
  // The first record's Chinese description is blank, so the plain one must be shown; the second's
  // wins over "en" and is trimmed. The API key label is the text "TRUE" and has to come out as a
  // boolean.
  market.SetSkills(Json::array({Json{{"slug", "pdf"},
                                     {"name", "PDF"},
                                     {"description", "Reads PDFs"},
                                     {"description_zh", "   "},
                                     {"downloads", 12},
                                     {"labels", {{"requires_api_key", "TRUE"}}}},
                                Json{{"slug", "zh"}, {"description", "en"}, {"description_zh", " 中文 "}}}),
                   57);
  market.AddArchive("pdf", fakes::SkillZip("pdf"));
  // Creates the folder "pdf", named like the slug, which is what makes the first item show as
  // installed below.
  UserOk("POST", "/api/agent/market/skills/pdf/install", user_);
  Json page = UserOk("GET", "/api/agent/market/skills?keyword=x", user_);
  // The total is the market's own figure, not the two items on this page.
  EXPECT_EQ(json::GetInt(page, "total"), 57);
  const Json& items = page["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(json::GetString(items[0], "description"), "Reads PDFs");
  EXPECT_TRUE(json::GetBool(items[0], "requires_api_key"));
  EXPECT_TRUE(json::GetBool(items[0], "installed"));
  EXPECT_EQ(json::GetInt(items[0], "downloads"), 12);
  EXPECT_EQ(json::GetString(items[1], "description"), "中文");
  EXPECT_FALSE(json::GetBool(items[1], "requires_api_key"));
  EXPECT_FALSE(json::GetBool(items[1], "installed"));
}

TEST_F(MarketRoutesTest, SkillInstallTakesTheArchiveTopFolderAndDeleteRemovesBySlug) {
  market.SetSkills(Json::array({Json{{"slug", "slug-a"}}}), 1);
  // The archive's top folder differs from the slug on purpose: the folder name wins, and the
  // answer reports it so that the caller knows where the skill went.
  market.AddArchive("slug-a", fakes::SkillZip("other-name"), Digest::kRepr);
  Json done = UserOk("POST", "/api/agent/market/skills/slug-a/install", user_);
  EXPECT_TRUE(json::GetBool(done, "success"));
  EXPECT_EQ(json::GetString(done, "folder"), "other-name");
  EXPECT_TRUE(Installed("other-name"));
  Json page = UserOk("GET", "/api/agent/market/skills", user_);
  EXPECT_FALSE(json::GetBool(page["items"][0], "installed")) << "no folder is named like the slug";

  // SKILL.md lies at the archive's root, so there is no top folder to take a name from and the
  // slug becomes the folder.
  market.AddArchive("flat", fakes::Zip({{"SKILL.md", "# flat"}}), Digest::kLegacy);
  EXPECT_EQ(json::GetString(UserOk("POST", "/api/agent/market/skills/flat/install", user_), "folder"), "flat");
  EXPECT_EQ(Parse(Call("DELETE", "/api/agent/market/skills/flat", user_)), Json({{"success", true}}));
  EXPECT_FALSE(fs::exists(Library() + "/flat"));
  // Deleting what is not there succeeds, so a repeated delete is harmless.
  EXPECT_EQ(Call("DELETE", "/api/agent/market/skills/never-installed", user_).status, 200);

  // "%20" decodes to a single space, which is blank once trimmed. The request reaches the route
  // and is refused there with 400.
  ExpectError(Call("POST", "/api/agent/market/skills/%20/install", user_), 400, "Skill 标识不能为空");
  ExpectError(Call("DELETE", "/api/agent/market/skills/%20", user_), 400, "Skill 标识不能为空");
  ExpectError(Call("DELETE", "/api/agent/market/skills/a..b", user_), 400, "Skill 名称无效");
  // The market's 404 becomes a 502, since the failure lies upstream and not in the caller's path.
  ExpectError(Call("POST", "/api/agent/market/skills/missing/install", user_), 502, "Crestory 下载失败（HTTP 404）");
  // The client accepts this body, as it is not empty and carries no digest. It is the installer
  // that finds it is no ZIP, hence 400 and not 502.
  market.SetDownload("page", {.body = "<html>not a zip</html>", .headers = {{"Content-Type", "text/html"}}});
  ExpectError(Call("POST", "/api/agent/market/skills/page/install", user_), 400, "仅支持上传 Skill zip 文件");
  EXPECT_EQ(Call("GET", "/api/agent/market/skills", "").status, 401);
}

TEST_F(MarketRoutesTest, DigestMismatchAnswers502AndWritesNothing) {
  market.AddArchive("pdf", fakes::SkillZip("pdf"), Digest::kWrong);
  ExpectError(Call("POST", "/api/agent/market/skills/pdf/install", user_), 502, "Crestory 安装包校验失败");
  EXPECT_FALSE(Installed("pdf"));
  // Stronger than the line above: no folder under another name may be left behind either.
  EXPECT_TRUE(LibraryFolders().empty());
}

TEST_F(MarketRoutesTest, ExpertPackInstallsAsTheUsersRoleWithItsSkills) {
  // The skill list is cleaned before use: " s1 " is trimmed, the second "s1" is then a duplicate,
  // and the empty entry is dropped. That leaves s1, s2 and self.
  market.AddPack(Pack("writer", "---\nname: writer\n---\n\n你是写作专家。\n", {" s1 ", "s2", "s1", "", "self"}));
  market.AddArchive("s1", fakes::SkillZip("s1"));
  market.AddArchive("s2", fakes::SkillZip("s2"), Digest::kRepr);
  market.AddArchive("self", fakes::SkillZip("writer"));  // resolves to the pack's own folder
  Json done = UserOk("POST", "/api/agent/market/experts/writer/install", user_);
  EXPECT_TRUE(json::GetBool(done, "success"));
  // The pack's own folder comes first, then the skills in listed order. "self" adds nothing, as
  // its archive unpacks to "writer", which is already in the list.
  EXPECT_EQ(done["installed_skills"], Json({"writer", "s1", "s2"}));
  const Json& role = done["role"];
  EXPECT_EQ(json::GetString(role, "role_id"), MarketRoleID(user_id_, "writer"));
  EXPECT_EQ(json::GetString(role, "name"), "写作专家");
  EXPECT_EQ(json::GetString(role, "description"), "帮你写作");
  // The prompt is the pack's content without its front matter and outer blank lines.
  EXPECT_EQ(json::GetString(role, "prompt"), "你是写作专家。");
  EXPECT_EQ(json::GetString(role, "avatar_url"), "https://cdn/icon.png");
  // The pack carries neither a color nor a runtime; both are filled in by the server.
  EXPECT_EQ(json::GetString(role, "color"), "#14b8a6");
  EXPECT_EQ(json::GetString(role, "runtime"), "zede");
  EXPECT_GT(json::GetInt(role, "id"), 0);
  EXPECT_TRUE(Installed("writer") && Installed("s1") && Installed("s2"));

  auto roles = RolesOf(user_id_);
  ASSERT_EQ(roles.size(), 1u);
  // The role enables exactly the folders the answer listed, in the same order, stored as JSON
  // text.
  EXPECT_EQ(roles[0].enabled_skills_json, R"(["writer","s1","s2"])");
  EXPECT_FALSE(roles[0].is_system || roles[0].is_public || roles[0].is_shared);

  // Again for the same user: the same role, refreshed. Another user gets a role of their own.
  market.AddPack(Pack("writer", "新的提示词", {}));
  Json again = UserOk("POST", "/api/agent/market/experts/writer/install", user_);
  EXPECT_EQ(json::GetInt(again["role"], "id"), json::GetInt(role, "id"));
  // The refreshed pack names no skills, and the new list replaces the old one instead of being
  // merged with it.
  EXPECT_EQ(again["installed_skills"], Json({"writer"}));
  roles = RolesOf(user_id_);
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].prompt, "新的提示词");
  EXPECT_EQ(roles[0].enabled_skills_json, R"(["writer"])");

  // The user id is part of the role id, so a second user installing the same pack does not collide
  // with the first.
  const int64_t other_id = InsertUser("other", "secret123");
  Json theirs = UserOk("POST", "/api/agent/market/experts/writer/install", Token(other_id, "other"));
  EXPECT_EQ(json::GetString(theirs["role"], "role_id"), MarketRoleID(other_id, "writer"));
  EXPECT_NE(MarketRoleID(other_id, "writer"), MarketRoleID(user_id_, "writer"));
  EXPECT_EQ(RolesOf(other_id).size(), 1u);
}

TEST_F(MarketRoutesTest, ExpertListShowsInstalledUnderTheCurrentOrLegacyId) {
  // The three packs stand for the three states an item can have: installed under the legacy id,
  // installed under the current id, and not installed.
  market.SetExperts(Json::array({Pack("legacy", "x", {"a"}), Pack("fresh", "x", {}), Pack("new", "x", {})}), 3);
  model::Role old;
  old.role_id = LegacyMarketRoleID("legacy");
  old.name = "old";
  old.prompt = "old";
  old.created_by = user_id_;
  // Insert also fills in old.id, which the reinstall check at the end compares against.
  ASSERT_TRUE(db::Insert(DB(), model::RoleModel(), old));
  market.AddPack(Pack("fresh", "提示", {}));
  UserOk("POST", "/api/agent/market/experts/fresh/install", user_);

  Json page = UserOk("GET", "/api/agent/market/experts", user_);
  EXPECT_EQ(json::GetInt(page, "total"), 3);
  const Json& items = page["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(json::GetString(items[0], "role_id"), LegacyMarketRoleID("legacy"));
  EXPECT_TRUE(json::GetBool(items[0], "installed"));
  EXPECT_EQ(items[0]["skill_slugs"], Json({"a"}));
  EXPECT_EQ(json::GetString(items[0], "name"), "写作专家");
  EXPECT_EQ(json::GetString(items[0], "sub_scene"), "docs");
  EXPECT_EQ(json::GetString(items[1], "role_id"), MarketRoleID(user_id_, "fresh"));
  EXPECT_TRUE(json::GetBool(items[1], "installed"));
  // An item that is not installed still reports the role id an install would normally give it.
  EXPECT_EQ(json::GetString(items[2], "role_id"), MarketRoleID(user_id_, "new"));
  EXPECT_FALSE(json::GetBool(items[2], "installed"));
  // The legacy id is made from the slug alone and is the same for each user, so finding a role
  // with that id is not enough; its owner must be compared as well.
  Json admins = Parse(Call("GET", "/api/agent/market/experts", admin_));
  EXPECT_FALSE(json::GetBool(admins["items"][0], "installed")) << "another user's role is not theirs";

  // A reinstall of the legacy pack refreshes the role that carries the legacy id.
  market.AddPack(Pack("legacy", "新提示", {}));
  Json done = UserOk("POST", "/api/agent/market/experts/legacy/install", user_);
  EXPECT_EQ(json::GetInt(done["role"], "id"), old.id);
  EXPECT_EQ(json::GetString(done["role"], "role_id"), LegacyMarketRoleID("legacy"));
  // The legacy role and the one for "fresh". A third would mean the reinstall had created a role
  // under the current id.
  EXPECT_EQ(RolesOf(user_id_).size(), 2u);
}

// Another user already holds the role id the pack would take for this user: the role takes the
// next free id, a reinstall refreshes that same role, and the other user's role stays as it was.
TEST_F(MarketRoutesTest, ExpertInstallPassesOverARoleIdAnotherUserHolds) {
  const int64_t other_id = InsertUser("other", "secret123");
  model::Role held;
  // The id is derived from user_id_, yet the row belongs to the other user. That forces the
  // collision an ordinary install would not meet.
  held.role_id = MarketRoleID(user_id_, "writer");
  held.name = "占用";
  held.prompt = "别人的角色";
  held.created_by = other_id;
  ASSERT_TRUE(db::Insert(DB(), model::RoleModel(), held));

  market.AddPack(Pack("writer", "提示", {}));
  Json done = UserOk("POST", "/api/agent/market/experts/writer/install", user_);
  EXPECT_EQ(json::GetString(done["role"], "role_id"), MarketRoleID(user_id_, "writer") + "_2");
  market.AddPack(Pack("writer", "新提示", {}));
  Json again = UserOk("POST", "/api/agent/market/experts/writer/install", user_);
  // The reinstall has to look past the occupied id and find the user's own "_2" role. Stopping at
  // the occupied id would lead to yet another role, or to a change in the other user's.
  EXPECT_EQ(json::GetInt(again["role"], "id"), json::GetInt(done["role"], "id"));
  ASSERT_EQ(RolesOf(user_id_).size(), 1u);
  EXPECT_EQ(RolesOf(user_id_)[0].prompt, "新提示");
  ASSERT_EQ(RolesOf(other_id).size(), 1u);
  EXPECT_EQ(RolesOf(other_id)[0].prompt, "别人的角色");
}

TEST_F(MarketRoutesTest, FailedExpertInstalls) {
  // A sub-skill that cannot be downloaded: nothing is written.
  market.AddPack(Pack("p1", "提示", {"good", "missing"}));
  // "good" comes before "missing" and downloads without trouble, yet it must not be written: the
  // downloads are finished before the first folder is created.
  market.AddArchive("good", fakes::SkillZip("good"));
  // A failing sub-skill gives 500 with the skill's name in front of the client's text, whereas a
  // failing request for the pack itself keeps its 502, as the "unknown" case below shows.
  ExpectError(Call("POST", "/api/agent/market/experts/p1/install", user_), 500,
              "下载子 Skill missing 失败：Crestory 下载失败（HTTP 404）");
  // A digest mismatch of a sub-skill likewise.
  market.AddPack(Pack("p2", "提示", {"good", "tampered"}));
  market.AddArchive("tampered", fakes::SkillZip("tampered"), Digest::kWrong);
  ExpectError(Call("POST", "/api/agent/market/experts/p2/install", user_), 500,
              "下载子 Skill tampered 失败：Crestory 安装包校验失败");
  // Covers both packs above, as neither may have left a folder or a role.
  EXPECT_TRUE(LibraryFolders().empty());
  EXPECT_TRUE(RolesOf(user_id_).empty());

  // Content that is only a front matter: the pack's folder is written, then the role fails.
  market.AddPack(Pack("bare", "---\nname: bare\n---\n", {}));
  // The content is not blank, so it passes the check that the "empty" case fails below, but
  // nothing remains for the prompt once the front matter is stripped.
  ExpectError(Call("POST", "/api/agent/market/experts/bare/install", user_), 500, "角色提示词不能为空");
  EXPECT_TRUE(Installed("bare"));
  EXPECT_TRUE(RolesOf(user_id_).empty());

  // A sub-skill archive without SKILL.md: the skills before it stay, no role is written.
  market.AddPack(Pack("p3", "提示", {"good", "nofile"}));
  // This archive downloads well and is refused only when it is unpacked, after writing has begun.
  // There is no rollback of the folders already installed.
  market.AddArchive("nofile", fakes::Zip({{"nofile/readme.txt", "x"}}));
  ExpectError(Call("POST", "/api/agent/market/experts/p3/install", user_), 500,
              "安装子 Skill nofile 失败：压缩包中缺少 SKILL.md");
  // The order of work shows here: the pack's folder, then the skills in turn, and the role last,
  // so a failed install leaves no role pointing at missing skills.
  EXPECT_TRUE(Installed("p3") && Installed("good"));
  EXPECT_TRUE(RolesOf(user_id_).empty());

  market.AddPack(Pack("empty", "  \n ", {"good"}));
  // Content that is only whitespace is refused as missing, with a different text from that of the
  // pack holding only front matter.
  ExpectError(Call("POST", "/api/agent/market/experts/empty/install", user_), 500, "专家包缺少角色内容");
  ExpectError(Call("POST", "/api/agent/market/experts/unknown/install", user_), 502, "Crestory 请求失败（HTTP 404）");
  ExpectError(Call("POST", "/api/agent/market/experts/%20/install", user_), 400, "专家包标识不能为空");
}

}  // namespace
}  // namespace orv::agent::skillmarket
