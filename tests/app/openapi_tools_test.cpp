// The API document as the ecosystem's tools read it: the pinned linter's recommended rules on
// the document the server serves, and a small client type-checked against the TypeScript types
// generated from it. The packages are installed by scripts/setup into $ORV_NPM_DIR (default
// /opt/orvaneai/npm); without node or a package the test is skipped and says why.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "platform/json/json.h"
#include "platform/process/process.h"
#include "support/backoffice_fixture.h"

namespace orv::test {
namespace {

// The problems the routes themselves force on the linter's recommended rules: the group roots
// that answer with a closing slash too ("/api/users/" beside "/api/users"), and paths whose
// templated segment the linter cannot tell from a fixed one of another route
// ("/api/config/{key}/test" beside "/api/config/definitions/{key}"). And the licence the
// document names none of: the project states none.
const std::set<std::pair<std::string, std::string>> kAllowedProblems = {
    {"no-path-trailing-slash", "#/paths/~1api~1departments~1"},
    {"no-path-trailing-slash", "#/paths/~1api~1permissions~1"},
    {"no-path-trailing-slash", "#/paths/~1api~1roles~1"},
    {"no-path-trailing-slash", "#/paths/~1api~1scheduled-tasks~1"},
    {"no-path-trailing-slash", "#/paths/~1api~1users~1"},
    {"no-ambiguous-paths", "#/paths/~1api~1config~1{key}~1test"},
    {"no-ambiguous-paths", "#/paths/~1api~1dictionary~1items~1{item_id}~1toggle"},
    {"no-ambiguous-paths", "#/paths/~1api~1scheduled-tasks~1{task_id}~1disable"},
    {"no-ambiguous-paths", "#/paths/~1api~1scheduled-tasks~1{task_id}~1enable"},
    {"no-ambiguous-paths", "#/paths/~1api~1scheduled-tasks~1{task_id}~1logs"},
    {"no-ambiguous-paths", "#/paths/~1api~1scheduled-tasks~1{task_id}~1trigger"},
    {"info-license", "#/info"},
};

// A small client of the API: sign-in, a session with its config, a stream request and the
// message list, typed only by what openapi-typescript generates from the document.
constexpr const char* kClient = R"TS(
import type { paths } from "./api";

const base = "http://127.0.0.1:8006";

type Login = paths["/api/auth/login"]["post"];
type CreateSession = paths["/api/agent/sessions"]["post"];
type Stream = paths["/api/agent/sessions/{session_id}/messages/stream"]["post"];
type Messages = paths["/api/agent/sessions/{session_id}/messages"]["get"];
type RunEvent = Stream["responses"][200]["content"]["text/event-stream"];

async function signIn(username: string, password: string): Promise<string> {
  const body: Login["requestBody"]["content"]["application/json"] = { username, password };
  const res = await fetch(`${base}/api/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!res.ok) {
    const failure: Login["responses"][400]["content"]["application/json"] = await res.json();
    throw new Error(failure.detail);
  }
  const signedIn: Login["responses"][200]["content"]["application/json"] = await res.json();
  return signedIn.access_token;
}

function authorized(token: string): Record<string, string> {
  return { Authorization: `Bearer ${token}`, "Content-Type": "application/json" };
}

async function createSession(token: string): Promise<string> {
  // The body is optional (no body makes a session with the defaults).
  const body: NonNullable<CreateSession["requestBody"]>["content"]["application/json"] = {
    name: "First chat",
    config: { model_id: "fake-model", permission_mode: "default", my_own_key: [1, 2] },
  };
  const res = await fetch(`${base}/api/agent/sessions`, { method: "POST", headers: authorized(token), body: JSON.stringify(body) });
  if (res.status === 401) {
    const failure: CreateSession["responses"][401]["content"]["application/json"] = await res.json();
    throw new Error(failure.detail);
  }
  const session: CreateSession["responses"][200]["content"]["application/json"] = await res.json();
  const mode: string | null | undefined = session.config.permission_mode;
  const skills: string[] = session.config.enabled_skills ?? [];
  console.log(session.name, mode, skills.length, session.config["my_own_key"]);
  return session.session_id;
}

async function send(token: string, sessionId: string, message: string): Promise<string> {
  const body: NonNullable<Stream["requestBody"]>["content"]["application/json"] = { message };
  const res = await fetch(`${base}/api/agent/sessions/${sessionId}/messages/stream`, {
    method: "POST",
    headers: authorized(token),
    body: JSON.stringify(body),
  });
  let reply = "";
  for (const line of (await res.text()).split("\n")) {
    if (!line.startsWith("data: ")) continue;
    const event: RunEvent = JSON.parse(line.slice(6));
    if (event.type === "runtime_started") console.log(`${event.agent ?? ""} started`);
    if (event.type === "message_delta" || event.type === "text_delta") reply += event.delta ?? "";
    if (event.type === "tool_approval_required") console.log(`waits: ${event.tool_name ?? ""}`);
    if (event.type === "error" && typeof event.message === "string") throw new Error(event.message);
    if (event.type === "message_completed" && event.message && typeof event.message !== "string")
      console.log(`stored ${event.message.message_id}, ${(event.content ?? []).length} blocks`);
  }
  return reply;
}

async function messages(token: string, sessionId: string): Promise<string[]> {
  const query: Messages["parameters"]["query"] = { limit: 50, offset: 0 };
  const res = await fetch(`${base}/api/agent/sessions/${sessionId}/messages?limit=${query?.limit ?? 50}`, {
    headers: authorized(token),
  });
  const page: Messages["responses"][200]["content"]["application/json"] = await res.json();
  return page.messages.map((m) => {
    const parts = m.content.map((block) => {
      if (block.type === "text") return block.text ?? "";
      if (block.type === "tool_use") return `[${block.tool_name ?? ""}]`;
      if (block.type === "tool_result") return block.tool_result ?? "";
      return "";
    });
    return `${m.role}: ${parts.join("")}`;
  });
}

export async function firstChat(password: string): Promise<string[]> {
  const token = await signIn("admin", password);
  const sessionId = await createSession(token);
  await send(token, sessionId, "Say hello");
  return messages(token, sessionId);
}
)TS";

std::string NpmDir() {
  const char* dir = std::getenv("ORV_NPM_DIR");
  return dir && *dir ? dir : "/opt/orvaneai/npm";
}

std::string SystemNode() {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/node";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

class OpenAPIToolsTest : public BackofficeTest {
 protected:
  void SetUp() override {
    node_ = SystemNode();
    if (node_.empty()) GTEST_SKIP() << "node is not installed (scripts/setup installs Debian's nodejs)";
    BackofficeTest::SetUp();
    auto r = Get(server_.URL("/openapi.json"));
    ASSERT_EQ(r.status, 200);
    dir_.Write("openapi.json", r.body);
  }

  // The package's entry script; empty when it is not installed.
  static std::string Package(const std::string& name, const std::string& script) {
    const std::string path = NpmDir() + "/node_modules/" + name + "/" + script;
    return std::filesystem::exists(path) ? path : "";
  }

  // Runs a package's script with node in the temporary folder, offline: no telemetry, no update
  // check.
  process::Output Node(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), script);
    auto out = process::Run(Context::WithTimeout(Context::Background(), std::chrono::minutes(3)),
                            {.program = node_,
                             .args = std::move(args),
                             .env = {"HOME=" + dir_.path(), "REDOCLY_TELEMETRY=off",
                                     "REDOCLY_SUPPRESS_UPDATE_NOTICE=true", "REDOCLY_SUPPRESS_NOTIFICATIONS=true",
                                     "NO_COLOR=1"},
                             .dir = dir_.path(),
                             .merge_stderr = false});
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    return out ? *out : process::Output{};
  }

  std::string node_;
  TempDir dir_;
};

TEST_F(OpenAPIToolsTest, TheLinterFindsNothingButWhatTheRoutesForce) {
  const std::string cli = Package("@redocly/cli", "bin/cli.js");
  if (cli.empty()) GTEST_SKIP() << "@redocly/cli is not installed in " << NpmDir() << " (scripts/setup installs it)";
  auto out = Node(cli, {"lint", "--format=json", "--max-problems=10000", "openapi.json"});
  auto report = json::Parse(out.output);
  ASSERT_TRUE(report && report->is_object()) << out.output.substr(0, 2000);

  std::map<std::string, int> unexpected;  // "severity rule: pointer" -> count
  std::map<std::string, int> counts;
  for (const auto& p : (*report)["problems"]) {
    const std::string rule = json::GetString(p, "ruleId");
    const std::string severity = json::GetString(p, "severity");
    const std::string pointer = p["location"].empty() ? "" : json::GetString(p["location"][0], "pointer");
    ++counts[severity];
    if (!kAllowedProblems.contains({rule, pointer})) ++unexpected[severity + " " + rule + ": " + pointer + " (" + json::GetString(p, "message") + ")"];
  }
  std::cout << "[ lint     ] " << counts["error"] << " errors, " << counts["warn"] << " warnings, all of them "
            << "forced by the routes\n";
  for (const auto& [problem, n] : unexpected) ADD_FAILURE() << problem << (n > 1 ? " x" + std::to_string(n) : "");
}

TEST_F(OpenAPIToolsTest, AClientTypedByTheGeneratedTypesCompilesWithoutCasts) {
  const std::string generator = Package("openapi-typescript", "bin/cli.js");
  const std::string tsc = Package("typescript", "bin/tsc");
  if (generator.empty() || tsc.empty())
    GTEST_SKIP() << "openapi-typescript or typescript is not installed in " << NpmDir() << " (scripts/setup installs them)";
  // The client reads what it needs through the types alone.
  EXPECT_FALSE(std::regex_search(std::string(kClient), std::regex(R"(\bas\b|\bany\b|<[A-Za-z]+>\s*[a-z(])")));

  auto generated = Node(generator, {"openapi.json", "--output", "api.ts"});
  ASSERT_TRUE(generated.status.Success()) << generated.output;
  dir_.Write("client.ts", kClient);
  dir_.Write("tsconfig.json", R"({"compilerOptions": {"strict": true, "noEmit": true, "target": "es2022",
    "module": "es2022", "moduleResolution": "bundler", "lib": ["es2022", "dom"], "skipLibCheck": true},
    "files": ["client.ts"]})");
  auto checked = Node(tsc, {"-p", "tsconfig.json"});
  EXPECT_TRUE(checked.status.Success()) << checked.output;
}

}  // namespace
}  // namespace orv::test
