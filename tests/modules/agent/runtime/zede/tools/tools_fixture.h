#pragma once
// The built-in tools registered on a module context over a seeded database in a temporary
// data folder, and one session whose workspace they work in.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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
    workspace_ = agent::workspace::WorkspaceRootForSession(mc_, session_);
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

  agent::model::Session session_;
  std::string workspace_;
};

}  // namespace orv::test
