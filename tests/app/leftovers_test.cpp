// What a kill leaves of interrupted writes (staged temporaries, installs, removals) is never
// listed, served or enabled, and the next start sweeps it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/leftovers.h"
#include "modules/agent/session/records_fixture.h"
#include "platform/core/confined.h"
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
  const std::string skill = confined::StagingFolderName();
  const std::string kept_temp = confined::TemporaryNameFor("kept.txt");
  const std::string removing = confined::RemovingName();
  const std::string notes_temp = confined::TemporaryNameFor("notes.md");
  const std::vector<std::string> leftovers = {
      WorkspaceDir() + "/" + kept_temp,
      WorkspaceDir() + "/sub/" + removing + "/deep.txt",
      KnowledgeDir() + "/" + notes_temp,
      server_.StaticDir() + "/agent/skills/" + skill + "/SKILL.md",
      server_.DataDir() + "/" + confined::TemporaryNameFor("settings.ini"),
      // What a kill left in the private folder: an upload's spill, an export's work folder, the
      // office program's temporaries; and an export's work folder of an older version.
      server_.DataDir() + "/cache/tmp/orvane-multipart-a1B2c3",
      server_.DataDir() + "/cache/tmp/md2word-0f0e0d0c-0b0a-4908-8706-050403020100/render.html",
      server_.DataDir() + "/cache/tmp/lu12345abc.tmp",
      server_.StaticDir() + "/exports/md2word/0f0e0d0c-0b0a-4908-8706-050403020100/render.html",
  };
  for (const auto& path : leftovers) server_.dir().Write(fs::relative(path, server_.dir().path()).string(), "partial");
  // A user's files whose names only look like the kit's temporaries: made by the model's shell,
  // a checkout or an editor, they are the user's like any other.
  const std::vector<std::string> lookalikes = {"notes.tmp-0123456789abcdef", ".draft.tmp-0123456789abcdef",
                                               ".removing-0123456789abcdef"};
  for (const auto& name : lookalikes)
    server_.dir().Write(fs::relative(WorkspaceDir() + "/" + name, server_.dir().path()).string(), "mine");

  EXPECT_EQ(Names(Mine("GET", Workspace() + "/file-list")),
            (std::set<std::string>{"kept.txt", "notes.tmp-0123456789abcdef", ".draft.tmp-0123456789abcdef",
                                   ".removing-0123456789abcdef", "sub"}));
  EXPECT_EQ(Mine("GET", Workspace() + "/file-content?path=.draft.tmp-0123456789abcdef")["content"], "mine");
  EXPECT_EQ(Mine("GET", Workspace() + "/file-list?path=sub"), Json::array());
  EXPECT_EQ(Names(Mine("GET", "/api/agent/knowledge-base/file-list")).count(notes_temp), 0u);
  EXPECT_EQ(Mine("GET", "/api/agent/skills/global")["skills"], Json::array());
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"GET", Workspace() + "/file-content?path=" + kept_temp},
      {"GET", Workspace() + "/files/" + kept_temp},
      {"GET", Workspace() + "/files/sub/" + removing + "/deep.txt"},
      {"GET", "/api/agent/knowledge-base/file-content?path=" + notes_temp},
      {"POST", "/api/agent/skills/enable/" + session_.session_id + "/" + skill},
      // An export's work folder is never served, not even at the place older versions used.
      {"GET", "/static/exports/md2word/0f0e0d0c-0b0a-4908-8706-050403020100/render.html"},
  };
  for (const auto& [method, path] : refused) EXPECT_EQ(Call(method, path, user_).status, 404) << method << " " << path;

  const std::string in_skill = server_.StaticDir() + "/agent/skills/kit/" + confined::TemporaryNameFor("SKILL.md");
  server_.dir().Write(fs::relative(in_skill, server_.dir().path()).string(), "partial");
  server_.Stop();
  // As a kill would: the server leaves no mark of a clean stop.
  fs::remove(server_.DataDir() + "/" + std::string(app::kCleanStopMark));
  auto again = app::NewServer("127.0.0.1", 0, true);
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_TRUE((*again)->Start());
  const bool swept = WaitUntil([&] {
    for (const auto& path : leftovers)
      if (fs::exists(path)) return false;
    return !fs::exists(server_.StaticDir() + "/agent/skills/" + skill) &&
           !fs::exists(WorkspaceDir() + "/sub/" + removing) &&
           !fs::exists(server_.DataDir() + "/cache/tmp/md2word-0f0e0d0c-0b0a-4908-8706-050403020100") &&
           !fs::exists(server_.StaticDir() + "/exports/md2word/0f0e0d0c-0b0a-4908-8706-050403020100");
  });
  EXPECT_TRUE(swept);
  // A skill is moved in and out whole, never written in place: the start lists the library and
  // walks no skill, however many are installed.
  EXPECT_TRUE(fs::exists(in_skill));
  EXPECT_EQ(ReadFile(WorkspaceDir() + "/kept.txt"), "whole");
  for (const auto& name : lookalikes) EXPECT_EQ(ReadFile(WorkspaceDir() + "/" + name), "mine") << name;
  EXPECT_TRUE(fs::is_directory(WorkspaceDir() + "/sub"));
  (void)(*again)->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
}

// After a clean stop nothing was left half written: the next start does not walk every folder
// of every session again, only the places swept whole; it takes the mark away while it runs, so
// a kill of it has the start after walk everything.
TEST_F(LeftoversTest, AStartAfterACleanStopDoesNotWalkEveryFolder) {
  const std::string mark = server_.DataDir() + "/" + std::string(app::kCleanStopMark);
  server_.Stop();
  ASSERT_TRUE(fs::exists(mark));
  const std::string deep = WorkspaceDir() + "/" + confined::TemporaryNameFor("kept.txt");
  const std::string own = server_.DataDir() + "/" + confined::TemporaryNameFor("settings.ini");
  for (const auto& path : {deep, own}) server_.dir().Write(fs::relative(path, server_.dir().path()).string(), "x");

  auto again = app::NewServer("127.0.0.1", 0, true);
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_TRUE((*again)->Start());
  EXPECT_FALSE(fs::exists(mark)) << "a kill from here on leaves no mark";
  // The data folder's own entries are swept after the folders below static: once they are, the
  // walk is over.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(own); }));
  EXPECT_TRUE(fs::exists(deep)) << "the sessions' folders were walked";
  ASSERT_TRUE((*again)->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))));
  EXPECT_TRUE(fs::exists(mark));
}

}  // namespace
}  // namespace orv::test
