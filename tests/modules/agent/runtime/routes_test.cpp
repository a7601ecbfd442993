/*
 * Drives the agent runtime routes of a test server over HTTP and checks the statuses, bodies and
 * stored rows that result. The fixture first narrows PATH to a temporary directory, so detection
 * finds just the commands a test writes there, and only then builds the server. The tests cover
 * listing and detection, the switch that turns local agents off, and the role preferences kept per
 * user and runtime.
 */
#include "modules/agent/runtime/routes.h"

#include <gtest/gtest.h>

#include "fakes/fake_agent.h"
#include "modules/agent/model/role.h"
#include "modules/agent/profiles/profiles.h"
#include "modules/agent/runtime/local_agents.h"
#include "support/backoffice_fixture.h"

namespace orv::agent::runtime {
namespace {

// Runs before the server starts: a PATH that holds only fake agents.
struct FreshRuntimeState {
  // bin must stay declared before path: members are built in order of declaration, and path reads
  // bin.path() while it is built.
  test::TempDir bin;
  test::ScopedEnv path{"PATH", bin.path().c_str()};
};

// FreshRuntimeState comes first in the base list because bases are built left to right; after
// BackofficeTest, the server could start with the real PATH.
class RuntimeRoutes : private FreshRuntimeState, public test::BackofficeTest {
 protected:
  using FreshRuntimeState::bin;
  std::string silent_pid() const { return bin.Join("pid"); }
};

TEST_F(RuntimeRoutes, TheListIsOpenAndDetectionNeedsASignedInUser) {
  test::fake_agent::Write(bin, "omp", test::fake_agent::Silent(silent_pid()));
  auto list = Call("GET", "/api/agent/runtimes", "");
  ASSERT_EQ(list.status, 200) << list.body;
  Json items = Parse(list);
  ASSERT_EQ(items.size(), acp::Profiles().size() + 1);
  EXPECT_EQ(items[0]["name"], "zede");
  EXPECT_EQ(items[1]["name"], "acp:oh-my-pi");

  EXPECT_EQ(Call("POST", "/api/agent/runtimes/detect", "").status, 401);
  auto first = Call("POST", "/api/agent/runtimes/detect", user_);
  ASSERT_EQ(first.status, 200) << first.body;
  // Detection leaves out zede, so acp:oh-my-pi moves from index 1 in the list to index 0 here. Its
  // command exists but stays silent, hence "checking"; the next profile has no command in PATH and
  // is "unavailable" at once.
  EXPECT_EQ(Parse(first)[0]["name"], "acp:oh-my-pi");
  EXPECT_EQ(Parse(first)[0]["status"], "checking");
  EXPECT_EQ(Parse(first)[1]["status"], "unavailable");
  // The second start answers the first one's items, the silent agent still being checked.
  auto second = Call("POST", "/api/agent/runtimes/detect", user_);
  EXPECT_EQ(second.body, first.body);
}

TEST_F(RuntimeRoutes, ModeOffListsOnlyZedeAndRefusesNativeSessions) {
  auto sessions = Call("GET", "/api/agent/runtimes/acp:codex/sessions", user_);
  EXPECT_EQ(sessions.status, 400);
  EXPECT_EQ(Detail(sessions), "未找到 ACP Agent 命令 \"codex-acp\"");
  // The id arrives with a blank on each side once %20 is decoded, and the message shows it
  // trimmed.
  EXPECT_EQ(Detail(Call("GET", "/api/agent/runtimes/%20acp:nope%20/sessions", user_)),
            "未知的本机 Agent Runtime: acp:nope");
  EXPECT_EQ(Call("GET", "/api/agent/runtimes/acp:codex/sessions", "").status, 401);

  ConfigureLocalAgents(server_.server().Context(), false);
  EXPECT_EQ(Call("GET", "/api/agent/runtimes", "").body, R"([{"available":true,"capabilities":{},"checked":true,"description":"系统内置 Agent","is_default":true,"label":"Zede","name":"zede"}])" "\n");
  EXPECT_EQ(Call("POST", "/api/agent/runtimes/detect", user_).body, "[]\n");
  // The request that gave 400 for a missing command now gives 403, so the mode is checked before
  // the command is looked up.
  sessions = Call("GET", "/api/agent/runtimes/acp:codex/sessions", user_);
  EXPECT_EQ(sessions.status, 403);
  EXPECT_EQ(Detail(sessions), "本机 Agent 会话仅在本地桌面模式可用");
}

TEST_F(RuntimeRoutes, RolePreferencesStartFromDefaultsAndKeepOneRowPerRuntime) {
  auto prefs = [&] { return Parse(Call("GET", "/api/agent/runtime-role-preferences", user_))["preferences"]; };
  Json defaults = prefs();
  EXPECT_EQ(defaults.size(), acp::Profiles().size() + 1);
  for (auto& [id, shown] : defaults.items()) EXPECT_EQ(shown, id == "zede" || id == "acp:quellor") << id;

  auto saved = Call("PUT", "/api/agent/runtime-role-preferences", user_, Json{{"runtime_id", "  acp:codex "}, {"visible", true}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"runtime_id\":\"acp:codex\",\"visible\":true}\n");
  EXPECT_EQ(prefs()["acp:codex"], true);
  ASSERT_EQ(Call("PUT", "/api/agent/runtime-role-preferences", user_, Json{{"runtime_id", "acp:codex"}, {"visible", false}}).status, 200);
  EXPECT_EQ(prefs()["acp:codex"], false);
  // Two PUTs for acp:codex, the first with blanks around the id, must share one row: the id is
  // trimmed before it is stored and the second PUT updates.
  auto rows = db::Query(DB(), model::RuntimeRolePreferenceModel()).Where("user_id = ?", {db::V(user_id_)}).Count();
  EXPECT_EQ(rows.value(), 1);
  EXPECT_EQ(Parse(Call("GET", "/api/agent/runtime-role-preferences", admin_))["preferences"]["acp:codex"], false);

  struct Case {
    std::string body;
    std::string detail;
  } refused[] = {
      {R"({"runtime_id":"zede","visible":false})", "内置 Zede 角色始终显示"},
      {R"({"runtime_id":"acp:nope","visible":true})", "未知的 Agent Runtime"},
      {R"({"runtime_id":"acp:codex","visible":"yes"})", "请求参数错误：字段 \"visible\" 应为 boolean"},
      {"[1]", "请求参数错误"},
  };
  for (const auto& c : refused) {
    auto r = Call("PUT", "/api/agent/runtime-role-preferences", user_, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Detail(r), c.detail) << c.body;
  }
  EXPECT_EQ(Call("GET", "/api/agent/runtime-role-preferences", "").status, 401);
}

}  // namespace
}  // namespace orv::agent::runtime
