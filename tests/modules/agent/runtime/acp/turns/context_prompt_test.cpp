/*
 * Checks how a turn's prompt is put together from context blocks and the user's message. Each
 * result carries digests that are handed to the next call, which uses them to leave out what the
 * agent already has.
 */
#include <gtest/gtest.h>

#include "modules/agent/runtime/acp/turns/context_prompt.h"

namespace orv::agent::acp {
namespace {

std::vector<ContextBlock> Base() {
  return {{"environment", "[当前运行环境]\nenv"}, {"role", "[当前角色]\nrole"}, {"role_knowledge", "[当前角色知识库]\nk"},
          {"user_memory", "[当前用户记忆]\nm"}};
}

// Each turn's prompt from the digests the agent saw after the turn before.
TEST(AcpContextPrompt, OnlyChangedBlocksAreSentAndAVanishedOneOnce) {
  RuntimePrompt first = BuildRuntimePrompt("hi", {}, Base());
  EXPECT_EQ(first.text, "[当前运行环境]\nenv\n\n[当前角色]\nrole\n\n[当前角色知识库]\nk\n\n[当前用户记忆]\nm\n\n[用户消息]\nhi");

  EXPECT_EQ(BuildRuntimePrompt("again", first.digests, Base()).text, "[用户消息]\nagain");

  auto edited = Base();
  edited[1].content = "[当前角色]\nrole 2";
  // Changed memory is announced by an extra line in front, while the changed role is simply sent
  // again.
  edited[3].content = "[当前用户记忆]\nm 2";
  EXPECT_EQ(BuildRuntimePrompt("x", first.digests, edited).text,
            "[当前角色]\nrole 2\n\n当前用户记忆已更新。\n[当前用户记忆]\nm 2\n\n[用户消息]\nx");

  auto without = Base();
  without.erase(without.begin() + 2, without.end());  // role knowledge and memory gone
  RuntimePrompt gone = BuildRuntimePrompt("y", first.digests, without);
  EXPECT_EQ(gone.text, "[当前角色知识库]\n空\n\n[用户消息]\ny") << "memory vanishes without a word";
  // The new digests no longer hold the vanished block, so its "空" notice is not repeated.
  EXPECT_EQ(BuildRuntimePrompt("z", gone.digests, without).text, "[用户消息]\nz");
}

TEST(AcpContextPrompt, HttpMcpCapabilities) {
  EXPECT_TRUE(SupportsHTTPMCP(Json{{"mcpCapabilities", Json{{"http", true}}}}));
  EXPECT_TRUE(SupportsHTTPMCP(Json{{"mcpTransports", Json::array({"STREAMABLE_HTTP"})}}));
  // The string "yes" does not count as true, and stdio is no HTTP transport.
  EXPECT_FALSE(SupportsHTTPMCP(Json{{"mcpCapabilities", Json{{"http", "yes"}}}, {"mcpTransports", Json::array({"stdio"})}}));
}

}  // namespace
}  // namespace orv::agent::acp
