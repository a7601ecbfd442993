// What a kill leaves of interrupted writes (staged temporaries, installs, removals) is never
// listed, served or enabled, and the next start sweeps it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "modules/agent/session/records_fixture.h"
#include "support/wait.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const Json& entries) {
  std::set<std::string> out;
  for (const auto& e : entries) out.insert(json::GetString(e, "name"));
  return out;
}

class LeftoversTest : public SessionRoutesTest {
 protected:
  void SetUp() override {
    SessionRoutesTest::SetUp();
    session_ = AddSession(user_id_);
    Mine("PUT", Workspace() + "/file-content", Json{{"path", "kept.txt"}, {"content", "whole"}});
    Mine("GET", "/api/agent/knowledge-base/file-list");
  }
  std::string Workspace() const { return "/api/agent/sessions/" + session_.session_id + "/workspace"; }
  std::string WorkspaceDir() const { return server_.StaticDir() + "/agent/workspaces/" + session_.workspace_dir; }
  std::string KnowledgeDir() const { return server_.StaticDir() + "/agent/knowledge/users/" + std::to_string(user_id_); }

  agent::model::Session session_;
};

TEST_F(LeftoversTest, AreNeitherListedNorServedAndTheNextStartSweepsThem) {
  const std::string skill = ".install-01234567-89ab-cdef-0123-456789abcdef";
  const std::vector<std::string> leftovers = {
      WorkspaceDir() + "/.kept.txt.tmp-0123456789abcdef",
      WorkspaceDir() + "/sub/.removing-0123456789abcdef/deep.txt",
      KnowledgeDir() + "/.notes.md.tmp-0123456789abcdef",
      server_.StaticDir() + "/agent/skills/" + skill + "/SKILL.md",
      server_.DataDir() + "/.settings.ini.tmp-0123456789abcdef",
  };
  for (const auto& path : leftovers) server_.dir().Write(fs::relative(path, server_.dir().path()).string(), "partial");
  // A user's file whose name only looks like a temporary one.
  server_.dir().Write(fs::relative(WorkspaceDir() + "/notes.tmp-0123456789abcdef", server_.dir().path()).string(), "mine");

  EXPECT_EQ(Names(Mine("GET", Workspace() + "/file-list")),
            (std::set<std::string>{"kept.txt", "notes.tmp-0123456789abcdef", "sub"}));
  EXPECT_EQ(Mine("GET", Workspace() + "/file-list?path=sub"), Json::array());
  EXPECT_EQ(Names(Mine("GET", "/api/agent/knowledge-base/file-list")).count(".notes.md.tmp-0123456789abcdef"), 0u);
  EXPECT_EQ(Mine("GET", "/api/agent/skills/global")["skills"], Json::array());
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"GET", Workspace() + "/file-content?path=.kept.txt.tmp-0123456789abcdef"},
      {"GET", Workspace() + "/files/.kept.txt.tmp-0123456789abcdef"},
      {"GET", Workspace() + "/files/sub/.removing-0123456789abcdef/deep.txt"},
      {"GET", "/api/agent/knowledge-base/file-content?path=.notes.md.tmp-0123456789abcdef"},
      {"POST", "/api/agent/skills/enable/" + session_.session_id + "/" + skill},
  };
  for (const auto& [method, path] : refused) EXPECT_EQ(Call(method, path, user_).status, 404) << method << " " << path;

  server_.Stop();
  auto again = app::NewServer("127.0.0.1", 0, true);
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_TRUE((*again)->Start());
  const bool swept = WaitUntil([&] {
    for (const auto& path : leftovers)
      if (fs::exists(path)) return false;
    return !fs::exists(server_.StaticDir() + "/agent/skills/" + skill) &&
           !fs::exists(WorkspaceDir() + "/sub/.removing-0123456789abcdef");
  });
  EXPECT_TRUE(swept);
  EXPECT_EQ(ReadFile(WorkspaceDir() + "/kept.txt"), "whole");
  EXPECT_EQ(ReadFile(WorkspaceDir() + "/notes.tmp-0123456789abcdef"), "mine");
  EXPECT_TRUE(fs::is_directory(WorkspaceDir() + "/sub"));
  (void)(*again)->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
}

}  // namespace
}  // namespace orv::test
