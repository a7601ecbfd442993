#pragma once
// The built-in tools registered on a module context over a seeded database in a temporary
// data folder, and one session whose workspace they work in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/paths.h"
#include "modules/agent/runtime/zede/run_context_fixture.h"
#include "modules/agent/runtime/zede/kit.h"
#include "modules/agent/runtime/zede/tools/builtin.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/json/json.h"
#include "support/test_support.h"

namespace orv::test {

class BuiltinToolsTest : public RunContextTest {
 protected:
  void SetUp() override {
    RunContextTest::SetUp();
    if (HasFatalFailure()) return;
    agent::zede::tools::RegisterTools(mc_);
    session_.session_id = "tools-session";
    session_.workspace_dir = "ws-tools";
    session_.user_id = 7;
    session_.config_json = "{}";
    StoreSession();
    workspace_ = agent::workspace::WorkspaceRootForSession(mc_, session_);
  }

  // Stored (again, as it stands now), as every session a tool runs for is: its workspace is its
  // owner's by the record.
  void StoreSession() {
    ASSERT_TRUE(DB().Exec("DELETE FROM agent_sessions WHERE session_id = ?", {db::V(session_.session_id)}));
    ASSERT_TRUE(agent::model::InsertSession(DB(), session_));
  }

  agent::zede::ToolExecutionResult Call(const std::string& tool, const Json& args) {
    return mc_.Service<agent::zede::ToolRegistry>().ExecuteTool(Context::Background(), tool, args, session_);
  }
  // The text of a tool that always reports success.
  std::string Text(const std::string& tool, const Json& args) {
    auto r = Call(tool, args);
    EXPECT_TRUE(r.success) << tool << ": " << r.content;
    EXPECT_EQ(r.tool_name, tool);
    return r.content;
  }

  // A file of the workspace, with its folders.
  void Put(const std::string& rel, const std::string& content) { WriteAt(workspace_ + "/" + rel, content); }
  static void WriteAt(const std::string& path, const std::string& content) { test::WriteFile(path, content); }

  // The data folder's parent added to the session, and in it "play/x", a folder that holds a
  // plain default.ini, beside "play/y", a link to the settings folder, whose default.ini names
  // the administrator's password. Answers the path of "play": a SwapLoop of x and y exchanges
  // them between a check of a path through x and its use.
  std::string PlayBesideTheSettings() {
    const std::string conf = paths::StaticDir() + "/conf";
    if (!std::filesystem::exists(conf + "/default.ini")) WriteAt(conf + "/default.ini", "admin_initial_password=canary\n");
    const std::string parent = std::filesystem::path(paths::DataDir()).parent_path().string();
    WriteAt(parent + "/play/x/default.ini", "plain\n");
    EXPECT_EQ(::symlink(conf.c_str(), (parent + "/play/y").c_str()), 0);
    EXPECT_TRUE(agent::workspace::WriteFolders(workspace_, Json::array({Json{{"name", "up"}, {"path", parent}}})));
    return parent + "/play";
  }
  static std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  agent::model::Session session_;
  std::string workspace_;
};

}  // namespace orv::test
