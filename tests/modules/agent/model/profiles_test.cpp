/*
 * Tests the built-in agent profiles: the table and lookup by ID, the JSON form, the install guide
 * text, and the role IDs and presets for those profiles. ReadGuide parses a guide into
 * GuideSection records, which the guide test compares with a table keyed by profile ID. The tests
 * pin table order as well as content, because several checks pick entries by position. Adding,
 * removing or moving a profile therefore means updating the counts, the indexes and the guide
 * table together.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "modules/agent/bootstrap/bootstrap.h"
#include "modules/agent/profiles/profiles.h"

namespace orv::agent::acp {
namespace {

TEST(Profiles, FixedTableInOrder) {
  auto list = Profiles();
  // Stops the test on a wrong count, since the fixed indexes up to 8 below would otherwise read
  // past the end.
  ASSERT_EQ(list.size(), 9u);
  std::vector<std::string> ids;
  for (const auto& p : list) {
    ids.push_back(p.ID);
    EXPECT_FALSE(p.Name.empty());
    EXPECT_FALSE(p.Command.empty());
    EXPECT_TRUE(p.Logo.starts_with("/agent/")) << p.ID;
    // Expected of each entry on whatever machine runs the test, so the result must not depend on
    // which agents are installed there.
    EXPECT_FALSE(p.Available);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"acp:oh-my-pi", "acp:pi", "acp:codex", "acp:kimi-code", "acp:opencode",
                                           "acp:quellor", "acp:hermes", "acp:claude-code", "acp:grok-build"}));
  EXPECT_EQ(list[7].Command, "npx");
  EXPECT_EQ(list[7].Args, (std::vector<std::string>{"--no", "@zed-industries/claude-code-acp"}));
  EXPECT_EQ(list[8].Args, (std::vector<std::string>{"--no-auto-update", "agent", "stdio"}));
  EXPECT_TRUE(list[1].Args.empty());
  EXPECT_EQ(list[2].Env.size(), 2u);

  // Each call is a fresh copy.
  list[0].Args.push_back("changed");
  EXPECT_EQ(Profiles()[0].Args, std::vector<std::string>{"acp"});

  auto found = FindProfile("acp:codex");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name, "Codex");
  // Lookup is case-sensitive: the upper-case prefix finds nothing.
  EXPECT_FALSE(FindProfile("ACP:codex"));
}

TEST(Profiles, JsonLeavesOutEnvAndEmptyOptionalFields) {
  auto codex = *FindProfile("acp:codex");
  Json j = codex.ToJson();
  // Codex carries two Env entries, so the missing key shows that ToJson drops env even when it is
  // filled.
  EXPECT_FALSE(j.contains("env"));
  EXPECT_FALSE(j.contains("resolved_command"));
  EXPECT_FALSE(j.contains("protocol_version"));
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(j["available"], false);
  // Unlike the optional fields, an empty args list is still written, as [].
  EXPECT_EQ(j["args"], Json::array());
  EXPECT_EQ(j["logo"], "/agent/codex.webp");

  codex.ProtocolVersion = Json(1);
  codex.Error = "x";
  j = codex.ToJson();
  EXPECT_EQ(j["protocol_version"], 1);
  EXPECT_EQ(j["error"], "x");
}

struct GuideSection {
  std::string heading, lang, command;
};

// A guide read back as its sections ("heading", a blank line, a fenced one-line block), apart by
// blank lines; what follows the last section is the closing paragraph. Stops at anything else.
std::vector<GuideSection> ReadGuide(std::string_view guide, std::string& rest) {
  // Captures heading, language and command. The heading and the command are each a single line, so
  // a block with two command lines does not match and reading stops there.
  static const std::regex kSection("([^\n]+)\n\n```([a-z]+)\n([^\n]+)\n```");
  std::vector<GuideSection> out;
  std::cmatch m;
  // match_continuous ties the match to the start of what remains. Without it the search would skip
  // stray text and pick up a later section.
  while (std::regex_search(guide.data(), guide.data() + guide.size(), m, kSection,
                           std::regex_constants::match_continuous)) {
    out.push_back({m[1], m[2], m[3]});
    // Only the view moves; the captures were already copied into strings.
    guide.remove_prefix(m.length(0));
    // With no blank line after a block, the remainder goes to rest: empty at the guide's end,
    // otherwise text that fails the closing check.
    if (!guide.starts_with("\n\n")) break;
    guide.remove_prefix(2);
  }
  rest = std::string(guide);
  return out;
}

// Every profile has a homepage and its install guide's sections in order: the heading, the
// code block's language, and how its one command begins and ends.
TEST(Profiles, InstallGuidesAndHomepages) {
  struct Expected {
    std::string heading, lang, begins, ends;
  };
  const Expected windows{"Windows 安装：", "powershell", "irm <", " | iex"};
  auto unix_like = [](std::string heading, std::string shell) {
    return Expected{std::move(heading), "bash", "curl -fsSL <", " | " + shell};
  };
  // The package both follows the install command and ends the line, so a suffix such as "pi-acp@1"
  // would fail.
  auto npm = [](std::string heading, std::string package) {
    return Expected{std::move(heading), "bash", "npm install -g " + package, package};
  };
  // Each profile ID maps to its expected sections and closing paragraph; an empty string means the
  // guide ends with its last block.
  const std::map<std::string, std::pair<std::vector<Expected>, std::string>> cases = {
      {"acp:oh-my-pi", {{windows, unix_like("macOS / Linux 安装：", "sh")}, ""}},
      {"acp:pi", {{{"Pi 安装：", "bash", "npm install -g <", "/pi-coding-agent"}, npm("pi-acp 安装：", "pi-acp")}, ""}},
      {"acp:codex",
       {{npm("Codex 安装：", "@openai/codex"), npm("codex-acp 安装：", "@agentclientprotocol/codex-acp")}, ""}},
      {"acp:kimi-code",
       {{windows, unix_like("macOS / Linux 安装：", "bash"), npm("npm 安装：", "@moonshot-ai/kimi-code"),
         {"登录：", "bash", "kimi login", "kimi login"}},
        ""}},
      {"acp:opencode", {{npm("OpenCode 安装：", "opencode-ai")}, ""}},
      {"acp:quellor",
       {{npm("使用 npm 安装：", "quellor"), {"首次使用前配置模型供应商：", "bash", "quellor setup", "quellor setup"},
         {"ACP 启动命令：", "bash", "quellor acp", "quellor acp"}},
        ""}},
      {"acp:hermes",
       {{unix_like("Hermes Agent 安装：", "sh"), {"配置模型：", "bash", "hermes model", "hermes model"},
         {"验证 ACP：", "bash", "uvx --from 'hermes-agent[acp]' hermes-acp --check", "--check"}},
        "Windows 推荐在 WSL2 中安装 Hermes，并确保当前运行环境可以访问 hermes 命令。"}},
      {"acp:claude-code",
       {{npm("Claude Code 安装：", "@anthropic-ai/claude-code"),
         npm("claude-code-acp 安装：", "@zed-industries/claude-code-acp")},
        ""}},
      {"acp:grok-build", {{windows, unix_like("macOS / Linux 安装：", "bash")}, ""}},
  };
  for (const auto& p : Profiles()) {
    SCOPED_TRACE(p.ID);
    ASSERT_TRUE(cases.contains(p.ID));
    const auto& [sections, closing] = cases.at(p.ID);
    EXPECT_TRUE(p.Homepage.starts_with("https://")) << p.Homepage;
    EXPECT_EQ(p.ToJson()["homepage"], p.Homepage);
    EXPECT_EQ(p.ToJson()["install_guide"], p.InstallGuide);
    std::string rest;
    const auto read = ReadGuide(p.InstallGuide, rest);
    EXPECT_EQ(rest, closing) << p.InstallGuide;
    // Equal sizes keep sections[i] in range in the loop below.
    ASSERT_EQ(read.size(), sections.size()) << p.InstallGuide;
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].heading, sections[i].heading);
      EXPECT_EQ(read[i].lang, sections[i].lang) << read[i].heading;
      EXPECT_TRUE(read[i].command.starts_with(sections[i].begins)) << read[i].command;
      EXPECT_TRUE(read[i].command.ends_with(sections[i].ends)) << read[i].command;
    }
  }
}

TEST(Profiles, RuntimeRoleIdsAndPresets) {
  EXPECT_EQ(bootstrap::RuntimeRoleId("acp:codex"), "runtime-acp-codex");
  // Colons and underscores both become hyphens.
  EXPECT_EQ(bootstrap::RuntimeRoleId("acp:my_agent:x"), "runtime-acp-my-agent-x");
  auto presets = bootstrap::ProfilePresets();
  ASSERT_EQ(presets.size(), 9u);
  EXPECT_EQ(presets[8].Runtime, "acp:grok-build");
  EXPECT_EQ(presets[8].Name, "Grok Build");
  EXPECT_EQ(presets[8].Description, "本机 Grok Build Agent");
  EXPECT_EQ(presets[8].AvatarURL, "/agent/grok.svg");
}

}  // namespace
}  // namespace orv::agent::acp
