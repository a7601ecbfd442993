// The runtime against an agent nobody here wrote: a small agent built on the protocol's own
// TypeScript SDK (installed by scripts/setup into $ORV_NPM_DIR, default /opt/orvaneai/npm),
// run by node as the "opencode" command. The SDK checks every message we send against the
// protocol's schemas, so a field of the wrong shape fails the turn.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "modules/agent/runtime/acp/turns/acp_fixture.h"

namespace orv::agent::acp {
namespace {

constexpr const char* kSdkPackage = "@agentclientprotocol/sdk";

// Answers initialize (with HTTP MCP support), a new session (its params written to the log)
// and a prompt: two streamed chunks around one permission request, whose answer it logs.
constexpr const char* kSdkAgent = R"JS(
import { agent, methods, ndJsonStream, PROTOCOL_VERSION } from "@agentclientprotocol/sdk";
import { Readable, Writable } from "node:stream";
import { appendFileSync } from "node:fs";

const logPath = process.argv[2];
const log = (kind, value) => appendFileSync(logPath, JSON.stringify({ kind, value }) + "\n");

const app = agent({ name: "interop-agent" })
  .onRequest(methods.agent.initialize, ({ params }) => {
    log("initialize", params);
    return {
      protocolVersion: PROTOCOL_VERSION,
      agentCapabilities: { mcpCapabilities: { http: true } },
      agentInfo: { name: "interop-agent", version: "1.0.0" },
    };
  })
  .onRequest(methods.agent.session.new, ({ params }) => {
    log("session/new", params);
    return { sessionId: "interop-session" };
  })
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    log("session/prompt", params);
    const sessionId = params.sessionId;
    const say = (text) => client.notify(methods.client.session.update, {
      sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
    });
    await say("Hel");
    const answer = await client.request(methods.client.session.requestPermission, {
      sessionId,
      toolCall: { toolCallId: "edit-1", title: "Edit a.txt", kind: "edit", status: "pending", rawInput: { path: "a.txt" } },
      options: [
        { optionId: "allow", kind: "allow_once", name: "Allow" },
        { optionId: "reject", kind: "reject_once", name: "Reject" },
      ],
    });
    log("permission", answer);
    await say("lo");
    return { stopReason: "end_turn" };
  })
  .onNotification(methods.agent.session.cancel, ({ params }) => log("cancel", params));

app.connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
)JS";

// node from the system's folders (the fixture has put PATH on the agent's folder alone).
std::string SystemNode() {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/node";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

std::string NpmDir() {
  const char* dir = std::getenv("ORV_NPM_DIR");
  return dir && *dir ? dir : "/opt/orvaneai/npm";
}

class AcpInteropTest : public AcpRuntimeTest {
 protected:
  void SetUp() override {
    node_ = SystemNode();
    sdk_ = NpmDir() + "/node_modules/" + kSdkPackage;
    if (node_.empty()) GTEST_SKIP() << "node is not installed (scripts/setup installs Debian's nodejs)";
    if (!std::filesystem::exists(sdk_ + "/package.json"))
      GTEST_SKIP() << kSdkPackage << " is not installed in " << NpmDir() << " (scripts/setup installs it)";
    AcpRuntimeTest::SetUp();
    // The script finds the SDK through a node_modules beside it; the shim is alone on PATH.
    std::filesystem::create_directory_symlink(NpmDir() + "/node_modules", bin_.Join("node_modules"));
    bin_.Write("agent.mjs", kSdkAgent);
    bin_.Write("opencode", "#!/bin/sh\nexec '" + node_ + "' '" + bin_.Join("agent.mjs") + "' '" + LogPath() + "'\n");
    ::chmod(bin_.Join("opencode").c_str(), 0755);
  }

  // The SDK agent's log: what it received, by kind.
  std::vector<Json> Logged(const std::string& kind) const {
    std::vector<Json> out;
    for (const auto& l : AgentLog())
      if (json::GetString(l, "kind") == kind) out.push_back(l["value"]);
    return out;
  }

  std::string node_, sdk_;
};

TEST_F(AcpInteropTest, AnSdkAgentStreamsAsksAndEndsTheTurn) {
  const std::string id = NewSession({{"permission_mode", "default"}});
  auto turn = TurnAsync(id, "edit a.txt");
  Json approval = WaitPending(id);
  EXPECT_EQ(approval["tool_name"], "Edit");
  EXPECT_EQ(approval["tool_call_id"], "edit-1");
  EXPECT_EQ(Call("POST", Path(id, "/tool-approval"), user_, Json{{"approved", true}}).status, 200);
  auto events = turn.get();

  std::string streamed;
  for (const auto& e : events)
    if (json::GetString(e, "type") == "text_delta") streamed += json::GetString(e, "delta");
  EXPECT_EQ(streamed, "Hello") << json::Dump(events);
  EXPECT_TRUE(Find(events, "tool_approval_required"));
  ASSERT_TRUE(Find(events, "message_completed")) << json::Dump(events);
  EXPECT_EQ(json::GetString(*Find(events, "message_completed"), "stop_reason"), "end_turn");
  EXPECT_EQ(Types(events).back(), "done");

  // The SDK took our answer as a valid outcome, and our new session's platform MCP entry as a
  // valid HTTP server.
  auto permissions = Logged("permission");
  ASSERT_EQ(permissions.size(), 1u);
  EXPECT_EQ(permissions[0]["outcome"]["outcome"], "selected");
  EXPECT_EQ(permissions[0]["outcome"]["optionId"], "allow");
  auto created = Logged("session/new");
  ASSERT_EQ(created.size(), 1u);
  const Json& servers = created[0]["mcpServers"];
  ASSERT_EQ(servers.size(), 1u) << servers;
  EXPECT_EQ(servers[0]["type"], "http");
  EXPECT_TRUE(json::GetString(servers[0], "url").starts_with(server_.URL("/"))) << servers[0];
  EXPECT_TRUE(json::GetString(servers[0]["headers"][0], "value").starts_with("Bearer ")) << servers[0];
  EXPECT_TRUE(std::filesystem::path(json::GetString(created[0], "cwd")).is_absolute());

  auto prompts = Logged("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(json::GetString(prompts[0]["prompt"][0], "text").ends_with("[用户消息]\nedit a.txt"));
  auto rows = Messages(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].content_json, R"([{"type":"text","text":"Hello"}])");
}

}  // namespace
}  // namespace orv::agent::acp
