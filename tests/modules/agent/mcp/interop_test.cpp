// The stdio client against the protocol's public reference servers, as a user would set them
// up: each registered as `node <its script>`, listed and called through the tool registry.
// scripts/setup installs the servers, pinned by tests/interop/mcp/package-lock.json, into a
// folder outside the source tree (ORV_MCP_SERVERS_DIR, else /opt/orvane/mcp-servers); the
// test is skipped, saying why, where node or the servers are missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "modules/agent/kit/tools.h"
#include "modules/agent/mcp/mcp.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"
#include "support/seeded_db.h"
#include "support/test_support.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;
namespace mcp = agent::mcp;

// Add writes this id into the rows and SetUp into the session, so the tools look servers up for
// the same user who registered them.
constexpr int64_t kInteropOwner = 7;

// An unset variable and an empty one both fall back to the default folder; the first character is
// read only once the pointer is known not to be null.
std::string ServersDir() {
  const char* dir = std::getenv("ORV_MCP_SERVERS_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/opt/orvane/mcp-servers";
}

// Tries the folders of PATH from left to right and returns the first `node` this process may
// execute. Empty entries are skipped, since joining one with "node" would give a path relative to
// the current folder. An unset PATH ends, like a fruitless search, in an empty string, which SetUp
// turns into a skip.
std::string NodePath() {
  const char* path = std::getenv("PATH");
  for (const std::string& dir : str::Split(path != nullptr ? path : "", ":")) {
    const fs::path candidate = fs::path(dir) / "node";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// With the default folder, "server-memory" gives
// /opt/orvane/mcp-servers/node_modules/@modelcontextprotocol/server-memory/dist/index.js.
std::string Script(const std::string& package) {
  return ServersDir() + "/node_modules/@modelcontextprotocol/" + package + "/dist/index.js";
}

class McpInteropTest : public ::testing::Test {
 protected:
  // The checks for node and the scripts come before the database is opened, so a machine without
  // them skips instead of failing. A skip or failed assertion here leaves SetUp at once, and gtest
  // then does not run the test body.
  void SetUp() override {
    node_ = NodePath();
    if (node_.empty()) GTEST_SKIP() << "node is not on PATH: the public MCP servers cannot run";
    for (const char* p : {"server-everything", "server-filesystem", "server-memory"})
      if (!fs::exists(Script(p)))
        GTEST_SKIP() << "the public MCP servers are not installed (" << Script(p)
                     << " is missing): run scripts/setup, or set ORV_MCP_SERVERS_DIR";
    auto h = seeded_.TryOpen();
    ASSERT_TRUE(h) << h.error().message;
    db_ = *h;
    // The tools are built over db_, so it has to be open by now; each definition is moved into the
    // registry, which may refuse it.
    for (auto& tool : mcp::ToolDefinitions(db_)) ASSERT_TRUE(registry_.Add(std::move(tool)));
    session_.user_id = kInteropOwner;
    session_.session_id = "interop";
  }

  // Registers a server by inserting its row directly, with arguments and environment held as JSON
  // text. The script path goes first because node takes its first argument as the program; the
  // extra ones follow, so "files" is stored as [script, temporary folder].
  void Add(const std::string& name, const std::string& package, Json extra_args, const Json& env = Json::object()) {
    agent::model::McpServer s;
    s.user_id = kInteropOwner;
    s.name = name;
    s.server_type = "stdio";
    s.command = node_;
    Json args = Json::array({Script(package)});
    for (auto& a : extra_args) args.push_back(a);
    s.args_json = json::Dump(args);
    s.env_json = json::Dump(env);
    ASSERT_TRUE(db::Insert(*db_, agent::model::McpServerModel(), s));
  }

  // Expects the tool call itself to succeed. A refusal by the server still counts as success here:
  // the /etc/hostname case passes this check and carries "isError": true in its content. EXPECT is
  // used because gtest's fatal assertions cannot stand in a function that returns a value.
  std::string Call(const std::string& server, const std::string& tool, const Json& arguments) {
    auto r = registry_.ExecuteTool(Context::Background(), "mcp_call_tool",
                                   {{"server", server}, {"tool", tool}, {"arguments", arguments}}, session_);
    EXPECT_TRUE(r.success) << r.content;
    return r.content;
  }

  std::string node_;
  TempDir dir_;
  SeededDB seeded_;
  // Members are destroyed in reverse order, so the registry, whose tools were built over this
  // handle, goes before the handle and the seeded database.
  db::DB db_;
  agent::kit::ToolRegistry registry_;
  agent::model::Session session_;
};

TEST_F(McpInteropTest, ThePublicReferenceServersAnswerThroughTheTools) {
  const std::string files = dir_.path();
  dir_.Write("notes.txt", "第一行\nsecond line\n");
  Add("everything", "server-everything", Json::array({"stdio"}));
  Add("files", "server-filesystem", Json::array({files}));
  // The memory file lies in the test's own temporary folder, so no entity of an earlier run can
  // satisfy the search.
  Add("memory", "server-memory", Json::array(), {{"MEMORY_FILE_PATH", dir_.Join("memory.jsonl")}});

  auto listed = registry_.ExecuteTool(Context::Background(), "mcp_list_tools", Json::object(), session_);
  ASSERT_TRUE(listed.success) << listed.content;
  for (const char* want : {"everything\tstdio\t", "\"name\":\"echo\"", "\"name\":\"get-tiny-image\"",
                           "files\tstdio\t", "\"name\":\"read_text_file\"", "memory\tstdio\t",
                           "\"name\":\"create_entities\""})
    EXPECT_NE(listed.content.find(want), std::string::npos) << want << "\n" << listed.content.substr(0, 2000);
  EXPECT_EQ(listed.content.find("加载失败"), std::string::npos) << listed.content.substr(0, 2000);

  // The cases run in order against the same servers: create_entities must precede search_nodes,
  // which finds the entity through its observation. Answers are JSON text, so the line end in
  // notes.txt is looked for as a backslash and an n.
  struct Case {
    std::string server, tool;
    Json arguments;
    std::vector<std::string> parts;  // each must be in the answer
  } cases[] = {
      {"everything", "echo", {{"message", "你好"}}, {"Echo: 你好"}},
      {"everything", "get-sum", {{"a", 2}, {"b", 3.5}}, {"The sum of 2 and 3.5 is 5.5."}},
      {"everything", "get-tiny-image", Json::object(), {"\"type\": \"image\"", "\"mimeType\": \"image/png\""}},
      {"everything", "get-structured-content", {{"location", "New York"}}, {"\"structuredContent\"", "temperature"}},
      {"everything", "get-resource-reference", Json::object(),
       {"\"type\": \"resource\"", "\"uri\""}},
      {"files", "read_text_file", {{"path", files + "/notes.txt"}}, {"第一行\\nsecond line"}},
      {"files", "read_text_file", {{"path", "/etc/hostname"}}, {"\"isError\": true", "Access denied"}},
      {"memory", "create_entities",
       {{"entities", Json::array({{{"name", "林远"}, {"entityType", "person"}, {"observations", Json::array({"写周报"})}}})}},
       {"林远"}},
      {"memory", "search_nodes", {{"query", "周报"}}, {"林远"}},
  };
  for (const auto& c : cases) {
    const std::string answer = Call(c.server, c.tool, c.arguments);
    for (const auto& part : c.parts)
      EXPECT_NE(answer.find(part), std::string::npos) << c.server << "/" << c.tool << " lacks " << part << "\n"
                                                      << answer.substr(0, 1500);
  }
}

}  // namespace
}  // namespace orv::test
