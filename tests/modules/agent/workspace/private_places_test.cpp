// The server's own places (keys, database, token caches, other users' files) stay out of reach
// through the path rule, whatever folder a user added to a session: through the real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "modules/agent/session/records_fixture.h"
#include "platform/httpclient/httpclient.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRefused = "路径不在已授权文件夹内";

class PrivatePlacesTest : public SessionRoutesTest {
 protected:
  void SetUp() override {
    SessionRoutesTest::SetUp();
    mine_ = AddSession(user_id_);
    base_ = "/api/agent/sessions/" + mine_.session_id;
  }
  std::string Static() const { return server_.StaticDir(); }
  std::string WorkspaceOf(const agent::model::Session& s) const {
    return Static() + "/agent/workspaces/" + (s.workspace_dir.empty() ? s.session_id : s.workspace_dir);
  }
  static std::string Escape(const std::string& v) { return httpclient::QueryEscape(v); }
  static void WriteFileAt(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  HttpResponse Read(const std::string& abs) {
    return Call("GET", base_ + "/workspace/file-content?is_custom_folder=true&path=" + Escape(abs), user_);
  }

  agent::model::Session mine_;
  std::string base_;
};

TEST_F(PrivatePlacesTest, AnAddedRootFolderReachesNoneOfTheServersPlaces) {
  const auto my_other = AddSession(user_id_);
  const auto theirs = AddSession(other_id_);
  WriteFileAt(WorkspaceOf(theirs) + "/secret.txt", "theirs");
  WriteFileAt(WorkspaceOf(my_other) + "/mine.txt", "mine");
  WriteFileAt(Static() + "/agent/knowledge/users/" + std::to_string(other_id_) + "/k.md", "their knowledge");
  WriteFileAt(Static() + "/agent/knowledge/users/" + std::to_string(user_id_) + "/k.md", "my knowledge");
  WriteFileAt(Static() + "/uploads/memories/" + std::to_string(other_id_) + "/1/a.txt", "their attachment");
  WriteFileAt(Static() + "/feishu/token_cache/app.json", "{\"access_token\":\"t\"}");
  TempDir outside;
  outside.Write("plain.txt", "plain");
  fs::create_directory_symlink(Static() + "/conf", outside.Join("conf-link"));
  fs::create_symlink(Static() + "/conf/token.key", outside.Join("key-link"));
  fs::create_symlink(Static() + "/sqlite.db", outside.Join("db-link"));
  ASSERT_TRUE(fs::exists(Static() + "/conf/token.key"));

  Mine("POST", base_ + "/folders", Json{{"name", "r"}, {"path", "/"}});

  const std::vector<std::string> refused = {
      Static() + "/conf/token.key",
      Static() + "/conf/default.ini",
      Static() + "/conf",
      Static() + "/agent/../conf/secret.key",
      Static() + "/sqlite.db",
      Static() + "/sqlite.db-wal",
      Static() + "/sqlite.db-shm",
      Static() + "/sqlite.db-journal",
      Static() + "/feishu/token_cache/app.json",
      WorkspaceOf(theirs) + "/secret.txt",
      Static() + "/agent/workspaces",
      Static() + "/agent/knowledge/users/" + std::to_string(other_id_) + "/k.md",
      Static() + "/uploads/memories/" + std::to_string(other_id_) + "/1/a.txt",
      outside.Join("conf-link/token.key"),
      outside.Join("key-link"),
      outside.Join("db-link"),
  };
  for (const auto& path : refused) {
    auto r = Read(path);
    EXPECT_EQ(r.status, 403) << path << ": " << r.body;
    EXPECT_EQ(Detail(r), kRefused) << path;
  }
  // Writing and listing there are refused alike, and nothing is written.
  auto write = Call("PUT", base_ + "/workspace/file-content", user_,
                    Json{{"path", Static() + "/conf/token.key"}, {"content", "x"}, {"is_custom_folder", true}});
  EXPECT_EQ(write.status, 403) << write.body;
  EXPECT_NE(ReadFile(Static() + "/conf/token.key"), "x");
  auto listing = Call("GET", base_ + "/custom-folder-files?folder_path=%2F&subpath=" + Escape(Static() + "/conf"), user_);
  EXPECT_EQ(listing.status, 403) << listing.body;
  EXPECT_EQ(Detail(listing), kRefused);

  // The user's own files are still served through the same folder.
  EXPECT_EQ(Mine("GET", base_ + "/workspace/file-content?is_custom_folder=true&path=" +
                            Escape(WorkspaceOf(my_other) + "/mine.txt"))["content"],
            "mine");
  EXPECT_EQ(Mine("GET", base_ + "/workspace/file-content?is_custom_folder=true&path=" +
                            Escape(Static() + "/agent/knowledge/users/" + std::to_string(user_id_) + "/k.md"))["content"],
            "my knowledge");
  EXPECT_EQ(Mine("GET", base_ + "/workspace/file-content?is_custom_folder=true&path=" +
                            Escape(outside.Join("plain.txt")))["content"],
            "plain");
}

// A hard link made in a folder the user added gives a file of the server a second name: each
// such name is refused through the workspace and knowledge routes, whenever the file was made.
TEST_F(PrivatePlacesTest, ASecondNameOfAFileOfTheServerLeadsNowhere) {
  WriteFileAt(Static() + "/feishu/token_cache/app.json", "{\"access_token\":\"t\"}");
  TempDir added;
  added.Write("own.txt", "own");
  fs::create_hard_link(added.Join("own.txt"), added.Join("own-again.txt"));
  std::vector<std::string> files = {"sqlite.db", "sqlite.db-wal", "sqlite.db-shm", "feishu/token_cache/app.json"};
  for (const auto& e : fs::directory_iterator(Static() + "/conf")) files.push_back("conf/" + e.path().filename().string());
  for (const char* expected : {"conf/default.ini", "conf/secret.key", "conf/token.key", "sqlite.db-wal"}) {
    ASSERT_NE(std::find(files.begin(), files.end(), expected), files.end()) << expected;
  }
  std::vector<std::string> names;
  for (const auto& rel : files) {
    if (!fs::exists(Static() + "/" + rel)) continue;
    names.push_back(fs::path(rel).filename().string());
    fs::create_hard_link(Static() + "/" + rel, added.Join(names.back()));
  }
  Mine("POST", base_ + "/folders", Json{{"name", "a"}, {"path", added.path()}});
  auto registered = Call("POST", "/api/agent/knowledge-base/folders", user_, Json{{"name", "a"}, {"path", added.path()}});
  ASSERT_EQ(registered.status, 200) << registered.body;
  const std::string folder_id = std::to_string(Parse(registered)["id"].get<int64_t>());

  for (const auto& name : names) {
    auto read = Read(added.Join(name));
    EXPECT_EQ(read.status, 403) << name << ": " << read.body.substr(0, 200);
    EXPECT_EQ(Detail(read), kRefused) << name;
    auto known = Call("GET", "/api/agent/knowledge-base/file-content?folder_id=" + folder_id + "&path=" + Escape(name), user_);
    EXPECT_GE(known.status, 400) << name << ": " << known.body.substr(0, 200);
    EXPECT_LT(known.status, 500) << name << ": " << known.body.substr(0, 200);
    EXPECT_EQ(known.body.find("content"), std::string::npos) << name;
  }
  EXPECT_EQ(Mine("GET", base_ + "/workspace/file-content?is_custom_folder=true&path=" +
                            Escape(added.Join("own-again.txt")))["content"],
            "own")
      << "a user's own file with two names";
}

}  // namespace
}  // namespace orv::test
