// Workspace files and added folders through the real server.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "modules/agent/session/records_fixture.h"
#include "platform/httpclient/httpclient.h"
#include "platform/crypto/crypto.h"

namespace orv::test {
namespace {

class WorkspaceTest : public SessionRoutesTest {
 protected:
  void SetUp() override {
    SessionRoutesTest::SetUp();
    mine_ = AddSession(user_id_);
    base_ = "/api/agent/sessions/" + mine_.session_id;
  }
  std::string WorkspaceDir() const { return server_.StaticDir() + "/agent/workspaces/" + mine_.workspace_dir; }
  void Put(const std::string& path, const std::string& content) {
    Mine("PUT", base_ + "/workspace/file-content", Json{{"path", path}, {"content", content}});
  }
  HttpResponse Upload(const std::vector<FormPart>& parts) {
    auto [type, body] = Multipart(parts);
    return Call("POST", base_ + "/workspace/file-upload", user_, body, type);
  }
  static std::string Escape(const std::string& v) { return httpclient::QueryEscape(v); }

  agent::model::Session mine_;
  std::string base_;
};

TEST_F(WorkspaceTest, WrittenFileReadsBackAndServesToItsOwnerOnly) {
  auto admin_session = AddSession(admin_id_);
  const std::string base = "/api/agent/sessions/" + admin_session.session_id + "/workspace";
  Ok("PUT", base + "/file-content", Json{{"path", "notes/a.md"}, {"content", "x"}});
  EXPECT_EQ(Ok("GET", base + "/file-content?path=notes/a.md"), (Json{{"content", "x"}, {"encoding", "utf-8"}}));

  EXPECT_EQ(Call("GET", base + "/files/notes/a.md", "").status, 401);
  auto served = Call("GET", base + "/files/notes/a.md?access_token=" + admin_, "");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "x");
  EXPECT_EQ(served.Header("X-Content-Type-Options"), "nosniff");
  auto ranged = Fetch({.method = "GET",
                       .url = server_.URL(base + "/files/notes/a.md"),
                       .headers = {{"Authorization", "Bearer " + admin_}, {"Range", "bytes=0-0"}}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "x");
}

TEST_F(WorkspaceTest, ThePublicListingMakesNoFolder) {
  auto r = Call("GET", "/api/agent/public/sessions/" + mine_.session_id + "/workspace/file-list", user_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r), Json::array());
  EXPECT_FALSE(std::filesystem::exists(WorkspaceDir())) << "a read never creates the workspace";
}

TEST_F(WorkspaceTest, ContentAnswersBase64ForBinaryAndNotFoundForFolders) {
  Put("bin/b.dat", "ok");
  std::string bytes("\xff\xfe\x00\x01", 4);
  {
    std::ofstream out(WorkspaceDir() + "/bin/raw.dat", std::ios::binary);
    out << bytes;
  }
  EXPECT_EQ(Mine("GET", base_ + "/workspace/file-content?path=bin/raw.dat"),
            (Json{{"content", crypto::Base64Std(bytes)}, {"encoding", "base64"}}));
  auto folder = Call("GET", base_ + "/workspace/file-content?path=bin", user_);
  EXPECT_EQ(folder.status, 404);
  EXPECT_EQ(Detail(folder), "文件不存在");
  auto over_folder = Call("PUT", base_ + "/workspace/file-content", user_, Json{{"path", "bin"}, {"content", "x"}});
  EXPECT_EQ(over_folder.status, 400);
  EXPECT_EQ(Detail(over_folder), "不能将目录作为文件保存");
  auto blank = Call("PUT", base_ + "/workspace/file-content?path=q.txt", user_, Json{{"path", "  "}, {"content", "q"}});
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(Mine("GET", base_ + "/workspace/file-content?path=q.txt")["content"], "q");
}

TEST_F(WorkspaceTest, ListingAPathThatLeavesTheWorkspaceListsTheWorkspace) {
  Put("notes/a.md", "x");
  Json listed = Mine("GET", base_ + "/workspace/file-list?path=../..");
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["name"], "notes");
  EXPECT_EQ(listed[0]["path"], "notes");
  EXPECT_EQ(listed[0]["type"], "directory");
  EXPECT_EQ(listed[0]["is_dir"], true);
  EXPECT_EQ(Mine("GET", base_ + "/workspace/file-list?path=fresh/sub"), Json::array());
}

TEST_F(WorkspaceTest, UploadingTwiceKeepsBothFiles) {
  // The repeat's number goes before the extension, which runs from the last dot: all of ".env".
  const std::pair<std::string, std::string> names[] = {
      {"a.txt", "a (1).txt"}, {".env", " (1).env"}, {"README", "README (1)"}};
  for (const auto& [name, repeat] : names) {
    for (int i = 0; i < 2; ++i) {
      auto r = Upload({{"path", "", "", "in"}, {"files", name, "text/plain", "hello"}});
      ASSERT_EQ(r.status, 200) << r.body;
      Json file = Parse(r)["files"][0];
      EXPECT_EQ(file["name"], i == 0 ? name : repeat);
      EXPECT_EQ(file["path"], "in/" + (i == 0 ? name : repeat));
      EXPECT_EQ(file["size"], 5);
      EXPECT_EQ(file["sha256"], crypto::Sha256Hex("hello"));
    }
  }
  auto none = Upload({{"path", "", "", "in"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(Detail(none), "未找到上传文件");
}

TEST_F(WorkspaceTest, Base64UploadGoesIntoTheUploadedFolder) {
  Json r = Mine("POST", base_ + "/workspace/upload",
                Json{{"data", "data:image/png;base64," + crypto::Base64Std("png")}, {"name", "x/y.png"}});
  EXPECT_EQ(r, json::SortedKeys(
                   Json{{"message", "文件上传成功"}, {"path", "uploaded/y.png"}, {"filename", "y.png"}, {"size", 3}}));
  auto bad = Call("POST", base_ + "/workspace/upload", user_, Json{{"data", "!!"}, {"name", "z"}});
  EXPECT_EQ(Detail(bad), "文件内容不是有效的 Base64 数据");
}

TEST_F(WorkspaceTest, DeleteRenameAndTheFolderListFile) {
  Put("a/b.txt", "b");
  auto no_path = Call("DELETE", base_ + "/workspace/file-delete", user_);
  EXPECT_EQ(no_path.status, 403);
  EXPECT_EQ(Detail(no_path), "工作区路径越界");
  Mine("POST", base_ + "/workspace/file-rename", Json{{"old_path", "a/b.txt"}, {"new_path", "a/c.txt"}});
  EXPECT_EQ(Mine("GET", base_ + "/workspace/file-content?path=a/c.txt")["content"], "b");
  Mine("DELETE", base_ + "/workspace/file-delete?path=a");
  EXPECT_EQ(Call("GET", base_ + "/workspace/file-content?path=a/c.txt", user_).status, 404);

  // Only the folder routes change the folder list, whatever the letter case.
  const std::vector<std::pair<std::string, Json>> writes = {
      {"PUT file-content", Json{{"path", ".Folders.JSON"}, {"content", "[]"}}},
      {"POST file-create", Json{{"path", ".folders.json"}, {"content", "[]"}}},
      {"POST file-rename", Json{{"old_path", "x.txt"}, {"new_path", ".folders.json"}}},
  };
  Put("x.txt", "[]");
  for (const auto& [route, body] : writes) {
    const auto space = route.find(' ');
    auto r = Call(route.substr(0, space), base_ + "/workspace/" + route.substr(space + 1), user_, body);
    EXPECT_EQ(r.status, 403) << route << ": " << r.body;
  }
  EXPECT_EQ(Call("DELETE", base_ + "/workspace/file-delete?path=.FOLDERS.json", user_).status, 403);
  auto up = Upload({{"files", ".folders.json", "", "[]"}});
  EXPECT_NE(up.status, 200) << up.body;
}

// A rename the file system refuses names the path as the client gave it, not where the
// server keeps the workspace.
TEST_F(WorkspaceTest, AFailedRenameAnswersWithTheGivenPathOnly) {
  Put("d/f.txt", "f");
  auto r = Call("POST", base_ + "/workspace/file-rename", user_, Json{{"old_path", "d"}, {"new_path", "d/inside"}});
  EXPECT_EQ(r.status, 500) << r.body;
  const std::string detail = Detail(r);
  EXPECT_EQ(detail.rfind("rename d: ", 0), 0u) << detail;
  EXPECT_EQ(detail.find(server_.StaticDir()), std::string::npos) << detail;
  EXPECT_EQ(detail.find(WorkspaceDir()), std::string::npos) << detail;
}

TEST_F(WorkspaceTest, PagesAreServedSandboxedAndFoldersWithTheirIndex) {
  Put("site/index.html", "<script>alert(1)</script>");
  Put("pic.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  const std::string files = base_ + "/workspace/files/";
  for (const char* path : {"site/index.html", "site/", "pic.svg"}) {
    auto r = Call("GET", files + path, user_);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox") << path;
    EXPECT_EQ(r.Header("Content-Disposition"), "") << path;
  }
  auto redirect = Call("GET", files + "site", user_);
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), files + "site/");
  // A folder without an index lists its entries, names escaped for the page and the link.
  Put("lists/a \"b\" <c>.txt", "x");
  auto listing = Call("GET", files + "lists/", user_);
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("<a href=\"a%20%22b%22%20%3Cc%3E.txt\">a &#34;b&#34; &lt;c&gt;.txt</a>"), std::string::npos)
      << listing.body;
  auto download = Call("GET", base_ + "/workspace/download?path=site/index.html", user_);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.Header("Content-Disposition"), "attachment; filename=\"index.html\"");
}

TEST_F(WorkspaceTest, AddedFolderIsReadableWhileOtherAbsolutePathsAreNot) {
  TempDir outside;
  outside.Write("docs/r.txt", "remote");
  auto invalid = Call("POST", base_ + "/folders", user_, Json{{"name", "a/b"}, {"path", outside.path()}});
  EXPECT_EQ(Detail(invalid), "文件夹名称或路径无效");
  auto missing = Call("POST", base_ + "/folders", user_, Json{{"name", "docs"}, {"path", outside.Join("nope")}});
  EXPECT_EQ(Detail(missing), "文件夹不存在");
  Mine("POST", base_ + "/folders", Json{{"name", "docs"}, {"path", "  " + outside.path() + "  "}});
  Mine("POST", base_ + "/folders", Json{{"name", "docs"}, {"path", outside.Join("docs")}});
  EXPECT_EQ(Mine("GET", base_ + "/folders"), (Json::array({Json{{"name", "docs"}, {"path", outside.Join("docs")}}})));

  const std::string read = base_ + "/workspace/file-content?is_custom_folder=true&path=";
  EXPECT_EQ(Mine("GET", read + Escape(outside.Join("docs/r.txt")))["content"], "remote");
  auto etc = Call("GET", read + Escape("/etc/hostname"), user_);
  EXPECT_EQ(etc.status, 403);
  EXPECT_EQ(Detail(etc), "路径不在已授权文件夹内");

  Json listed = Mine("GET", base_ + "/custom-folder-files?folder_path=" + Escape(outside.Join("docs")) + "&subpath=..");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["path"], "r.txt");
  auto unknown = Call("GET", base_ + "/custom-folder-files?folder_path=" + Escape(outside.path()), user_);
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(Detail(unknown), "文件夹未授权");

  Mine("DELETE", base_ + "/folders/docs");
  EXPECT_EQ(Mine("GET", base_ + "/folders"), Json::array());
  EXPECT_EQ(Call("GET", read + Escape(outside.Join("docs/r.txt")), user_).status, 403);
}

TEST_F(WorkspaceTest, EveryRouteIsItsOwnersOnly) {
  Put("f.txt", "f");
  const std::string pub = "/api/agent/public/sessions/" + mine_.session_id + "/workspace";
  struct Route {
    std::string method;
    std::string path;
    bool plain_address;  // loaded by browsers: the token may come in the query
  };
  const std::vector<Route> routes = {
      {"GET", base_ + "/workspace-path", false},
      {"GET", base_ + "/workspace/file-list", false},
      {"GET", base_ + "/workspace/file-content?path=f.txt", false},
      {"PUT", base_ + "/workspace/file-content?path=f.txt", false},
      {"POST", base_ + "/workspace/file-create", false},
      {"DELETE", base_ + "/workspace/file-delete?path=f.txt", false},
      {"POST", base_ + "/workspace/file-rename", false},
      {"POST", base_ + "/workspace/file-upload", false},
      {"POST", base_ + "/workspace/upload", false},
      {"GET", base_ + "/folders", false},
      {"POST", base_ + "/folders", false},
      {"DELETE", base_ + "/folders/docs", false},
      {"GET", base_ + "/custom-folder-files", false},
      {"GET", base_ + "/workspace/files/f.txt", true},
      {"GET", base_ + "/workspace/download?path=f.txt", true},
      {"GET", pub + "/file-list?visitor_id=v", true},
      {"GET", pub + "/files/f.txt?visitor_id=v", true},
      {"GET", pub + "/download?path=f.txt&visitor_id=v", true},
  };
  for (const auto& r : routes) {
    auto stranger = Call(r.method, r.path, other_);
    EXPECT_EQ(stranger.status, 404) << r.method << " " << r.path;
    EXPECT_EQ(Detail(stranger), "会话不存在") << r.path;
    EXPECT_EQ(Call(r.method, r.path, "").status, 401) << r.method << " " << r.path;
    if (!r.plain_address) continue;
    const char sep = r.path.find('?') == std::string::npos ? '?' : '&';
    EXPECT_EQ(Call(r.method, r.path + sep + "access_token=" + user_, "").status, 200) << r.path;
    EXPECT_EQ(Call(r.method, r.path + sep + "access_token=" + other_, "").status, 404) << r.path;
  }
  auto unknown = Call("GET", "/api/agent/sessions/no-such-session/workspace/files/f.txt", user_);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Call("GET", base_ + "/workspace/file-content?path=f.txt", user_).status, 200);
}

}  // namespace
}  // namespace orv::test
