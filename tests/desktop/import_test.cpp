// Files dropped on the window and imported through the bridge, against a real server: only as
// the user signed in on this desktop, never from the server's own places, all or nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "desktop/shell.h"
#include "fake_ui.h"
#include "modules/agent/model/session.h"
#include "platform/crypto/crypto.h"
#include "support/backoffice_fixture.h"

namespace orv::desktop::test {
namespace {

namespace fs = std::filesystem;

// Joins two halves: a real backoffice server with its database and folders, and a Shell whose
// FakeServer lends out that server's context. Calls made through the shell's bridge therefore work
// on real rows and files, which the tests then check directly on disk.
class DroppedFiles : public ::orv::test::BackofficeTest {
 protected:
  void SetUp() override {
    BackofficeTest::SetUp();
    // The context is borrowed from the running server, while the signed-in user is simply set
    // here. Tests can change that user without going through the login API.
    shell.server.ctx = &server_.server().Context();
    shell.server.signed_in = user_id_;
    own = AddSession(user_id_);
    theirs = AddSession(admin_id_);
    drops.Write("good.txt", "good bytes");
    drops.Write("other.txt", "other bytes");
  }

  // Writes the row straight to the database and makes no workspace folder. It uses EXPECT because
  // the ASSERT macros cannot be used in a function that returns a value.
  std::string AddSession(int64_t user) {
    agent::model::Session s;
    s.session_id = crypto::RandomUUID();
    s.user_id = user;
    s.name = "s";
    EXPECT_TRUE(agent::model::InsertSession(DB(), s));
    return s.session_id;
  }
  std::string Static(const std::string& rel) const { return server_.StaticDir() + "/" + rel; }
  std::string Workspace(const std::string& session) const { return Static("agent/workspaces/" + session); }
  std::string Knowledge(int64_t user) const { return Static("agent/knowledge/users/" + std::to_string(user)); }

  // Goes through the same named call with JSON arguments as the page would. Files land under "in"
  // in the session's workspace, so good.txt comes back as in/good.txt.
  Result<Json> ImportWorkspace(const std::string& session, const std::vector<std::string>& paths) {
    return shell.app->Call("ImportWorkspaceFiles", Json::array({session, "in", false, paths}));
  }
  // The user goes in as text, so that tests can also send ids that are not valid numbers. Files
  // land under "notes" in that user's knowledge folder.
  Result<Json> ImportKnowledge(const std::string& user, const std::vector<std::string>& paths) {
    return shell.app->Call("ImportKnowledgeFiles", Json::array({"", user, "notes", paths}));
  }

  // The files below a folder (its folders left out).
  static std::set<std::string> FilesBelow(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& [rel, content] : ::orv::test::TreeOf(folder))
      if (content != "/") out.insert(rel);
    return out;
  }

  Shell shell;
  ::orv::test::TempDir drops;
  std::string own;
  std::string theirs;
};

TEST_F(DroppedFiles, NeitherImportReadsTheServersOwnFiles) {
  // The session exists only as a row so far, so its folder has to be made before a file can be put
  // in it.
  std::filesystem::create_directories(Workspace(theirs));
  ::orv::test::WriteFile(Workspace(theirs) + "/secret.txt", "their secret");
  // The link's own path lies in the harmless drop folder. Checking the path as written would let
  // it through; the target has to be looked at.
  fs::create_symlink(server_.DataDir() + "/static/conf/token.key", drops.Join("innocent.txt"));
  const std::string sources[] = {
      server_.DataDir() + "/static/conf/token.key",
      server_.DataDir() + "/static/sqlite.db",
      server_.DataDir() + "/static/conf/default.ini",
      Workspace(theirs) + "/secret.txt",
      drops.Join("innocent.txt"),  // a link to the key
  };
  for (const auto& source : sources) {
    // Proves that the refusal below is about where the file lies and not about a missing file.
    ASSERT_TRUE(fs::exists(source)) << source;
    auto workspace = ImportWorkspace(own, {source});
    ASSERT_FALSE(workspace) << source;
    EXPECT_EQ(workspace.error().message, "路径不在已授权文件夹内") << source;
    auto knowledge = ImportKnowledge("", {source});
    ASSERT_FALSE(knowledge) << source;
    EXPECT_EQ(knowledge.error().message, "路径不在已授权文件夹内") << source;
  }
  // A refused import must leave no file behind in either destination.
  EXPECT_TRUE(FilesBelow(Workspace(own)).empty());
  EXPECT_TRUE(FilesBelow(Knowledge(user_id_)).empty());
}

TEST_F(DroppedFiles, OnlyThePlacesOfTheUserSignedInHere) {
  const std::string good = drops.Join("good.txt");
  struct Case {
    std::string user;  // the id the page names
    std::string error;
  };
  // The first two are well-formed ids of somebody else; the last two are not accepted as ids at
  // all. "1e3" would pass as 1000 if it were read as a floating-point number, so it checks that
  // the text is parsed strictly.
  const Case refused[] = {
      {std::to_string(admin_id_), "只能导入当前登录用户的知识库"},
      {"7", "只能导入当前登录用户的知识库"},
      {"-1", "用户 ID 无效"},
      {"1e3", "用户 ID 无效"},
  };
  for (const auto& c : refused) {
    auto knowledge = ImportKnowledge(c.user, {good});
    ASSERT_FALSE(knowledge) << c.user;
    EXPECT_EQ(knowledge.error().message, c.error) << c.user;
  }
  // The refusal comes before any folder is made for the other user.
  EXPECT_FALSE(fs::exists(Knowledge(admin_id_)));
  EXPECT_FALSE(fs::exists(Knowledge(7)));

  // The session does exist, but for a user who does not own it the answer is the same as for one
  // that doesn't. Saving a file out of it, below, is answered alike.
  auto theirs_import = ImportWorkspace(theirs, {good});
  ASSERT_FALSE(theirs_import);
  EXPECT_EQ(theirs_import.error().message, "会话不存在");
  EXPECT_FALSE(fs::exists(Workspace(theirs) + "/in/good.txt"));
  auto theirs_save = shell.app->Call("SaveWorkspaceFile", Json::array({theirs, "in/good.txt"}));
  ASSERT_FALSE(theirs_save);
  EXPECT_EQ(theirs_save.error().message, "会话不存在");

  // The empty id and the signed-in user's own id both mean that user.
  for (const std::string& user : {std::string(), std::to_string(user_id_)}) {
    auto mine = ImportKnowledge(user, {good});
    ASSERT_TRUE(mine) << mine.error().message;
  }
  // Both imports arrived in the same folder: the second took a numbered name and did not overwrite
  // the first.
  EXPECT_EQ(FilesBelow(Knowledge(user_id_)), (std::set<std::string>{"notes/good.txt", "notes/good (1).txt"}));

  // Nobody signed in: nothing is imported for anybody.
  shell.server.signed_in = 0;
  EXPECT_EQ(ImportKnowledge("", {good}).error().message, "请先登录");
  EXPECT_EQ(ImportWorkspace(own, {good}).error().message, "请先登录");
}

TEST_F(DroppedFiles, AnImportIsAllOrNothing) {
  fs::create_directories(drops.Join("folder"));
  // The bad path comes last in each list, after good ones. An import that copied files one by one
  // and stopped at the error would leave good.txt behind, and the checks below would find it.
  const std::vector<std::vector<std::string>> failing = {
      {drops.Join("good.txt"), drops.Join("missing.txt")},
      {drops.Join("good.txt"), drops.Join("other.txt"), drops.Join("folder")},
      {drops.Join("good.txt"), server_.DataDir() + "/static/conf/token.key"},
  };
  for (const auto& paths : failing) {
    EXPECT_FALSE(ImportWorkspace(own, paths));
    EXPECT_FALSE(ImportKnowledge("", paths));
  }
  EXPECT_TRUE(FilesBelow(Workspace(own)).empty());
  EXPECT_TRUE(FilesBelow(Knowledge(user_id_)).empty());

  // A retry of the good ones takes their own names, not "good (1).txt".
  auto workspace = ImportWorkspace(own, {drops.Join("good.txt"), drops.Join("other.txt")});
  ASSERT_TRUE(workspace) << workspace.error().message;
  // Results come in the order of the given paths, so index 0 is good.txt; its size is the 10
  // characters of "good bytes".
  EXPECT_EQ((*workspace)[0]["path"], "in/good.txt");
  EXPECT_EQ((*workspace)[0]["size"], 10);
  EXPECT_EQ((*workspace)[0]["sha256"], crypto::Sha256Hex("good bytes"));
  EXPECT_EQ((*workspace)[1]["path"], "in/other.txt");
  auto knowledge = ImportKnowledge("", {drops.Join("good.txt")});
  ASSERT_TRUE(knowledge) << knowledge.error().message;
  EXPECT_EQ((*knowledge)[0]["path"], "notes/good.txt");
  EXPECT_EQ(::orv::test::ReadFile(Knowledge(user_id_) + "/notes/good.txt"), "good bytes");
}

// A file larger than the copy's piece arrives whole, digest and size included.
TEST_F(DroppedFiles, LargeFilesArriveWhole) {
  // 196625 bytes: three blocks of 65536 and a tail of 17, so the end of the file does not fall on
  // a block boundary.
  std::string big(3 * 65536 + 17, '\0');
  // The pattern repeats every 251 bytes, and 65536 leaves a remainder of 25 when divided by 251.
  // Neighbouring blocks therefore differ, and a block that was repeated or swapped would change
  // the content and the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  drops.Write("big.bin", big);
  auto imported = ImportKnowledge("", {drops.Join("big.bin")});
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ((*imported)[0]["size"], big.size());
  EXPECT_EQ((*imported)[0]["sha256"], crypto::Sha256Hex(big));
  EXPECT_EQ(::orv::test::ReadFile(Knowledge(user_id_) + "/notes/big.bin"), big);
}

// The shell acts for the user who signed in through the API, and for nobody after sign-out.
TEST_F(DroppedFiles, SignInDecidesTheUserTheShellActsFor) {
  // Asks the real server's context directly. The value SetUp put into the fake server plays no
  // part here.
  const auto& ctx = server_.server().Context();
  // The user already exists in the database, but that does not count as being signed in on this
  // desktop.
  EXPECT_EQ(SignedInUserOf(ctx), 0);
  auto login = ::orv::test::PostJSON(server_.URL("/api/auth/login"),
                                     json::Dump(Json{{"username", "plain"}, {"password", "secret123"}}));
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(SignedInUserOf(ctx), user_id_);
  auto out = Call("POST", "/api/auth/logout", user_);
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(SignedInUserOf(ctx), 0);
}

}  // namespace
}  // namespace orv::desktop::test
