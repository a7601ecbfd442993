// Who may read and write which knowledge root, on the signed-in routes and on the plain file
// address.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "modules/agent/knowledge/knowledge_fixture.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

// Each case lists a role's root and then writes k.md to it, checking both answers and the disk. A
// role the caller may not read answers 404 to both, the same as one that does not exist, and that
// holds for an administrator facing another user's private role too. A role that is readable but
// not the caller's to change answers 403 to the write.
TEST_F(KnowledgeTest, RoleRootsNeedAUsableRoleAndWritesItsOwner) {
  Personal("mine", user_id_);
  Personal("theirs", other_id_);
  AddRole("theirs-shared", [&](Role& r) {
    r.created_by = other_id_;
    r.is_shared = true;
  });
  System("sys");
  Preset("runtime-x");

  struct Case {
    std::string role_id;
    bool admin;
    int read, write;
  };
  // The order matters: for "sys" and "runtime-x" the user's refused write must run before the
  // administrator's accepted one. The loop expects k.md to be absent after a refusal, and a file
  // left by the administrator would break that check.
  const std::vector<Case> cases = {
      {"mine", false, 200, 200},     {"theirs", false, 404, 404},    {"theirs-shared", false, 200, 403},
      {"sys", false, 200, 403},      {"runtime-x", false, 200, 403}, {"sys", true, 200, 200},
      {"runtime-x", true, 200, 200}, {"theirs", true, 404, 404},     {"no-such-role", false, 404, 404},
  };
  for (const auto& c : cases) {
    const std::string& token = c.admin ? admin_ : user_;
    const std::string who = c.role_id + (c.admin ? " as admin" : " as user");
    auto read = Kb(token, "GET", "file-list?role_id=" + c.role_id);
    EXPECT_EQ(read.status, c.read) << who << ": " << read.body;
    auto write = Kb(token, "PUT", "file-content", Json{{"path", "k.md"}, {"content", "k"}, {"role_id", c.role_id}});
    EXPECT_EQ(write.status, c.write) << who << ": " << write.body;
    EXPECT_EQ(fs::exists(RoleDir(c.role_id) + "/k.md"), c.write == 200) << who;
  }
  // The administrator's write above left k.md holding "k" in "sys". The user's delete is refused,
  // and the read after it shows that the file is still there.
  EXPECT_EQ(Detail(Kb(user_, "DELETE", "file-delete?path=k.md&role_id=sys")), "无权修改此角色的知识库");
  EXPECT_EQ(KbOk(user_, "GET", "file-content?path=k.md&role_id=sys")["content"], "k");
}

TEST_F(KnowledgeTest, MalformedRoleIdsAreRefusedAndReachNoUserRoot) {
  // Each id is sent once in the query, where percent escapes are decoded, and once in the body,
  // where they stay literal. So "%2e%2e%2fusers%2f1" arrives as "../users/1" the first time and as
  // a name with percent signs the second; both must answer 400.
  for (const std::string& role_id :
       std::vector<std::string>{"a/b", "..", "x%20y", std::string(65, 'r'), "%2e%2e%2fusers%2f1"}) {
    auto r = Kb(user_, "PUT", "file-content?role_id=" + role_id, Json{{"path", "m.md"}, {"content", "m"}});
    EXPECT_EQ(r.status, 400) << role_id << ": " << r.body;
    auto body = Kb(user_, "PUT", "file-content", Json{{"path", "m.md"}, {"content", "m"}, {"role_id", role_id}});
    EXPECT_EQ(body.status, 400) << role_id;
  }
  // A refused role id must not fall back to the caller's own root. User 1 is checked as well
  // because the encoded id above points from the role roots to users/1.
  EXPECT_FALSE(fs::exists(UserDir(user_id_) + "/m.md"));
  EXPECT_FALSE(fs::exists(UserDir(1) + "/m.md"));
}

TEST_F(KnowledgeTest, FolderIdsSelectOnlyTheUsersOwnFolders) {
  TempDir mine, theirs;
  mine.Write("m.txt", "m");
  const auto my_id = KbOk(user_, "POST", "folders", Json{{"name", "Mine"}, {"path", mine.path()}})["id"].get<int64_t>();
  const auto their_id =
      KbOk(other_, "POST", "folders", Json{{"name", "Theirs"}, {"path", theirs.path()}})["id"].get<int64_t>();

  // A number and a text name the same folder; 7.5, 0 and -1 are no folder id.
  for (const Json& id : {Json(my_id), Json(std::to_string(my_id))}) {
    auto r = Kb(user_, "PUT", "file-content", Json{{"path", "n.txt"}, {"content", "n"}, {"folder_id", id}});
    EXPECT_EQ(r.status, 200) << id << ": " << r.body;
  }
  EXPECT_EQ(ReadFile(mine.Join("n.txt")), "n");
  // A value that is no folder id counts as none given: the write succeeds and lands in the user's
  // own root, as the read below the loop shows.
  for (const Json& id : {Json(7.5), Json(0), Json(-1)}) {
    Write(user_, "u.txt", "u", Json{{"folder_id", id}});
  }
  EXPECT_EQ(ReadFile(UserDir(user_id_) + "/u.txt"), "u");

  EXPECT_EQ(KbOk(user_, "GET", "file-content?path=m.txt&folder_id=" + std::to_string(my_id))["content"], "m");
  // A subfolder that does not exist lists as an empty array, not as an error.
  EXPECT_EQ(KbOk(user_, "GET", "file-list?path=new&folder_id=" + std::to_string(my_id)), Json::array());
  EXPECT_FALSE(fs::exists(mine.Join("new"))) << "a registered folder is not written to by a listing";

  // Another user's folder, an unregistered number and a word all get the same status and text, so
  // the answer does not tell whether an id exists. The second route also names a role, and the
  // folder id still decides the answer.
  for (const std::string& id : std::vector<std::string>{std::to_string(their_id), "999", "abc"}) {
    for (const std::string route : {"file-list?folder_id=", "file-content?path=m.txt&role_id=sys&folder_id="}) {
      auto r = Kb(user_, "GET", route + id);
      EXPECT_EQ(r.status, 403) << route << id;
      EXPECT_EQ(Detail(r), "知识库文件夹未授权");
    }
  }
}

// This address takes its token from the header or from the query, and the root from user_id or
// role_id. A user's root is served to that user alone, an administrator being refused with 403,
// and a folder id is refused even beside the caller's own user_id.
TEST_F(KnowledgeTest, TheFileAddressServesOnlyWhoMayReadTheRoot) {
  Write(user_, "p/a.txt", "hello");
  Write(user_, "p/page.html", "<script>1</script>");
  Personal("theirs", other_id_);
  System("sys");
  Write(admin_, "s.txt", "system", Json{{"role_id", "sys"}});
  Write(other_, "t.txt", "theirs", Json{{"role_id", "theirs"}});
  const std::string mine = "?user_id=" + std::to_string(user_id_);

  struct Case {
    std::string name, path, header_token, query_token;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"owner, bearer header", "p/a.txt" + mine, user_, "", 200, "hello"},
      {"owner, token in the query", "p/a.txt" + mine, "", user_, 200, "hello"},
      {"no token", "p/a.txt" + mine, "", "", 401, ""},
      {"bad token", "p/a.txt" + mine, "", "nope", 401, ""},
      {"another user", "p/a.txt" + mine, other_, "", 403, ""},
      {"an administrator", "p/a.txt" + mine, admin_, "", 403, ""},
      {"no root named", "p/a.txt", user_, "", 400, ""},
      {"a folder id", "p/a.txt" + mine + "&folder_id=1", user_, "", 403, ""},
      {"a system role's file", "s.txt?role_id=sys", "", user_, 200, "system"},
      {"another user's private role", "t.txt?role_id=theirs", user_, "", 404, ""},
      {"the private role's owner", "t.txt?role_id=theirs", "", other_, 200, "theirs"},
      {"a malformed role id", "s.txt?role_id=..&user_id=1", user_, "", 400, ""},
  };
  // The token is appended with "&", so a case that sets query_token needs a "?" in its path
  // already. Without one, the token would become part of the file name.
  for (const auto& c : cases) {
    std::string url = std::string(kBase) + "/files/" + c.path;
    if (!c.query_token.empty()) url += "&access_token=" + c.query_token;
    auto r = Call("GET", url, c.header_token);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.name;
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
    }
  }

  auto page = Call("GET", std::string(kBase) + "/files/p/page.html" + mine, user_);
  EXPECT_EQ(page.status, 200);
  // Under this policy a browser opens the page in a sandbox without running its scripts, so HTML
  // stored by a user does not act with the server's origin.
  EXPECT_EQ(page.Header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
  // Both ends of a byte range are inclusive and count from 0: bytes 1 to 2 of "hello" are "el".
  auto ranged = Fetch({.method = "GET",
                       .url = server_.URL(std::string(kBase) + "/files/p/a.txt" + mine),
                       .headers = {{"Authorization", "Bearer " + user_}, {"Range", "bytes=1-2"}}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "el");
}

// A user may register any folder of the machine, "/" too; the server's own places stay out
// of it, links included, while the user's own files are still served.
TEST_F(KnowledgeTest, ARegisteredRootFolderKeepsTheServersPlacesOut) {
  TempDir outside;
  outside.Write("mine.txt", "mine");
  // The link's path mentions nothing of the server's directory, so only a check on the resolved
  // path can refuse what lies behind it.
  fs::create_directory_symlink(server_.StaticDir() + "/conf", outside.Join("conf-link"));
  const std::string id =
      std::to_string(KbOk(user_, "POST", "folders", Json{{"name", "Root"}, {"path", "/"}})["id"].get<int64_t>());
  const std::string data = server_.StaticDir().substr(1);  // relative to "/"
  const std::string key_before = ReadFile(server_.StaticDir() + "/conf/token.key");
  // The key is compared with this copy at the end. If the first read had come back empty, two
  // failed reads would look equal and the comparison would prove nothing.
  ASSERT_FALSE(key_before.empty());

  // The kept places are tried as files, through the link, and as another user's knowledge folder,
  // each by reading and by listing. Both routes must give the same refusal, whether or not the
  // path fits the kind of request.
  for (const std::string& path : {data + "/conf/token.key", data + "/sqlite.db", data + "/sqlite.db-wal",
                                  outside.path().substr(1) + "/conf-link/token.key",
                                  data + "/agent/knowledge/users/" + std::to_string(other_id_)}) {
    for (const std::string route : {"file-content?path=", "file-list?path="}) {
      auto r = Kb(user_, "GET", route + path + "&folder_id=" + id);
      EXPECT_EQ(r.status, 403) << route << path << ": " << r.body;
      EXPECT_EQ(Detail(r), "路径不在已授权文件夹内") << route << path;
    }
  }
  auto write = Kb(user_, "PUT", "file-content", Json{{"path", data + "/conf/token.key"}, {"content", "x"}, {"folder_id", id}});
  EXPECT_EQ(write.status, 403) << write.body;
  // Only the source is a kept place here, while the target is an ordinary folder, so the rename
  // has to check the path it moves from as well.
  auto rename = Kb(user_, "POST", "file-rename",
                   Json{{"old_path", data + "/conf/token.key"}, {"new_path", outside.path().substr(1) + "/k"}, {"folder_id", id}});
  EXPECT_EQ(rename.status, 403) << rename.body;
  EXPECT_EQ(ReadFile(server_.StaticDir() + "/conf/token.key"), key_before);

  // The counterpart to the refusals: a server that turned down everything below "/" would pass the
  // checks above but fail here.
  EXPECT_EQ(KbOk(user_, "GET", "file-content?path=" + outside.path().substr(1) + "/mine.txt&folder_id=" + id)["content"],
            "mine");
}

// Deleting a role keeps its knowledge on disk; a role made later under the same id, by anyone,
// starts empty, and the earlier files stay aside where no route serves them.
TEST_F(KnowledgeTest, ARoleMadeUnderADeletedRolesIdStartsWithoutItsKnowledge) {
  struct Case {
    std::string role_id, route;
    bool admin;
  };
  // The id is taken over once through the ordinary route by a user and once through the system
  // route by an administrator. Each case has its own role id, so the second does not meet the
  // first one's leftovers.
  const std::vector<Case> cases = {
      {"carols", "/api/agent/roles", false},
      {"carol2", "/api/agent/roles/system", true},
  };
  for (const auto& c : cases) {
    // Names the route in any failure reported below, including those raised inside the helpers.
    SCOPED_TRACE(c.route);
    const std::string& taker = c.admin ? admin_ : user_;
    As(other_, "POST", "/api/agent/roles", Json{{"role_id", c.role_id}, {"name", "carol's"}});
    Write(other_, "notes.md", "carol's notes", Json{{"role_id", c.role_id}});
    // Another user's create of a held id fails and moves nothing.
    EXPECT_NE(Call("POST", "/api/agent/roles", user_, Json{{"role_id", c.role_id}}).status, 200);
    EXPECT_TRUE(fs::exists(RoleDir(c.role_id) + "/notes.md"));
    As(other_, "DELETE", "/api/agent/roles/" + c.role_id);
    ASSERT_TRUE(fs::exists(RoleDir(c.role_id) + "/notes.md")) << "a deleted role keeps its knowledge";

    As(taker, "POST", c.route, Json{{"role_id", c.role_id}, {"name", "bob's"}});
    // The new owner sees an empty root, although notes.md was still in the role's folder just
    // after the delete. Creating the role is therefore the step that moves the old files aside.
    EXPECT_EQ(KbOk(taker, "GET", "file-list?role_id=" + c.role_id), Json::array());
    EXPECT_EQ(Kb(taker, "GET", "file-content?path=notes.md&role_id=" + c.role_id).status, 404);
    // Folders set aside are named after the role id, a dash and a suffix. Collecting every match
    // and comparing the whole list requires exactly one copy: none would mean lost notes, and two
    // would mean they were set aside more than once.
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(KnowledgeDir() + "/roles/.deleted"))
      if (e.path().filename().string().starts_with(c.role_id + "-") && fs::exists(e.path() / "notes.md"))
        kept.push_back(ReadFile((e.path() / "notes.md").string()));
    EXPECT_EQ(kept, std::vector<std::string>{"carol's notes"});
  }
}

}  // namespace
}  // namespace orv::test
