// The server's own places (keys, database, token caches, other users' files) stay out of reach
// through the path rule, whatever folder a user added to a session: through the real server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "modules/agent/session/records_fixture.h"
#include "modules/agent/workspace/private_places.h"
#include "modules/agent/workspace/workspace.h"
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

// Sessions and roles of two users, made with SQL: n of each, every other one the plain user's.
// Session i has the workspace folder "seeded-<i>"; role "seeded-<i>" is public when i is a
// multiple of 3.
void Seed(db::Database& db, int64_t mine, int64_t theirs, int n) {
  auto sessions = db.Exec(R"(
      WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < ?)
      INSERT INTO agent_sessions (created_at, updated_at, session_id, workspace_dir, user_id, session_type, runtime,
                                  name, config_json, runtime_state, last_activity)
        SELECT '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', printf('seeded-session-%d', i),
               printf('seeded-%d', i), CASE WHEN i % 2 = 0 THEN ? ELSE ? END, 'ai', 'zede', 's', '{}', '{}',
               '2026-01-01 00:00:00+00:00'
        FROM seq)",
                          {db::V(n), db::V(mine), db::V(theirs)});
  ASSERT_TRUE(sessions) << sessions.error().message;
  auto roles = db.Exec(R"(
      WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < ?)
      INSERT INTO agent_roles (created_at, updated_at, role_id, name, prompt, enabled_skills_json, is_system,
                               is_preset, is_public, is_shared, is_active, created_by)
        SELECT '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', printf('seeded-%d', i), 'r', 'p', '[]', 0, 0,
               i % 3 = 0, 0, 1, CASE WHEN i % 2 = 0 THEN ? ELSE ? END
        FROM seq)",
                       {db::V(n), db::V(mine), db::V(theirs)});
  ASSERT_TRUE(roles) << roles.error().message;
}

// The fence of a file operation holds the same places however many sessions and roles are
// stored: the record behind a workspace or a role's knowledge is read when a path leads there,
// and then the user's own are open and everyone else's sealed.
TEST_F(PrivatePlacesTest, TheFenceHoldsTheSamePlacesHoweverManyRecordsAreStored) {
  const std::string workspaces = Static() + "/agent/workspaces/";
  const std::string roles = Static() + "/agent/knowledge/roles/";
  // seeded-2: the plain user's session and private role; seeded-3: the other user's public
  // role and session; seeded-5: the other user's private role and session.
  for (const std::string name : {"seeded-2", "seeded-3", "seeded-5"}) {
    WriteFileAt(workspaces + name + "/f.txt", "workspace " + name);
    WriteFileAt(roles + name + "/k.md", "knowledge " + name);
  }
  const auto& ctx = server_.server().Context();
  const size_t before = agent::workspace::PrivatePlaces(ctx, user_id_)->Size();
  Seed(DB(), user_id_, other_id_, 10000);
  EXPECT_EQ(agent::workspace::PrivatePlaces(ctx, user_id_)->Size(), before)
      << "building the fence read the sessions or roles";

  Mine("POST", base_ + "/folders", Json{{"name", "r"}, {"path", "/"}});
  EXPECT_EQ(Read(workspaces + "seeded-2/f.txt").status, 200);
  EXPECT_EQ(Read(roles + "seeded-2/k.md").status, 200);
  EXPECT_EQ(Read(roles + "seeded-3/k.md").status, 200) << "a public role's knowledge";
  for (const std::string& path : {workspaces + "seeded-3/f.txt", workspaces + "seeded-5/f.txt", roles + "seeded-5/k.md"}) {
    auto r = Read(path);
    EXPECT_EQ(r.status, 403) << path << ": " << r.body;
  }
  auto write = [&](const std::string& path) {
    return Call("PUT", base_ + "/workspace/file-content", user_,
                Json{{"path", path}, {"content", "x"}, {"is_custom_folder", true}});
  };
  EXPECT_EQ(write(roles + "seeded-2/new.md").status, 200) << "the user's own role";
  EXPECT_EQ(write(roles + "seeded-3/new.md").status, 403) << "another user's public role";
  EXPECT_FALSE(fs::exists(roles + "seeded-3/new.md"));
  EXPECT_EQ(Mine("GET", "/api/agent/knowledge-base/file-list?role_id=seeded-2").size(), 2u);
}

// The server's standard output and error, when they go to files, are read by no name: not
// through /proc/self/fd, whose links a path's resolution follows, nor by their own.
TEST_F(PrivatePlacesTest, TheServersOutputIsReadByNoName) {
  TempDir out;
  out.Write("stdout.log", "the server's output");
  out.Write("stderr.log", "the server's log");
  struct Redirect {
    int fd, saved;
  };
  std::vector<Redirect> redirects;
  for (const auto& [fd, name] : {std::pair{STDOUT_FILENO, "stdout.log"}, std::pair{STDERR_FILENO, "stderr.log"}}) {
    std::fflush(nullptr);
    const int file = ::open(out.Join(name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(file, 0);
    redirects.push_back({fd, ::dup(fd)});
    ASSERT_GE(::dup2(file, fd), 0);
    ::close(file);
  }
  Mine("POST", base_ + "/folders", Json{{"name", "r"}, {"path", "/"}});
  const std::string pid = std::to_string(::getpid());
  std::vector<std::pair<std::string, HttpResponse>> reads;
  for (const std::string& path :
       std::vector<std::string>{"/proc/self/fd/1", "/proc/self/fd/2", "/proc/" + pid + "/fd/2", "/proc/thread-self/fd/2",
                                out.Join("stdout.log"), out.Join("stderr.log")})
    reads.emplace_back(path, Read(path));
  std::fflush(nullptr);
  for (const auto& r : redirects) {
    ::dup2(r.saved, r.fd);
    ::close(r.saved);
  }
  for (const auto& [path, r] : reads) {
    EXPECT_EQ(r.status, 403) << path << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.body.find("the server's"), std::string::npos) << path;
  }
}

// The key file the Quellor install writes a user's model key to lies in the server account's
// home: sealed by every name, whoever adds the home folder; the rest of the home stays theirs.
TEST_F(PrivatePlacesTest, TheQuellorKeyFileIsReadByNoName) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  ScopedEnv quellor_env("QUELLOR_HOME", nullptr);
  ScopedEnv appdata_env("APPDATA", nullptr);
  home.Write(".quellor/.env", "ORVANE_API_KEY=\"sk-secret\"\n");
  home.Write(".quellor/config.toml", "default_model = \"m\"");
  fs::create_hard_link(home.Join(".quellor/.env"), home.Join("keys-again"));

  Mine("POST", base_ + "/folders", Json{{"name", "home"}, {"path", home.path()}});
  auto registered = Call("POST", "/api/agent/knowledge-base/folders", user_, Json{{"name", "home"}, {"path", home.path()}});
  ASSERT_EQ(registered.status, 200) << registered.body;
  const std::string folder_id = std::to_string(Parse(registered)["id"].get<int64_t>());
  for (const std::string rel : {".quellor/.env", "keys-again"}) {
    auto read = Read(home.Join(rel));
    EXPECT_EQ(read.status, 403) << rel << ": " << read.body;
    auto known = Call("GET", "/api/agent/knowledge-base/file-content?folder_id=" + folder_id + "&path=" + Escape(rel), user_);
    EXPECT_GE(known.status, 400) << rel << ": " << known.body;
    EXPECT_EQ(known.body.find("sk-secret"), std::string::npos) << rel;
    auto removed = Call("DELETE", base_ + "/workspace/file-delete?is_custom_folder=true&path=" + Escape(home.Join(rel)), user_);
    EXPECT_GE(removed.status, 400) << rel << ": " << removed.body;
    EXPECT_LT(removed.status, 500) << rel << ": " << removed.body;
  }
  EXPECT_EQ(ReadFile(home.Join(".quellor/.env")), "ORVANE_API_KEY=\"sk-secret\"\n");
  EXPECT_EQ(Read(home.Join(".quellor/config.toml")).status, 200);
}

// A folder another user registered as knowledge outside the data folder is theirs through every
// folder that holds it, whether this user added "/", its parent or the folder itself: not read,
// written, listed or added; the rest of the parent stays this user's, and the owner keeps it.
TEST_F(PrivatePlacesTest, AnotherUsersKnowledgeFolderOutsideTheDataFolderIsTheirsOnly) {
  TempDir parent;
  parent.Write("theirs/notes.md", "their knowledge");
  parent.Write("plain.txt", "plain");
  fs::create_directory_symlink(parent.Join("theirs"), parent.Join("link-to-theirs"));
  auto registered = Call("POST", "/api/agent/knowledge-base/folders", other_,
                         Json{{"name", "k"}, {"path", parent.Join("link-to-theirs")}});
  ASSERT_EQ(registered.status, 200) << registered.body;

  auto added = Call("POST", base_ + "/folders", user_, Json{{"name", "t"}, {"path", parent.Join("theirs")}});
  EXPECT_EQ(added.status, 400) << added.body;
  EXPECT_EQ(Detail(added), agent::workspace::kSealedFolder);
  for (const std::string& holder : {std::string("/"), parent.path()})
    Mine("POST", base_ + "/folders", Json{{"name", "h" + std::to_string(holder.size())}, {"path", holder}});
  for (const std::string rel : {"theirs/notes.md", "link-to-theirs/notes.md"}) {
    auto r = Read(parent.Join(rel));
    EXPECT_EQ(r.status, 403) << rel << ": " << r.body;
    EXPECT_EQ(r.body.find("their knowledge"), std::string::npos) << rel;
  }
  auto write = Call("PUT", base_ + "/workspace/file-content", user_,
                    Json{{"path", parent.Join("theirs/new.md")}, {"content", "x"}, {"is_custom_folder", true}});
  EXPECT_EQ(write.status, 403) << write.body;
  EXPECT_FALSE(fs::exists(parent.Join("theirs/new.md")));
  auto listing = Call("GET", base_ + "/custom-folder-files?folder_path=" + Escape(parent.path()) + "&subpath=theirs", user_);
  EXPECT_EQ(listing.status, 403) << listing.body;

  EXPECT_EQ(Read(parent.Join("plain.txt")).status, 200) << "the rest of the parent";
  const std::string folder_id = std::to_string(Parse(registered)["id"].get<int64_t>());
  auto own = Call("GET", "/api/agent/knowledge-base/file-content?folder_id=" + folder_id + "&path=notes.md", other_);
  EXPECT_EQ(own.status, 200) << own.body;
}

// The registry of this account's servers on this machine lies in the cache folder, outside the
// data folder: no user reads, writes or adds it through a folder holding it; the rest of the
// cache folder stays theirs.
TEST_F(PrivatePlacesTest, TheNodeRegistryOutsideTheDataFolderIsReachedByNoUser) {
  const std::string cache = server_.dir().Join("cache");
  const std::string registry = cache + "/lumeran-ai/lan-nodes";
  WriteFileAt(registry + "/node.json", "{\"node_id\":\"n\"}");
  WriteFileAt(cache + "/plain.txt", "plain");

  auto added = Call("POST", base_ + "/folders", user_, Json{{"name", "n"}, {"path", registry}});
  EXPECT_EQ(added.status, 400) << added.body;
  EXPECT_EQ(Detail(added), agent::workspace::kSealedFolder);
  Mine("POST", base_ + "/folders", Json{{"name", "c"}, {"path", cache}});
  auto read = Read(registry + "/node.json");
  EXPECT_EQ(read.status, 403) << read.body;
  auto write = Call("PUT", base_ + "/workspace/file-content", user_,
                    Json{{"path", registry + "/forged.json"}, {"content", "{}"}, {"is_custom_folder", true}});
  EXPECT_EQ(write.status, 403) << write.body;
  EXPECT_FALSE(fs::exists(registry + "/forged.json"));
  EXPECT_EQ(Read(cache + "/plain.txt").status, 200);
}

// A sealed place is refused when it is added as a session's folder or a knowledge folder, with
// the reason; a folder that only holds sealed places is added, and the user's own are too.
TEST_F(PrivatePlacesTest, ASealedPlaceIsRefusedWhenItIsAdded) {
  const auto theirs = AddSession(other_id_);
  WriteFileAt(WorkspaceOf(theirs) + "/f.txt", "theirs");
  WriteFileAt(WorkspaceOf(mine_) + "/f.txt", "mine");
  WriteFileAt(Static() + "/agent/knowledge/users/" + std::to_string(other_id_) + "/k.md", "k");
  const std::string data = server_.DataDir();
  const std::vector<std::string> sealed = {
      data,
      Static(),
      Static() + "/conf",
      Static() + "/agent/workspaces",
      WorkspaceOf(theirs),
      Static() + "/agent/knowledge/users/" + std::to_string(other_id_),
      "/proc/self",
      "/proc/thread-self",
      "/proc/" + std::to_string(::getpid()),
  };
  for (const auto& path : sealed) {
    auto added = Call("POST", base_ + "/folders", user_, Json{{"name", "s"}, {"path", path}});
    EXPECT_EQ(added.status, 400) << path << ": " << added.body;
    EXPECT_EQ(Detail(added), agent::workspace::kSealedFolder) << path;
    auto registered = Call("POST", "/api/agent/knowledge-base/folders", user_, Json{{"name", "s"}, {"path", path}});
    EXPECT_EQ(registered.status, 400) << path << ": " << registered.body;
    EXPECT_EQ(Detail(registered), agent::workspace::kSealedFolder) << path;
  }
  EXPECT_TRUE(Mine("GET", base_ + "/folders").empty()) << "nothing was added";
  EXPECT_TRUE(Mine("GET", "/api/agent/knowledge-base/folders").empty()) << "nothing was registered";

  for (const std::string& path : {std::string("/"), fs::path(data).parent_path().string(), WorkspaceOf(mine_)}) {
    Mine("POST", base_ + "/folders", Json{{"name", "ok"}, {"path", path}});
    Mine("POST", "/api/agent/knowledge-base/folders", Json{{"name", "ok"}, {"path", path}});
  }
}

}  // namespace
}  // namespace orv::test
