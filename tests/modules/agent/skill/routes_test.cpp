// The skill routes over real HTTP: the library listing, uploads, deletes, the desktop opener and
// the skills enabled per session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/agent/skill/info_cache.h"
#include "platform/core/confined.h"
#include "platform/json/json.h"
#include "skill_fixture.h"

namespace orv::test {
namespace {

constexpr const char* kSkills = "/api/agent/skills";

class SkillRoutesTest : public SkillTest {
 protected:
  Json Ok(const std::string& method, const std::string& path, const std::string& token = "") {
    auto r = Call(method, std::string(kSkills) + path, token.empty() ? user_ : token);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return Parse(r);
  }
  static std::vector<std::string> Folders(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list["skills"]) out.push_back(item["folder"]);
    return out;
  }
  std::vector<std::string> StoredEnabled(const std::string& session_id) {
    auto config = json::Parse(StoredSession(session_id).config_json);
    std::vector<std::string> out;
    if (config && config->contains("enabled_skills"))
      for (const auto& n : (*config)["enabled_skills"]) out.push_back(n);
    return out;
  }
};

TEST_F(SkillRoutesTest, TheListPagesAndFiltersOnlyWhenAsked) {
  for (int i = 0; i < 30; ++i) {
    char folder[8];
    std::snprintf(folder, sizeof folder, "s%02d", i);
    WriteSkill(folder, i == 7 ? "---\nname: PDF Reader\ndescription: Reads documents\nversion: 3.1\n---\n" : "x");
  }
  WriteFile("bare/readme.md", "no SKILL.md");
  WriteFile("loose.txt", "a file, not a folder");

  Json all = Ok("GET", "/global");
  EXPECT_EQ(all["total"], 31);
  EXPECT_EQ(all["page"], 1);
  EXPECT_EQ(all["page_size"], 31);
  ASSERT_EQ(all["skills"].size(), 31u);
  EXPECT_EQ(all["skills"][0], json::SortedKeys(Json{{"folder", "bare"},
                                                    {"name", "bare"},
                                                    {"description", ""},
                                                    {"version", ""},
                                                    {"path", SkillDir("bare")},
                                                    {"has_skill_md", false}}));
  EXPECT_EQ(all["skills"][8]["name"], "PDF Reader");
  EXPECT_EQ(all["skills"][8]["has_skill_md"], true);

  struct Case {
    std::string query;
    int64_t total, page, page_size;
    size_t count;
    std::string first;
  };
  const std::vector<Case> cases = {
      {"?keyword=", 31, 1, 24, 24, "bare"},
      {"?page=2", 31, 2, 24, 7, "s23"},
      {"?page=0&page_size=2", 31, 1, 2, 2, "bare"},
      {"?page=x&page_size=-3", 31, 1, 24, 24, "bare"},
      {"?page_size=500", 31, 1, 100, 31, "bare"},
      {"?page=9", 31, 9, 24, 0, ""},
      {"?page=9223372036854775807&page_size=100", 31, 9223372036854775807LL, 100, 0, ""},
      {"?keyword=%20reads%20%20PDF%20", 1, 1, 24, 1, "s07"},
      {"?keyword=3.1+documents", 1, 1, 24, 1, "s07"},
      {"?keyword=S0", 10, 1, 24, 10, "s00"},
      {"?keyword=pdf+missing", 0, 1, 24, 0, ""},
  };
  for (const auto& c : cases) {
    Json page = Ok("GET", "/global" + c.query);
    EXPECT_EQ(page["total"], c.total) << c.query;
    EXPECT_EQ(page["page"], c.page) << c.query;
    EXPECT_EQ(page["page_size"], c.page_size) << c.query;
    const std::vector<std::string> folders = Folders(page);
    ASSERT_EQ(folders.size(), c.count) << c.query;
    if (c.count > 0) {
      EXPECT_EQ(folders[0], c.first) << c.query;
    }
  }

  EXPECT_EQ(Call("GET", std::string(kSkills) + "/global", "").status, 401);
}

TEST_F(SkillRoutesTest, AnUploadedSkillListsAndEnablesWithoutItsEscapingEntries) {
  const std::string outside = server_.StaticDir() + "/agent/escaped.md";
  const std::string archive = BuildZip({{"writer/SKILL.md", "---\nname: Writer\n---\nWrite well."},
                                        {"writer/../../escaped.md", "x"},
                                        {"writer/../escaped.md", "x"},
                                        {"writer/link", "/etc/passwd", S_IFLNK | 0777},
                                        {"writer/guide.md", "g"}});
  auto r = Upload(user_, archive, "anything.zip");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r), json::SortedKeys(Json{{"success", true}, {"folder", "writer"}}));
  EXPECT_EQ(Tree(SkillDir("writer")), (std::vector<std::string>{"SKILL.md", "guide.md"}));
  EXPECT_FALSE(Exists(outside));
  EXPECT_FALSE(Exists(SkillsDir() + "/escaped.md"));
  EXPECT_EQ(Folders(Ok("GET", "/global")), (std::vector<std::string>{"writer"}));

  const auto session = AddSession(user_id_, "");
  EXPECT_EQ(Ok("POST", "/enable/" + session.session_id + "/writer"),
            json::SortedKeys(Json{{"success", true}, {"skills", {"writer"}}}));
  EXPECT_EQ(StoredEnabled(session.session_id), (std::vector<std::string>{"writer"}));
  Json listed = Ok("GET", "/workspace/" + session.session_id);
  ASSERT_EQ(listed["skills"].size(), 1u);
  EXPECT_EQ(listed["skills"][0]["name"], "Writer");
  EXPECT_EQ(agent::skill::EnabledNames(StoredSession(session.session_id)), (std::vector<std::string>{"writer"}));
}

TEST_F(SkillRoutesTest, UploadsThatAreNoSkillAreRefusedWithTheirReason) {
  struct Case {
    std::string what;
    std::pair<std::string, std::string> form;
    std::string detail;
  };
  auto upload = [](const std::string& archive, const std::string& name) {
    return Multipart({{"file", name, "application/zip", archive}});
  };
  const std::string big_zeros = BuildZip(
      [] {
        std::vector<ZipEntry> entries = {{"huge/SKILL.md", "s"}};
        for (int i = 0; i < 260; ++i) entries.push_back({"huge/z" + std::to_string(i), "<zeros>"});
        return entries;
      }(),
      1 << 20);
  const std::vector<Case> cases = {
      {"no file part", Multipart({{"other", "a.zip", "", "x"}}), "未找到上传文件"},
      {"not a form", {"application/json", "{}"}, "未找到上传文件"},
      {"not a zip", upload("plain text", "a.zip"), "仅支持上传 Skill zip 文件"},
      {"no SKILL.md", upload(BuildZip({{"x/readme.md", "r"}}), "x.zip"), "压缩包中缺少 SKILL.md"},
      {"bad folder", upload(BuildZip({{"SKILL.md", "s"}}), "..zip"), "Skill 目录名称无效"},
      {"expands past 256 MiB", upload(big_zeros, "huge.zip"), "Skill 压缩包超过大小限制"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", std::string(kSkills) + "/global/upload", user_, c.form.second, c.form.first);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_EQ(Detail(r), c.detail) << c.what;
  }
  EXPECT_TRUE(LibraryEntries().empty());
}

TEST_F(SkillRoutesTest, DeletingRemovesTheFolderAndRefusesBadNames) {
  WriteSkill("gone", "x");
  EXPECT_EQ(Ok("DELETE", "/global/gone"), (Json{{"success", true}}));
  EXPECT_FALSE(Exists(SkillDir("gone")));
  EXPECT_EQ(Ok("DELETE", "/global/never"), (Json{{"success", true}}));
  for (const char* bad : {"a%5Cb", "a..b", "."}) {
    auto r = Call("DELETE", std::string(kSkills) + "/global/" + bad, user_);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Detail(r), "Skill 名称无效") << bad;
  }
}

// What the process has read so far through read() and its kin, files and sockets alike.
uint64_t BytesReadByProcess() {
  std::istringstream io(ReadFile("/proc/self/io"));
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// A listing reads the head of each SKILL.md, whatever follows it: 64 MiB after a front matter
// (a sparse file: no disk) reads as little as an empty file, and a front matter that does not
// close within the head is not read at all.
TEST_F(SkillRoutesTest, AListingReadsTheHeadOfEachSkillFileOnly) {
  WriteSkill("huge", "---\nname: Huge\n---\n");
  std::filesystem::resize_file(SkillDir("huge/SKILL.md"), uint64_t{64} << 20);
  std::string list = "---\nlist: [";
  while (list.size() < (256 << 10)) list += "a,";
  WriteSkill("yaml", list + "a]\nname: Yaml\n---\nbody\n");
  WriteSkill("small", "---\nname: Small\n---\n");
  const auto session = AddSession(user_id_, "");
  ASSERT_TRUE(agent::model::UpdateSessionConfig(DB(), session.id, [](Json& config) -> Result<> {
    config["enabled_skills"] = Json::array({"huge", "yaml", "small"});
    return ::orv::Ok();
  }));

  const uint64_t before = BytesReadByProcess();
  const Json all = Ok("GET", "/global");
  const Json enabled = Ok("GET", "/workspace/" + session.session_id);
  EXPECT_LT(BytesReadByProcess() - before, uint64_t{1} << 20) << "two listings of three skills";

  for (const Json& listed : {all, enabled}) {
    ASSERT_EQ(listed["skills"].size(), 3u);
    EXPECT_EQ(listed["skills"][0]["name"], "Huge");
    EXPECT_EQ(listed["skills"][1]["name"], "Small");
    EXPECT_EQ(listed["skills"][2]["name"], "yaml") << "a front matter past the head gives the defaults";
  }
}

// What a listing read is kept by the SKILL.md's identity, size and change times: a listing
// reads again only what changed, an edit within the same tick of the clock is seen all the same,
// and a removed skill is gone from the next listing.
TEST_F(SkillRoutesTest, AListingReadsAgainOnlyTheSkillsThatChanged) {
  for (const char* folder : {"a", "b", "c", "d"}) WriteSkill(folder, std::string("---\nname: ") + folder + "1\n---\n");
  const auto session = AddSession(user_id_, "");
  ASSERT_TRUE(agent::model::UpdateSessionConfig(DB(), session.id, [](Json& config) -> Result<> {
    config["enabled_skills"] = Json::array({"a", "c"});
    return ::orv::Ok();
  }));
  // A file changed moments ago is read every time: these have to settle first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const auto& cache = Ctx().Service<agent::skill::InfoCache>();
  auto names = [this](const Json& list) {
    std::string out;
    for (const auto& item : list["skills"]) out += item["name"].get<std::string>() + " ";
    return out;
  };

  EXPECT_EQ(names(Ok("GET", "/global")), "a1 b1 c1 d1 ");
  const size_t reads = cache.Reads();
  EXPECT_EQ(names(Ok("GET", "/global?page=1&page_size=2")), "a1 b1 ");
  EXPECT_EQ(names(Ok("GET", "/workspace/" + session.session_id)), "a1 c1 ");
  EXPECT_EQ(cache.Reads(), reads) << "nothing changed, nothing read again";

  // In place with another size; replaced by a new file of the same size; removed.
  WriteSkill("a", "---\nname: a22\n---\n");
  const std::string replaced = SkillDir("b") + "/new.md";
  std::ofstream(replaced) << "---\nname: b2\n---\n";
  std::filesystem::rename(replaced, SkillDir("b") + "/SKILL.md");
  std::filesystem::remove_all(SkillDir("c"));
  EXPECT_EQ(names(Ok("GET", "/global")), "a22 b2 d1 ");
  EXPECT_EQ(cache.Reads(), reads + 2);
  EXPECT_EQ(names(Ok("GET", "/workspace/" + session.session_id)), "a22 ");

  // The same size again, in the same file, right after it was read.
  WriteSkill("a", "---\nname: a33\n---\n");
  EXPECT_EQ(names(Ok("GET", "/global")), "a33 b2 d1 ");
}

// Uploading a skill whose front matter does not close within the head is refused; a file that
// opens with "---" and never closes it within a short file has no front matter and installs.
TEST_F(SkillRoutesTest, AnUploadWithAFrontMatterPastTheHeadIsRefused) {
  const std::string far = "---\nname: Far\ndescription: " + std::string(agent::skill::kMaxFrontmatterBytes, 'x') + "\n---\n";
  auto r = Upload(user_, BuildZip({{"far/SKILL.md", far}}), "far.zip");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Detail(r), "SKILL.md 的 front matter 超过 16 KB");
  EXPECT_TRUE(LibraryEntries().empty());

  EXPECT_EQ(Upload(user_, BuildZip({{"rule/SKILL.md", "---\nA rule, then text.\n"}}), "rule.zip").status, 200);
  EXPECT_EQ(Ok("GET", "/global")["skills"][0]["name"], "rule");
}

// A skill archive of `depth` nested folders below its SKILL.md.
std::string DeepSkill(size_t depth, const std::string& version, bool with_skill_md = true) {
  std::string deep = "deep/";
  for (size_t i = 0; i < depth; ++i) deep += "d/";
  std::vector<ZipEntry> entries = {{deep + "leaf.txt", version}};
  if (with_skill_md) entries.push_back({"deep/SKILL.md", version});
  return BuildZip(entries);
}

// Installs replace a skill of any depth and a delete takes it all: nothing of the staging
// folders, the replaced versions or the skill stays in the library, also after a failed install.
TEST_F(SkillRoutesTest, ADeepSkillUploadedThreeTimesAndDeletedLeavesNothing) {
  for (size_t depth : {size_t{40}, size_t{300}}) {
    SCOPED_TRACE(depth);
    for (const char* version : {"v1", "v2", "v3"}) {
      auto r = Upload(user_, DeepSkill(depth, version), "deep.zip");
      ASSERT_EQ(r.status, 200) << version << ": " << r.body;
      EXPECT_EQ(LibraryEntries(), (std::vector<std::string>{"deep"})) << version;
    }
    EXPECT_EQ(ReadFile(SkillDir("deep/SKILL.md")), "v3");
    EXPECT_EQ(Upload(user_, DeepSkill(depth, "v4", false), "deep.zip").status, 400);
    EXPECT_EQ(LibraryEntries(), (std::vector<std::string>{"deep"})) << "a failed install leaves no staging folder";
    EXPECT_EQ(ReadFile(SkillDir("deep/SKILL.md")), "v3");
    EXPECT_EQ(Ok("DELETE", "/global/deep"), (Json{{"success", true}}));
    EXPECT_TRUE(LibraryEntries().empty());
  }
}

// Names the file system cannot take as given are the client's mistake: 400, naming what the
// client sent and nothing of the server's folders.
TEST_F(SkillRoutesTest, NamesTheFileSystemCannotTakeAreRefusedWithoutTheServersPath) {
  const std::string too_long(10240, 'A');
  const std::string long_folder(300, 'f');
  struct Case {
    std::string what;
    HttpResponse answer;
    std::string detail;  // its start
  };
  const Case cases[] = {
      {"a delete of a name too long", Call("DELETE", std::string(kSkills) + "/global/" + too_long, user_),
       "Skill 名称无效"},
      {"an entry past the deepest path", Upload(user_, DeepSkill(2100, "v1"), "deep.zip"), "压缩包条目无法解压 deep/d/d/"},
      {"a file where a folder of an entry should be",
       Upload(user_, BuildZip({{"w/SKILL.md", "s"}, {"w/a", "file"}, {"w/a/b.txt", "b"}}), "w.zip"),
       "压缩包条目无法解压 w/a/b.txt: "},
      {"a top folder too long", Upload(user_, BuildZip({{long_folder + "/SKILL.md", "s"}}), "x.zip"),
       "Skill 目录名称无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.answer.status, 400) << c.answer.body.substr(0, 300);
    EXPECT_TRUE(Detail(c.answer).starts_with(c.detail)) << Detail(c.answer).substr(0, 300);
    EXPECT_EQ(c.answer.body.find(server_.DataDir()), std::string::npos) << c.answer.body.substr(0, 300);
  }
  EXPECT_TRUE(LibraryEntries().empty()) << "no staging folder is left";
}

// A folder that cannot be removed (here one deeper than the file kit once removed) never
// blocks an install: a "<skill>.backup" left by an older install is passed over, each upload
// answers with the new version in place, and a delete leaves the skill whole or gone.
TEST_F(SkillRoutesTest, AnUnremovableBackupNeverBlocksAnInstallAndADeleteLeavesNoHalfSkill) {
  std::string stale = SkillDir("deep.backup");
  for (int i = 0; i < 300; ++i) stale += "/d";
  std::filesystem::create_directories(stale);
  for (const char* version : {"v1", "v2", "v3"}) {
    auto r = Upload(user_, DeepSkill(300, version), "deep.zip");
    ASSERT_EQ(r.status, 200) << version << ": " << r.body;
    EXPECT_EQ(ReadFile(SkillDir("deep/SKILL.md")), version);
  }
  (void)Call("DELETE", std::string(kSkills) + "/global/deep", user_);
  std::string leaf = SkillDir("deep");
  for (int i = 0; i < 300; ++i) leaf += "/d";
  const bool gone = !Exists(SkillDir("deep"));
  const bool whole = Exists(SkillDir("deep/SKILL.md")) && Exists(leaf + "/leaf.txt");
  EXPECT_TRUE(gone || whole) << "half a skill is left";
  const Json list = Ok("GET", "/global");
  for (const auto& item : list["skills"])
    EXPECT_TRUE(item["folder"] != "deep" || item["has_skill_md"] == true) << item;
}

// A library that cannot be read (a file where its folder belongs) is the server's failure, never
// an empty list.
TEST_F(SkillRoutesTest, ALibraryThatCannotBeReadIsNoEmptyList) {
  std::filesystem::remove_all(SkillsDir());
  std::filesystem::create_directories(std::filesystem::path(SkillsDir()).parent_path());
  std::ofstream(SkillsDir()) << "not a folder";
  ASSERT_TRUE(std::filesystem::is_regular_file(SkillsDir()));
  auto r = Call("GET", std::string(kSkills) + "/global", user_);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Detail(r).rfind("读取技能库失败：", 0), 0u) << r.body;
}

// A link in the library leads nowhere outside it: it is no skill to list, enable or read, and a
// delete or a new install removes the link alone, never what it leads to.
TEST_F(SkillRoutesTest, LinksInTheLibraryAreNeitherReadNorFollowedOnDeleteOrInstall) {
  namespace fs = std::filesystem;
  TempDir outside;
  outside.Write("SKILL.md", "---\nname: Secret\ndescription: outside\n---\nsecret\n");
  outside.Write("keep.txt", "kept");
  WriteFile("half/own.md", "own");
  WriteSkill("deep", "deep");
  fs::create_directories(SkillsDir());
  fs::create_directory_symlink(outside.path(), SkillDir("linked"));
  fs::create_symlink(outside.Join("SKILL.md"), SkillDir("half/SKILL.md"));
  fs::create_directory_symlink(outside.path(), SkillDir("deep/ref"));

  const Json list = Ok("GET", "/global");
  EXPECT_EQ(Folders(list), (std::vector<std::string>{"deep", "half"}));
  for (const auto& item : list["skills"]) {
    EXPECT_EQ(item["description"], "") << item;
    EXPECT_EQ(item["has_skill_md"], item["folder"] == "deep") << item;
  }
  auto session = AddSession(user_id_, "");
  for (const char* name : {"linked", "half"}) {
    auto r = Call("POST", std::string(kSkills) + "/enable/" + session.session_id + "/" + name, user_);
    EXPECT_EQ(r.status, 404) << name;
  }
  session.config_json = R"({"enabled_skills": ["linked", "half"]})";
  EXPECT_TRUE(agent::skill::EnabledNames(session).empty());
  EXPECT_FALSE(agent::skill::ReadSkillFile("linked"));
  EXPECT_FALSE(agent::skill::ReadSkillFile("half"));

  EXPECT_EQ(Upload(user_, BuildZip({{"linked/SKILL.md", "mine"}}), "linked.zip").status, 200);
  EXPECT_EQ(ReadFile(SkillDir("linked/SKILL.md")), "mine");
  EXPECT_FALSE(fs::is_symlink(SkillDir("linked")));
  for (const char* name : {"linked", "half", "deep"}) {
    EXPECT_EQ(Ok("DELETE", std::string("/global/") + name), (Json{{"success", true}}));
    EXPECT_FALSE(Exists(SkillDir(name))) << name;
  }
  EXPECT_EQ(ReadFile(outside.Join("SKILL.md")), "---\nname: Secret\ndescription: outside\n---\nsecret\n");
  EXPECT_EQ(ReadFile(outside.Join("keep.txt")), "kept");
  EXPECT_TRUE(LibraryEntries().empty());
}

TEST_F(SkillRoutesTest, EnablingAndDisablingKeepOnlyPresentSkillsOfTheUsersOwnSession) {
  WriteSkill("a", "a");
  WriteSkill("b", "b");
  WriteFile("empty/readme.md", "r");
  auto session = AddSession(user_id_, "");
  ASSERT_TRUE(agent::model::UpdateSessionConfig(DB(), session.id, [](Json& config) -> Result<> {
    config["enabled_skills"] = Json::array({"b", "deleted"});
    config["model_name"] = "kept";
    return orv::Ok();
  }));
  const std::string sid = session.session_id;

  EXPECT_EQ(Folders(Ok("GET", "/workspace/" + sid)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(Ok("POST", "/enable/" + sid + "/%20a%2F")["skills"], Json::array({"a", "b"}));
  EXPECT_EQ(StoredEnabled(sid), (std::vector<std::string>{"a", "b"})) << "the deleted skill left the config too";
  EXPECT_EQ(json::GetString(*json::Parse(StoredSession(sid).config_json), "model_name"), "kept");

  auto missing = Call("POST", std::string(kSkills) + "/enable/" + sid + "/empty", user_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Detail(missing), "Skill 不存在");

  EXPECT_EQ(Ok("DELETE", "/disable/" + sid + "/never-enabled")["skills"], Json::array({"a", "b"}));
  EXPECT_EQ(Ok("DELETE", "/disable/" + sid + "/a")["skills"], Json::array({"b"}));
  EXPECT_EQ(StoredEnabled(sid), (std::vector<std::string>{"b"}));

  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/workspace/" + sid}, {"POST", "/enable/" + sid + "/a"}, {"DELETE", "/disable/" + sid + "/b"},
           {"POST", "/enable/no-such-session/a"}}) {
    auto r = Call(method, std::string(kSkills) + path, other_);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(Detail(r), "会话不存在");
  }
  EXPECT_EQ(StoredEnabled(sid), (std::vector<std::string>{"b"}));
}

// Changes of one session's skills at once all hold: two enables keep both, a disable beside an
// enable of another keeps both changes, and an enable racing the skill's delete either comes
// before it or answers 404; the name is never left enabled by an enable that answered after
// the delete.
TEST_F(SkillRoutesTest, ChangesAtOnceAllHold) {
  for (const char* name : {"a", "b", "c", "d"}) WriteSkill(name, name);
  const std::string enable = std::string(kSkills) + "/enable/";
  const std::string disable = std::string(kSkills) + "/disable/";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string sid = AddSession(user_id_, "").session_id;
    std::vector<HttpResponse> answers(2);
    std::thread first([&] { answers[0] = Call("POST", enable + sid + "/a", user_); });
    std::thread second([&] { answers[1] = Call("POST", enable + sid + "/b", user_); });
    first.join();
    second.join();
    for (const auto& r : answers) ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(StoredEnabled(sid), (std::vector<std::string>{"a", "b"}));

    first = std::thread([&] { answers[0] = Call("DELETE", disable + sid + "/a", user_); });
    second = std::thread([&] { answers[1] = Call("POST", enable + sid + "/c", user_); });
    first.join();
    second.join();
    for (const auto& r : answers) ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(StoredEnabled(sid), (std::vector<std::string>{"b", "c"}));
  }

  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    WriteSkill("doomed", "d");
    const std::string sid = AddSession(user_id_, "").session_id;
    HttpResponse enabled;
    std::thread enabler([&] { enabled = Call("POST", enable + sid + "/doomed", user_); });
    ASSERT_TRUE(agent::skill::Delete(Ctx(), "doomed"));
    enabler.join();
    const auto stored = StoredEnabled(sid);
    const bool kept = std::find(stored.begin(), stored.end(), "doomed") != stored.end();
    if (enabled.status == 404) EXPECT_FALSE(kept);
    else EXPECT_EQ(enabled.status, 200) << enabled.body;
    // Enabled before the delete or not at all: an enable of the gone skill now refuses.
    EXPECT_EQ(Call("POST", enable + sid + "/doomed", user_).status, 404);
  }
}

TEST_F(SkillRoutesTest, OpeningTheFolderStartsTheDesktopOpener) {
  TempDir bin;
  const std::string record = bin.Join("opened.txt");
  bin.Write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + record + ".tmp'\nmv '" + record + ".tmp' '" +
                            record + "'\n");
  ::chmod(bin.Join("xdg-open").c_str(), 0755);
  const char* old_path = std::getenv("PATH");
  ScopedEnv path("PATH", (bin.path() + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str());

  EXPECT_EQ(Ok("POST", "/open-folder"), json::SortedKeys(Json{{"success", true}, {"path", SkillsDir()}}));
  for (int i = 0; i < 200 && !Exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ReadFile(record), "1\n" + SkillsDir() + "\n");
}

}  // namespace
}  // namespace orv::test
