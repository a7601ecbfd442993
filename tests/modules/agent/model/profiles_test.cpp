#include <gtest/gtest.h>

#include "modules/agent/bootstrap/bootstrap.h"
#include "modules/agent/runtime/acp/profiles/profiles.h"

namespace orv::agent::acp {
namespace {

TEST(Profiles, FixedTableInOrder) {
  auto list = Profiles();
  ASSERT_EQ(list.size(), 9u);
  std::vector<std::string> ids;
  for (const auto& p : list) {
    ids.push_back(p.ID);
    EXPECT_FALSE(p.Name.empty());
    EXPECT_FALSE(p.Command.empty());
    EXPECT_TRUE(p.Logo.starts_with("/agent/")) << p.ID;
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
  EXPECT_FALSE(FindProfile("ACP:codex"));
}

TEST(Profiles, JsonLeavesOutEnvAndEmptyOptionalFields) {
  auto codex = *FindProfile("acp:codex");
  Json j = codex.ToJson();
  EXPECT_FALSE(j.contains("env"));
  EXPECT_FALSE(j.contains("resolved_command"));
  EXPECT_FALSE(j.contains("protocol_version"));
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(j["available"], false);
  EXPECT_EQ(j["args"], Json::array());
  EXPECT_EQ(j["logo"], "/agent/codex.webp");

  codex.ProtocolVersion = Json(1);
  codex.Error = "x";
  j = codex.ToJson();
  EXPECT_EQ(j["protocol_version"], 1);
  EXPECT_EQ(j["error"], "x");
}

TEST(Profiles, RuntimeRoleIdsAndPresets) {
  EXPECT_EQ(bootstrap::RuntimeRoleId("acp:codex"), "runtime-acp-codex");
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
