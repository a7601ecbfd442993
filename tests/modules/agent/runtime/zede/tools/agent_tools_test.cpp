// create_role, the group flow tools and install_quellor, through the registry as a run calls
// them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/auth/auth.h"
#include "fakes/remote_platform.h"
#include "modules/agent/model/role.h"
#include "modules/agent/model/session.h"
#include "modules/agent/profiles/quellor_home.h"
#include "modules/agent/runtime/zede/approval.h"
#include "modules/agent/runtime/zede/tools/tools_fixture.h"
#include "platform/db/mapper.h"

namespace orv::test {
namespace {

namespace tools = agent::zede::tools;
using agent::model::Session;

// Adds stored sessions to the shared tools fixture. The flow tools find a group by the id in the
// caller's config, so both the group and the role sessions must be rows in the database with a
// chosen owner, not just values in memory.
class AgentToolsTest : public BuiltinToolsTest {
 protected:
  // Returns the same value it wrote, ready to pass to CallAs. The insert is checked with EXPECT
  // because an ASSERT macro can't be used in a function that returns a value, so a failed insert
  // is reported while the test goes on.
  Session Insert(const std::string& id, int64_t owner, const Json& config, const std::string& role_name = "") {
    Session s;
    s.session_id = id;
    s.user_id = owner;
    s.config_json = json::Dump(config);
    s.runtime_state = "{}";
    s.role_name = role_name;
    EXPECT_TRUE(agent::model::InsertSession(DB(), s));
    return s;
  }
  // Takes the session as an argument, so one test can act as several role sessions that share one
  // group.
  agent::zede::ToolExecutionResult CallAs(const Session& s, const std::string& tool, const Json& args) {
    return mc_.Service<agent::zede::ToolRegistry>().ExecuteTool(Context::Background(), tool, args, s);
  }
  // Reads the group's row again from the database, so it sees what a tool stored and not the copy
  // Insert returned. The group must exist and hold readable JSON, since both results are
  // dereferenced unchecked. A config without the member gives null.
  Json FlowStates(const std::string& group_id) {
    auto g = db::Query(DB(), agent::model::SessionModel()).Where("session_id = ?", {db::V(group_id)}).First();
    return (*json::Parse(g->config_json))["group_flow_states"];
  }
};

TEST_F(AgentToolsTest, CreateRoleStoresAnOwnedRole) {
  // Each argument needs tidying: the name has blanks around it, the color is a word, and the
  // skills hold a padded name, an empty text and a number. The row is then looked up by the
  // trimmed name, so a name stored untrimmed would fail the test there.
  auto r = Call("create_role", {{"name", "  审校 "}, {"prompt", "你负责审校"}, {"color", "red"},
                                {"enabled_skills", Json::array({" pdf ", "", 3})}});
  ASSERT_TRUE(r.success) << r.content;
  auto role = db::Query(DB(), agent::model::RoleModel()).Where("name = ?", {db::V("审校")}).First();
  ASSERT_TRUE(role);
  // The word "red" isn't kept; the role gets this hex color instead.
  EXPECT_EQ(role->color, "#3b82f6");
  EXPECT_EQ(role->created_by, 7);
  EXPECT_FALSE(role->is_public || role->is_shared || role->is_system);
  EXPECT_NE(r.content.find("\"pdf\""), std::string::npos);

  // The name is good and the prompt is one blank, so the refusal can come from the prompt alone:
  // it is empty once trimmed.
  auto refused = Call("create_role", {{"name", "x"}, {"prompt", " "}});
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.tool_name, "create_role");
  EXPECT_EQ(refused.content, "角色提示词不能为空");

  // A role of a thousand skills is stored; one more is refused, and nothing is stored for it.
  for (const size_t count : {size_t{1000}, size_t{1001}}) {
    Json skills = Json::array();
    for (size_t i = 0; i < count; ++i) skills.push_back("s" + std::to_string(i));
    // The count is part of the name, so the row stored for 1000 skills can't be mistaken for one
    // stored by the refused call.
    const std::string name = "many" + std::to_string(count);
    auto many = Call("create_role", {{"name", name}, {"prompt", "p"}, {"enabled_skills", skills}});
    // A stored role's answer can be long, so a failure prints its first 200 bytes at most.
    EXPECT_EQ(many.success, count == 1000) << many.content.substr(0, 200);
    EXPECT_EQ(db::Query(DB(), agent::model::RoleModel()).Where("name = ?", {db::V(name)}).First().has_value(),
              count == 1000);
    if (count > 1000) {
      EXPECT_EQ(many.content, "启用的 Skill 过多：最多 1000 个");
    }
  }
}

TEST_F(AgentToolsTest, FlowToolsMergeEachRolesStateIntoItsOwnersGroup) {
  // The group starts with a summary for r-b and nothing for r-a. One role therefore shows a merge
  // into existing state and the other shows state made from nothing.
  Insert("g-1", 7, {{"group_flow_states", {{"r-b", {{"summary", "earlier"}}}}}});
  // This session names its role with flow_role_id and the next one with group_role_id alone; both
  // must lead to a state entry in g-1.
  const Session a = Insert("f-a", 7, {{"parent_group_session_id", "g-1"}, {"flow_role_id", "r-a"}}, "甲");
  const Session b = Insert("f-b", 7, {{"parent_group_session_id", "g-1"}, {"group_role_id", "r-b"}}, "乙");

  // A blank title gives way to the default title, the goal keeps its blanks, and the text "no"
  // isn't a boolean, so notify_group stays true.
  auto entered = CallAs(a, "enter_flow", {{"title", "   "}, {"goal", " 调研 "}, {"notify_group", "no"}});
  ASSERT_TRUE(entered.success) << entered.content;
  EXPECT_TRUE(entered.content.starts_with("已进入心流任务:\n{\n  "));
  // Finishing writes status, summary and artifacts over the entry that enter_flow made. Of the
  // three artifacts only " out.md " survives, trimmed; the empty text and the number are dropped.
  auto finished = CallAs(a, "finish_flow", {{"status", "FAILED"}, {"summary", "完成"},
                                            {"artifacts", Json::array({" out.md ", "", 4})}});
  ASSERT_TRUE(finished.success) << finished.content;
  // Runs after the first role has finished, so a write that replaced the whole group_flow_states
  // object would lose r-a here.
  ASSERT_TRUE(CallAs(b, "enter_flow", {{"title", "写代码"}, {"notify_group", false}}).success);

  // Read once after all three calls. Title, goal and turns from enter_flow next to the summary
  // from finish_flow show that the second call merged into the first one's entry.
  const Json states = FlowStates("g-1");
  const Json& ra = states["r-a"];
  EXPECT_EQ(ra["status"], "completed") << "a status in capitals is no status";
  EXPECT_EQ(ra["title"], "心流任务");
  EXPECT_EQ(ra["goal"], " 调研 ");
  EXPECT_EQ(ra["turns"], 0);
  EXPECT_EQ(ra["notify_group"], true);
  EXPECT_EQ(ra["summary"], "完成");
  EXPECT_EQ(ra["artifacts"], Json::array({"out.md"}));
  EXPECT_EQ(ra["role_name"], "甲");
  EXPECT_EQ(ra["flow_session_id"], "f-a");
  EXPECT_TRUE(ra.contains("started_at"));
  EXPECT_EQ(states["r-b"]["status"], "running");
  EXPECT_EQ(states["r-b"]["notify_group"], false);
  EXPECT_EQ(states["r-b"]["summary"], "earlier") << "members a call does not write stay";

  // Offered only to flow sessions; an empty flow_role_id decides even beside a group_role_id.
  const Session empty_role =
      Insert("f-c", 7, {{"parent_group_session_id", "g-1"}, {"flow_role_id", ""}, {"group_role_id", "r-c"}});
  for (const Json& t : mc_.Service<agent::zede::ToolRegistry>().ToolSchemas(empty_role))
    EXPECT_NE(t["function"]["name"], "enter_flow");
  // Leaving the tool out of the schemas isn't enough, since a model can still name it. The call
  // itself must refuse as well.
  auto refused = CallAs(empty_role, "enter_flow", {{"title", "x"}});
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.content, "当前不是群聊角色心流会话");
}

TEST_F(AgentToolsTest, AFlowNeverWritesIntoAnotherOwnersGroup) {
  // The group belongs to user 8 and the flow session to user 7. The link and the role id are well
  // formed, so the owner is what stops the call.
  Insert("g-other", 8, {});
  const Session flow = Insert("f-x", 7, {{"parent_group_session_id", "g-other"}, {"flow_role_id", "r-x"}});
  auto r = CallAs(flow, "enter_flow", {{"title", "t"}});
  EXPECT_FALSE(r.success);
  // The answer has the wording of a missing row and doesn't tell the caller that the group exists.
  EXPECT_EQ(r.content, "record not found");
  EXPECT_TRUE(FlowStates("g-other").is_null());
}

TEST_F(AgentToolsTest, InstallQuellorAlwaysWaitsForTheUser) {
  // The approval must hold even under bypassPermissions. The session isn't stored; its config text
  // carries the mode under test.
  for (const char* mode : {"bypassPermissions", "acceptEdits", "default", "plan"}) {
    Session s;
    s.config_json = json::Dump(Json{{"permission_mode", mode}});
    EXPECT_TRUE(agent::zede::ToolRequiresApproval("install_quellor", s)) << mode;
  }
}

// Gives "" for a file that can't be opened, which the refused-key check below uses to show that
// nothing was written. Binary mode keeps carriage returns, so the line-ending cases compare exact
// bytes.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(AgentToolsTest, TheKeyFileKeepsOneLineOfTheKey) {
  // An empty "before" means that no file is made at all; "after" is the full content expected.
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  const std::string line = "ORVANE_API_KEY=\"sk-new\"";
  // The first line that sets the variable is replaced in place and later ones are dropped: "A=a,
  // X=1, A=b" becomes the new line and X=1. With no such line, the key goes to the end after a
  // blank line. CRLF becomes LF, a cleared marker is removed, and trailing blank lines shrink to
  // one line end. Names are matched whole and by case.
  const std::vector<Case> cases = {
      {"no file", "", line + "\n"},
      {"CRLF, a comment and an export line", "# mine\r\nexport ORVANE_API_KEY=old\r\nOTHER=1\r\n",
       "# mine\n" + line + "\nOTHER=1\n"},
      {"two lines of the variable", "ORVANE_API_KEY=a\nX=1\n ORVANE_API_KEY = b\n", line + "\nX=1\n"},
      {"the cleared marker goes", "X=1\n  # quellor-cleared ORVANE_API_KEY  \n", "X=1\n\n" + line + "\n"},
      {"look-alike names stay", "ORVANE_API_KEY_2=x\norvane_api_key=y\n",
       "ORVANE_API_KEY_2=x\norvane_api_key=y\n\n" + line + "\n"},
      {"trailing blank lines", "ORVANE_API_KEY=a\n\n\n\n", line + "\n"},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps content and modes from carrying over. In the "no file" case
    // the folder q doesn't exist either, so the call has to make it.
    TempDir dir;
    const std::string file = dir.path() + "/q/.env";
    if (!c.before.empty()) WriteAt(file, c.before);
    ASSERT_TRUE(tools::UpsertQuellorCredential(file, "ORVANE_API_KEY", "sk-new")) << c.name;
    EXPECT_EQ(ReadAll(file), c.after) << c.name;
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits. The key file must be private to its owner even where it
    // existed before the call, and so must its folder below.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    ASSERT_EQ(::stat((dir.path() + "/q").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
  }
  TempDir dir;
  // A line break in the key would start a second line in the file, so the key is refused before
  // anything is written.
  auto bad = tools::UpsertQuellorCredential(dir.path() + "/.env", "ORVANE_API_KEY", "a\nb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "密钥格式无效");
  EXPECT_EQ(ReadAll(dir.path() + "/.env"), "");
  // Quotes and backslashes are escaped inside the quoted value: a"b\c is stored as "a\"b\\c".
  ASSERT_TRUE(tools::UpsertQuellorCredential(dir.path() + "/.env", "K", "a\"b\\c"));
  EXPECT_EQ(ReadAll(dir.path() + "/.env"), "K=\"a\\\"b\\\\c\"\n");
}

TEST_F(AgentToolsTest, BaseAddressesAndTheHomeFolder) {
  // Blanks and trailing slashes go first, then a lower-case /chat/completions ending, and /v1 is
  // added unless the address already ends in v1 in either case. So "/chat/completions" turns into
  // "/v1", while the same ending in capitals is kept and gets /v1 after it. An empty address stays
  // empty.
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"https://gw.example/v1/", "https://gw.example/v1"},
      {" https://gw.example/chat/completions ", "https://gw.example/v1"},
      {"https://gw.example/v1/chat/completions", "https://gw.example/v1"},
      {"https://gw.example/CHAT/COMPLETIONS", "https://gw.example/CHAT/COMPLETIONS/v1"},
      {"https://gw.example/V1", "https://gw.example/V1"},
      {"https://gw.example//", "https://gw.example/v1"},
      {"", ""},
  };
  for (const auto& [in, out] : urls) EXPECT_EQ(tools::NormalizeQuellorBaseURL(in), out) << in;

  TempDir dir;
  {
    ScopedEnv home("QUELLOR_HOME", (dir.path() + "/qh/").c_str());
    // The trailing slash is dropped, so joining a file name later gives no double slash.
    EXPECT_EQ(*agent::acp::QuellorHomeDir(), dir.path() + "/qh");
  }
  {
    // A variable holding just blanks counts as unset, and the folder is then taken from APPDATA
    // with "quellor" below it.
    ScopedEnv home("QUELLOR_HOME", "  ");
    ScopedEnv appdata("APPDATA", dir.path().c_str());
    EXPECT_EQ(*agent::acp::QuellorHomeDir(), dir.path() + "/quellor");
  }
}

TEST_F(AgentToolsTest, InstallQuellorNeedsTheModelServiceAndTellsNoKey) {
  TempDir dir;
  // Points the tool at a temporary folder, so the test can't touch a real key file of whoever runs
  // it.
  ScopedEnv home("QUELLOR_HOME", dir.path().c_str());
  auto r = Call("install_quellor", Json::object());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content, "Orvane模型服务尚未启用");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/.env")) << "nothing written before the key is known";

  const std::string text = tools::QuellorInstallInstructions("https://gw/v1", "/h/config.toml", "/h/.env", "2.0.1");
  // Pins the number of lines in the instructions, so an added or lost line shows up even where the
  // searches below still match.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 32);
  EXPECT_NE(text.find("\n   npm install -g quellor@2.0.1\n"), std::string::npos);
  EXPECT_NE(text.find("\n   base_url = \"https://gw/v1\"\n"), std::string::npos);
  // The default version applies until the setting is filled in; the setting is read at each call,
  // so the change below takes effect at once.
  EXPECT_EQ(tools::QuellorPackageVersion(mc_), tools::kDefaultQuellorPackageVersion);
  mc_.settings.Sys.Extra["quellor_package_version"] = "3.1.0";
  EXPECT_EQ(tools::QuellorPackageVersion(mc_), "3.1.0");
}

// Signed in through the remote platform: the key comes from the platform's key route with the
// user's held authorization, lands in the key file, and never in the result.
TEST_F(AgentToolsTest, InstallQuellorTakesTheRemotePlatformsKey) {
  TempDir dir;
  ScopedEnv home("QUELLOR_HOME", dir.path().c_str());
  fakes::RemotePlatform remote;
  // With the platform address set but no authorization held, the first call fails as an expired
  // login. The test then adds one missing piece at a time.
  mc_.settings.Sys.Extra["remote_platform_url"] = remote.URL();
  mc_.settings.Sys.Extra["ai_gateway_url"] = "https://gateway.test/v1/chat/completions";

  auto expired = Call("install_quellor", Json::object());
  EXPECT_FALSE(expired.success);
  EXPECT_EQ(expired.content, "当前混合桌面登录状态已失效，请重新登录后再试");

  // Held under user 7, the same user the tool runs for.
  mc_.Service<auth::RemoteAuthorizations>().Put(7, "Bearer remote-user");
  // The key route has no scripted answer yet, so the platform replies 404. The error passes that
  // on, and still no key file appears.
  auto refused = Call("install_quellor", Json::object());
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.content, "获取当前用户的Orvane模型密钥失败: 获取远程 AI Token 失败: HTTP 404");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/.env"));

  // The key arrives with blanks around it; the key file must hold it trimmed.
  remote.Answer("/api/agent/newapi/syncdata", 200, R"({"data":{"newapi_token_key":" sk-remote-key "}})");
  auto installed = Call("install_quellor", Json::object());
  ASSERT_TRUE(installed.success) << installed.content;
  EXPECT_EQ(installed.content.find("sk-remote-key"), std::string::npos) << "the key reaches no result";
  EXPECT_NE(installed.content.find("https://gateway.test/v1"), std::string::npos) << installed.content;
  EXPECT_NE(ReadAll(dir.path() + "/.env").find("ORVANE_API_KEY=\"sk-remote-key\"\n"), std::string::npos);
  const auto seen = remote.Seen();
  // At least one request carried the user's own authorization, so the key was asked for in that
  // user's name.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Bearer remote-user"), seen.end());
}

}  // namespace
}  // namespace orv::test
