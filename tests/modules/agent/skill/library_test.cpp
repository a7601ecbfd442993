// The skills library's read side: the name rule, SKILL.md's front matter, the skills a session
// enabled, and what the Skill tool and the system prompt make of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/agent/kit/tools.h"
#include "modules/agent/runtime/zede/prompt.h"
#include "skill_fixture.h"

namespace orv::test {
namespace {

namespace skill = agent::skill;

agent::model::Session WithConfig(const std::string& config_json) {
  agent::model::Session s;
  s.config_json = config_json;
  return s;
}

TEST(SkillNameRule, TrimsSlashesAndRefusesWhatCouldLeaveTheFolder) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"pdf", "pdf"},
                                         {"  pdf/ ", "pdf"},
                                         {"\\\\pdf//", "pdf"},
                                         {"/x.y/", "x.y"},
                                         {"a/b", ""},
                                         {"a\\b", ""},
                                         {"..x", ""},
                                         {"a..b", ""},
                                         {"../a", ""},
                                         {".", ""},
                                         {"/./", ""},
                                         {"  ", ""},
                                         {"", ""}})
    EXPECT_EQ(skill::Normalize(c.in), c.want) << "'" << c.in << "'";
}

TEST(SkillPromptDescription, CollapsesSpaceAndCutsAfterFiveHundredCharacters) {
  std::string spaced;
  for (int i = 0; i < 250; ++i) spaced += i % 2 ? "b \n\t  " : "a  ";
  const std::string collapsed = skill::PromptDescription(spaced);
  EXPECT_EQ(collapsed.size(), 499u) << "250 letters and 249 spaces";
  EXPECT_EQ(collapsed.substr(0, 8), "a b a b ");

  std::string exact;
  for (int i = 0; i < 500; ++i) exact += "字";
  EXPECT_EQ(skill::PromptDescription("\n " + exact + "\t"), exact) << "500 characters, not bytes";
  EXPECT_EQ(skill::PromptDescription(exact + "字"), exact + "...");
  EXPECT_EQ(skill::PromptDescription(" \u3000 "), "");
}

class SkillLibraryTest : public SkillTest {};

TEST_F(SkillLibraryTest, FrontMatterGivesNameDescriptionAndVersionOrTheDefaults) {
  struct Case {
    std::string skill_md, name, description, version;
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF---\r\nname: Pdf\r\ndescription: Reads PDFs\r\nversion: 1.2\r\n---\r\nbody", "Pdf", "Reads PDFs",
       "1.2"},
      {"  ---  \nname:  Dots \nversion: 2\n...\nbody", "Dots", "", "2"},
      {"---\nname: N\nlicense: MIT\ntags: [a, b]\n---\n", "N", "", ""},
      {"---\nname: Open\nbody without a closing line", "f", "", ""},
      {"---\nname: [x\ndescription: d\n---\n", "f", "", ""},
      {"---\nname: '  '\ndescription: ' d '\n---\n", "f", "d", ""},
      {"---\nname:\n  - a list\ndescription: d\n---\n", "f", "", ""},
      {"---\n- a\n- b\n---\n", "f", "", ""},
      {"---\n---\n", "f", "", ""},
      {"# Title\n---\nname: late\n---\n", "f", "", ""},
  };
  for (const auto& c : cases) {
    WriteSkill("f", c.skill_md);
    const skill::SkillInfo info = skill::ReadSkillInfo("f");
    EXPECT_EQ(info.folder, "f");
    EXPECT_EQ(info.name, c.name) << c.skill_md;
    EXPECT_EQ(info.description, c.description) << c.skill_md;
    EXPECT_EQ(info.version, c.version) << c.skill_md;
  }
  const skill::SkillInfo missing = skill::ReadSkillInfo("none");
  EXPECT_EQ(missing.name, "none");
  EXPECT_EQ(skill::SkillFrontmatter("\xEF\xBB\xBF---\r\na: 1\r\nb: 2\r\n...\r\n"), "a: 1\nb: 2");
}

// The front matter is read when its closing line ends within the head of the file, wherever
// the file goes on; one byte further and the skill shows its defaults.
TEST_F(SkillLibraryTest, TheFrontMatterMustCloseWithinTheHead) {
  const std::string opening = "---\nname: Edge\ndescription: ";
  const std::string closing = "\n---";
  const size_t fitting = skill::kMaxFrontmatterBytes - opening.size() - closing.size();
  struct Case {
    std::string what, skill_md, name;
  };
  const std::vector<Case> cases = {
      {"closing at the head's last byte", opening + std::string(fitting, 'x') + closing + "\nbody", "Edge"},
      {"closing one byte past it", opening + std::string(fitting + 1, 'x') + closing + "\nbody", "f"},
      {"a byte-order mark counts", "\xEF\xBB\xBF" + opening + std::string(fitting, 'x') + closing, "f"},
      {"never closed in a long file", opening + std::string(3 * skill::kMaxFrontmatterBytes, 'x'), "f"},
      {"a long file without front matter", "# Title\n" + std::string(3 * skill::kMaxFrontmatterBytes, '\n'), "f"},
  };
  for (const auto& c : cases) {
    WriteSkill("f", c.skill_md);
    EXPECT_EQ(skill::ReadSkillInfo("f").name, c.name) << c.what;
  }
  EXPECT_EQ(skill::FrontmatterOfHead("---\nname: x\n", true).too_long, false) << "a short file simply has none";
  EXPECT_EQ(skill::FrontmatterOfHead("---\nname: x\n", false).too_long, true);
  EXPECT_EQ(skill::FrontmatterOfHead("# ---\n", false).too_long, false);
}

TEST_F(SkillLibraryTest, EnabledNamesKeepPresentSkillsNormalisedOnceAndSorted) {
  WriteSkill("a", "---\nname: Alpha\ndescription: |\n  first\n  line\n---\n");
  WriteSkill("b", "plain");
  WriteFile("nofile/readme.md", "x");
  const auto session = WithConfig(R"({"enabled_skills": ["b", " a/ ", "a", "..a/", "a\\b", 7, "", "gone", "nofile"]})");
  EXPECT_EQ(skill::EnabledNames(session), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(skill::ConfiguredNames(session.config_json), (std::vector<std::string>{"b", "a", "gone", "nofile"}));

  const auto entries = skill::EnabledPromptEntries(session);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].folder, "a");
  EXPECT_EQ(entries[0].name, "Alpha");
  EXPECT_EQ(entries[0].description, "first line");
  EXPECT_EQ(entries[1].name, "b");

  for (const char* config : {"not json", R"({"enabled_skills": "a"})", "[]", "{}"})
    EXPECT_TRUE(skill::EnabledNames(WithConfig(config)).empty()) << config;

  EXPECT_TRUE(skill::Exists(" a/"));
  EXPECT_FALSE(skill::Exists("nofile"));
  EXPECT_FALSE(skill::Exists("../skills/a"));
}

TEST_F(SkillLibraryTest, TheSkillToolReadsOnlyEnabledSkills) {
  WriteSkill("pdf", "---\nname: PDF\n---\nUse it.\n");
  WriteSkill("off", "off\n");
  const auto session = WithConfig(R"({"enabled_skills": [" pdf/ ", "gone", 7]})");
  struct Case {
    Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"skill", "pdf"}}, "---\nname: PDF\n---\nUse it.\n"},
      {{{"skill", "/pdf/"}}, "---\nname: PDF\n---\nUse it.\n"},
      {{{"skill", "off"}}, "Skill 未在当前会话启用: off"},
      {{{"skill", "gone"}}, "Skill 未在当前会话启用: gone"},
      {{{"skill", "../x"}}, "缺少 Skill 名称"},
      {{{"skill", "a/b"}}, "缺少 Skill 名称"},
      {{{"skill", "  "}}, "缺少 Skill 名称"},
      {Json::object(), "缺少 Skill 名称"},
  };
  const auto& registry = Ctx().Service<agent::kit::ToolRegistry>();
  for (const auto& c : cases) {
    auto r = registry.ExecuteTool(Context::Background(), "Skill", c.args, session);
    EXPECT_TRUE(r.success) << c.args;
    EXPECT_EQ(r.content, c.want) << c.args;
  }

  std::vector<std::string> names;
  for (const auto& s : registry.ToolSchemas(session)) names.push_back(s["function"]["name"]);
  const std::vector<std::string> head(names.begin(), names.begin() + 8);
  EXPECT_EQ(head, (std::vector<std::string>{"list_dir", "read_file", "write_file", "grep_search", "glob_search", "bash",
                                            "Skill", "AskUserQuestion"}))
      << "the Skill tool keeps its place among the built-in tools";
}

TEST_F(SkillLibraryTest, TheSystemPromptNamesTheEnabledSkills) {
  WriteSkill("b", "b");
  WriteSkill("a", "a");
  auto session = AddSession(user_id_, "");
  session.config_json = R"({"enabled_skills": ["b", "a", "gone"]})";
  const std::string line = "当前可用 Skill: a, b。需要查看某个 Skill 的说明时调用 Skill 工具。";
  EXPECT_NE(agent::zede::BuildSystemPrompt(Ctx(), session).find(line), std::string::npos);
  session.config_json = R"({"enabled_skills": ["gone"]})";
  EXPECT_EQ(agent::zede::BuildSystemPrompt(Ctx(), session).find("当前可用 Skill"), std::string::npos);
}

}  // namespace
}  // namespace orv::test
