// An agent's own sessions: listed through the fake agent (alone on PATH), and one of them
// resumed or loaded with the history it replays rebuilt into messages.
#include "modules/agent/runtime/acp/native.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/fake_acp_agent.h"
#include "support/test_support.h"

namespace orv::agent::acp {
namespace {

// Wraps an update in the params of a session/update notification, for the session "n1" that the
// preparation test asks for.
Json Update(Json update) { return Json{{"sessionId", "n1"}, {"update", std::move(update)}}; }
Json UserChunk(const std::string& id, const std::string& text) {
  Json u = {{"sessionUpdate", "user_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
  // An empty id leaves messageId out altogether, which is how the "no id continues" case gets a
  // chunk that joins the message before it.
  if (!id.empty()) u["messageId"] = id;
  return u;
}
Json AgentChunk(const std::string& text) {
  return {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
}
Json Thought(const std::string& text) {
  return {{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
}
Json ToolCall(const Json& id) {
  Json u = {{"sessionUpdate", "tool_call"}, {"title", "ls"}, {"kind", "execute"}, {"rawInput", {{"command", "ls"}}}};
  // A null id leaves toolCallId out, so the collector has to supply one itself. In the replay it
  // comes out as "tool-1", the id the later completions refer to.
  if (!id.is_null()) u["toolCallId"] = id;
  return u;
}
Json ToolDone(const std::string& id, const std::string& output) {
  return {{"sessionUpdate", "tool_call_update"},
          {"toolCallId", id},
          {"status", "completed"},
          {"content", Json::array({Json{{"type", "content"}, {"content", {{"type", "text"}, {"text", output}}}}})}};
}

// The replay of one exchange: user u1, a text, a thought, a tool call without id, its
// completion (twice), another text, user u2.
Json Replay() {
  // The late ToolCall("tool-1") names a call that is already known and must not add a second
  // tool_use block. These nine updates therefore make three messages, a count the preparation test
  // relies on too.
  return Json::array({UserChunk("u1", "hi"), AgentChunk("A"), Thought("T"), ToolCall(nullptr), ToolDone("tool-1", "out"),
                      ToolDone("tool-1", "again"), ToolCall("tool-1"), AgentChunk("B"), UserChunk("u2", "bye")});
}

// Joins the block types in order, such as "text,thinking,tool_use", so one comparison checks both
// the number of blocks and their sequence.
std::string Kinds(const Json& content) {
  std::string out;
  for (const auto& b : content) out += (out.empty() ? "" : ",") + b["type"].get<std::string>();
  return out;
}

TEST(AcpHistory, AReplayBecomesUserAndAssistantMessages) {
  HistoryCollector h;
  for (const auto& u : Replay()) h.HandleNotification("session/update", Update(u));
  // Any method but session/update has to be ignored; otherwise this chunk would follow u2 as a
  // fourth message.
  h.HandleNotification("session/other", Update(AgentChunk("ignored")));
  // Zero means no limit here. A positive limit keeps the newest messages: 2 of the three start at
  // the assistant's, and 5 returns all three.
  auto all = h.Latest(0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].role, "user");
  EXPECT_EQ(all[0].source_id, "u1");
  EXPECT_EQ(all[1].role, "assistant");
  EXPECT_EQ(Kinds(all[1].content), "text,thinking,tool_use,tool_result,text");
  EXPECT_EQ(all[1].content[2]["tool_call_id"], "tool-1");
  // The tool name is not the title "ls" that the agent sent; a call of kind "execute" with a
  // command is stored as "Bash".
  EXPECT_EQ(all[1].content[2]["tool_name"], "Bash");
  EXPECT_EQ(all[1].content[2]["tool_input"], (Json{{"command", "ls"}}));
  EXPECT_EQ(all[1].content[3]["tool_result"], "out") << "a second completion adds nothing";
  EXPECT_EQ(all[2].source_id, "u2");
  EXPECT_EQ(h.Latest(2).front().role, "assistant");
  EXPECT_EQ(h.Latest(5).size(), 3u);

  struct Case {
    std::string name;
    Json updates;
    // The length of this list is also the expected number of messages. In the audio case the user
    // message ends up without a block and is dropped, so only the agent's "ok" remains.
    std::vector<std::string> texts;  // per imported message, its first block's text
  };
  const std::vector<Case> cases = {
      {"same id joins", Json::array({UserChunk("u", "a"), UserChunk("u", "b")}), {"ab"}},
      {"different ids split", Json::array({UserChunk("u", "a"), UserChunk("v", "b")}), {"a", "b"}},
      {"no id continues", Json::array({UserChunk("u", "a"), UserChunk("", "b")}), {"ab"}},
      {"only unsupported content",
       Json::array({Json{{"sessionUpdate", "user_message_chunk"}, {"content", {{"type", "audio"}, {"data", "x"}}}},
                    AgentChunk("ok")}),
       {"ok"}},
      {"a link joins the text",
       Json::array({AgentChunk("see "),
                    Json{{"sessionUpdate", "agent_message_chunk"},
                         {"content", {{"type", "resource_link"}, {"uri", "file:///a.txt"}, {"name", "a"}}}}}),
       {"see [a](file:///a.txt)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryCollector one;
    for (const auto& u : c.updates) one.HandleNotification("session/update", Update(u));
    auto got = one.Latest(0);
    ASSERT_EQ(got.size(), c.texts.size());
    // Chunks that belong together are merged into one block, so the first block holds the whole
    // text: "a" and "b" under one id read "ab", and a link is appended to the text as Markdown.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].content[0]["text"], c.texts[i]);
  }
}

// Five inputs leave three blocks. An image takes its address from uri when both uri and url are
// present, and is stored under url either way. The link without a uri, the text block without text
// and the bare string together add just one empty text block.
TEST(AcpHistory, ImportedContentBlocks) {
  Json content = Json::array();
  AppendImportedContent(content, Json{{"type", "image"}, {"url", "http://x/a.png"}});
  AppendImportedContent(content, Json{{"type", "image"}, {"uri", "file:///b.png"}, {"url", "ignored"}});
  AppendImportedContent(content, Json{{"type", "resource_link"}});
  AppendImportedContent(content, Json{{"type", "text"}});
  AppendImportedContent(content, "not a block");
  EXPECT_EQ(json::Dump(content),
            R"([{"type":"image","url":"http://x/a.png"},{"type":"image","url":"file:///b.png"},{"type":"text","text":""}])");
}

class AcpNative : public ::testing::Test {
 protected:
  void Agent(const std::string& command, Json scenario) {
    // The scenario is a copy, so adding the log path leaves the caller's table untouched. Read,
    // Started and Reset all depend on this same path.
    scenario["log"] = bin.Join("agent.log");
    test::WriteFakeAcpAgent(bin, command, scenario);
  }
  static Json Init(const Json& capabilities) {
    return {{"protocolVersion", 1}, {"agentInfo", {{"name", "fake"}, {"version", "1"}}}, {"agentCapabilities", capabilities}};
  }
  // The requests the agent read, with their params, by method.
  std::vector<Json> Read(const std::string& method) const {
    std::vector<Json> out;
    std::ifstream in(bin.Join("agent.log"));
    std::string line;
    while (std::getline(in, line)) {
      // Lines that don't parse are skipped, and a log that doesn't exist yields an empty list, so
      // a count of zero can also mean that no agent ran.
      auto l = json::Parse(line);
      if (l && json::GetString((*l)["msg"], "method") == method) out.push_back((*l)["msg"]["params"]);
    }
    return out;
  }
  // The log serves as the sign that a process ran, which holds only if Reset was called after the
  // previous run.
  bool Started() const { return std::filesystem::exists(bin.Join("agent.log")); }
  void Reset() { std::filesystem::remove(bin.Join("agent.log")); }

  test::TempDir bin;
  test::ScopedEnv path{"PATH", bin.path().c_str()};
};

TEST_F(AcpNative, ListingAsksTheAgentByItsCapabilities) {
  // Five entries of which two survive: those without a cwd or a sessionId and the one that is no
  // object are dropped. The id " s1 " and the cursor " c2 " are trimmed. The second entry shows
  // the fallbacks, with summary standing in for title and lastActiveAt for updatedAt.
  const Json page1 = {{"sessions", Json::array({Json{{"sessionId", " s1 "}, {"cwd", "/w"}, {"title", "T1"}, {"updatedAt", "u1"}},
                                                Json{{"sessionId", "s2"}, {"cwd", "/w"}, {"summary", "S2"}, {"lastActiveAt", "l2"}},
                                                Json{{"sessionId", "no-cwd"}}, Json{{"cwd", "/w"}}, Json("junk")})},
                      {"nextCursor", " c2 "}};
  const Json page2 = {{"sessions", Json::array({Json{{"sessionId", "s3"}, {"cwd", "/w"}}})}};
  // An empty object is enough to announce the capability; its presence counts, not its content.
  const Json listing = Json{{"sessionCapabilities", {{"list", Json::object()}}}};
  struct Case {
    std::string name;
    std::string runtime, command;
    Json scenario;
    std::string cwd, cursor;
    std::string error;   // "" for a page
    // Empty when no listing call is to be checked, as when the capability is missing or the folder
    // is refused.
    std::string method;  // the listing method the agent got
    Json params;         // its params
    std::string page;    // the page as the route answers it
  };
  // The folder " /w/x/../ " reaches the agent as "/w", and an empty folder or cursor is left out
  // of the params. The grok runtime uses its own method, with a limit of 50, only while the
  // standard capability is absent; once the agent announces it, plain session/list is called
  // without a limit.
  const std::vector<Case> cases = {
      {"first page", "acp:opencode", "opencode", {{"initialize", Init(listing)}, {"pages", {{"", page1}, {"c2", page2}}}},
       " /w/x/../ ", "", "", "session/list", {{"cwd", "/w"}},
       R"({"next_cursor":"c2","sessions":[{"cwd":"/w","session_id":"s1","title":"T1","updated_at":"u1"},{"cwd":"/w","session_id":"s2","title":"S2","updated_at":"l2"}]})"},
      {"next page", "acp:opencode", "opencode", {{"initialize", Init(listing)}, {"pages", {{"", page1}, {"c2", page2}}}},
       "", " c2 ", "", "session/list", {{"cursor", "c2"}},
       R"({"sessions":[{"cwd":"/w","session_id":"s3","title":"","updated_at":""}]})"},
      {"no list capability", "acp:opencode", "opencode", {{"initialize", Init(Json::object())}}, "", "",
       "该 Agent 不支持列出原生会话", "", nullptr, ""},
      {"a relative folder", "acp:opencode", "opencode", {{"initialize", Init(listing)}}, "w", "", "项目目录必须是绝对路径",
       "", nullptr, ""},
      {"a failed call", "acp:opencode", "opencode",
       {{"initialize", Init(listing)}, {"methods", {{"session/list", {{"error", {{"code", 5}, {"message", "no"}}}}}}}}, "", "",
       "读取 Agent 原生会话失败: ACP 5: no", "session/list", Json::object(), ""},
      {"the vendor's method", "acp:grok-build", "grok",
       {{"initialize", Init(Json::object())},
        {"methods", {{std::string(kGrokSessionListMethod), {{"result", {{"result", page2}, {"error", nullptr}}}}}}}},
       "/w", "", "", std::string(kGrokSessionListMethod), {{"cwd", "/w"}, {"limit", 50}},
       R"({"sessions":[{"cwd":"/w","session_id":"s3","title":"","updated_at":""}]})"},
      {"the vendor's error", "acp:grok-build", "grok",
       {{"initialize", Init(Json::object())},
        {"methods", {{std::string(kGrokSessionListMethod), {{"result", {{"error", "boom"}}}}}}}},
       "", "", "读取 Grok 原生会话失败: boom", std::string(kGrokSessionListMethod), {{"limit", 50}}, ""},
      {"the vendor's agent with the capability", "acp:grok-build", "grok",
       {{"initialize", Init(listing)}, {"pages", {{"", page2}}}}, "", "", "", "session/list", Json::object(),
       R"({"sessions":[{"cwd":"/w","session_id":"s3","title":"","updated_at":""}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log so that the count of one request below covers this case alone.
    Reset();
    Agent(c.command, c.scenario);
    auto page = ListNativeSessions(Context::Background(), c.runtime, c.cwd, c.cursor);
    if (c.error.empty()) {
      ASSERT_TRUE(page) << page.error().message;
      // Keys are sorted because the expected page is a literal string in that order. A last page
      // has no next_cursor key at all, rather than an empty one.
      EXPECT_EQ(json::Dump(json::SortedKeys(page->ToJson())), c.page);
    } else {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().message, c.error);
    }
    if (!c.method.empty()) {
      auto got = Read(c.method);
      ASSERT_EQ(got.size(), 1u);
      // Comparing the whole params also catches a key that should have been left out, such as an
      // empty cursor.
      EXPECT_EQ(json::Dump(json::SortedKeys(got[0])), json::Dump(json::SortedKeys(c.params)));
    }
  }

  Reset();
  EXPECT_EQ(ListNativeSessions(Context::Background(), "acp:nope", "", "").error().message,
            "未知的本机 Agent Runtime: acp:nope");
  EXPECT_FALSE(Started()) << "no process for an unknown runtime";
  // The runtime is still a known one; only its command disappears from PATH. That has to give a
  // different message from the unknown runtime above.
  std::filesystem::remove(bin.Join("opencode"));
  EXPECT_EQ(ListNativeSessions(Context::Background(), "acp:opencode", "", "").error().message,
            "未找到 ACP Agent 命令 \"opencode\"");
}

TEST_F(AcpNative, PreparationResumesOrLoadsByLimitAndCapabilities) {
  // The two abilities are announced differently: resume by the presence of an object under
  // sessionCapabilities, load by a boolean at the top level.
  const Json resume = {{"sessionCapabilities", {{"resume", Json::object()}}}};
  const Json load = {{"loadSession", true}};
  const Json both = {{"sessionCapabilities", {{"resume", Json::object()}}}, {"loadSession", true}};
  struct Case {
    std::string name;
    Json capabilities;
    std::string cwd;
    // Accepted from 0 to 1000. Zero asks for no history, unlike Latest(0), which returns
    // everything: an agent that can only load still replays three messages, and none may be
    // imported.
    int64_t limit;
    std::string error;
    std::string method;  // the method the agent got; "" for no process
    // Replay() makes three messages, so a limit of 20 imports 3 and a limit of 2 imports 2.
    // Resuming imports 0 even with a limit of 20.
    size_t imported;
  };
  const std::vector<Case> cases = {
      {"no history prefers resume", both, "/w", 0, "", "session/resume", 0},
      {"history prefers load", both, "/w", 20, "", "session/load", 3},
      {"the last two", load, "/w", 2, "", "session/load", 2},
      {"only resume imports nothing", resume, "/w", 20, "", "session/resume", 0},
      {"no history without resume loads", load, "/w", 0, "", "session/load", 0},
      {"neither", Json::object(), "/w", 20, "该 Agent 不支持恢复原生会话", "", 0},
      {"limit 1001", both, "/w", 1001, "历史消息数量必须在 0 到 1000 之间", "", 0},
      {"limit -1", both, "/w", -1, "历史消息数量必须在 0 到 1000 之间", "", 0},
      {"a relative folder", both, "w", 20, "原生会话项目目录必须是绝对路径", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // The replay is offered in every case, so an import count of 0 comes from the chosen method or
    // the limit and not from an agent with nothing to tell.
    Agent("opencode", {{"initialize", Init(c.capabilities)}, {"replay", Replay()}});
    auto history = PrepareNativeSession(Context::Background(), "acp:opencode", " n1 ", c.cwd, c.limit);
    if (!c.error.empty()) {
      ASSERT_FALSE(history);
      EXPECT_EQ(history.error().message, c.error);
    } else {
      ASSERT_TRUE(history) << history.error().message;
      EXPECT_EQ(history->size(), c.imported);
    }
    if (c.method.empty()) {
      // Limit and folder are checked without starting the agent. Its capabilities are known only
      // after initialize, so "neither" is the one refused case that leaves a log.
      EXPECT_EQ(Started(), c.name == "neither") << "the checks come before any process";
      continue;
    }
    auto got = Read(c.method);
    ASSERT_EQ(got.size(), 1u);
    // Resume and load get the same params. The id was passed as " n1 " and arrives trimmed, and
    // mcpServers is sent as an empty list rather than left out.
    EXPECT_EQ(json::Dump(json::SortedKeys(got[0])), R"({"cwd":"/w","mcpServers":[],"sessionId":"n1"})");
  }
  Reset();
  // The agent announces load and then refuses the call, so the error has to carry the agent's own
  // code and message behind the prefix.
  Agent("opencode", {{"initialize", Init(load)}, {"methods", {{"session/load", {{"error", {{"code", 7}, {"message", "gone"}}}}}}}});
  EXPECT_EQ(PrepareNativeSession(Context::Background(), "acp:opencode", "n1", "/w", 5).error().message,
            "恢复 Agent 原生会话失败: ACP 7: gone");
  // An id of spaces counts as empty, since trimming leaves nothing of it.
  EXPECT_EQ(PrepareNativeSession(Context::Background(), "acp:opencode", "  ", "/w", 5).error().message, "原生会话 ID 不能为空");
}

}  // namespace
}  // namespace orv::agent::acp
