// Workspace files and added folders through the real server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "modules/agent/session/records_fixture.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/httpclient/httpclient.h"
#include "platform/crypto/crypto.h"
#include "support/file_size_limit.h"
#include "support/swap_loop.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

// The names below a folder, at any depth.
std::vector<std::string> Names(const std::string& folder) {
  // Paths are relative to the folder and sorted, because a directory iterator promises no order;
  // two results can then be compared with == to show that nothing came or went. Folders are in the
  // list too, but file contents are not looked at.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(fs::relative(e.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test a session of its own, mine_, and base_ as the prefix of that session's routes.
// Put and Upload act over HTTP as the session's owner, while WorkspaceDir() names the same
// workspace on disk, so a test can act on one side and check on the other. SetUp makes no folder:
// the workspace appears with the first write, which the read tests depend on.
class WorkspaceTest : public SessionRoutesTest {
 protected:
  void SetUp() override {
    SessionRoutesTest::SetUp();
    mine_ = AddSession(user_id_);
    base_ = "/api/agent/sessions/" + mine_.session_id;
  }
  // The path is only put together here, nothing is created. A test that writes below it directly
  // must first make the workspace, which the tests here do with a Put.
  std::string WorkspaceDir() const { return server_.StaticDir() + "/agent/workspaces/" + mine_.workspace_dir; }
  // The route makes missing parent folders, so Put("notes/a.md", ...) works in a workspace that
  // does not exist yet.
  void Put(const std::string& path, const std::string& content) {
    Mine("PUT", base_ + "/workspace/file-content", Json{{"path", path}, {"content", content}});
  }
  // The content type has to travel with the body, since it carries the boundary that separates the
  // parts. The response is returned unchecked because several callers expect a refusal.
  HttpResponse Upload(const std::vector<FormPart>& parts) {
    auto [type, body] = Multipart(parts);
    return Call("POST", base_ + "/workspace/file-upload", user_, body, type);
  }
  // Needed for paths placed in a query: a NUL byte can only travel as %00, and a space or an
  // ampersand would otherwise end or split the value.
  static std::string Escape(const std::string& v) { return httpclient::QueryEscape(v); }

  agent::model::Session mine_;
  std::string base_;
};

// The names of session folders are kept for a bounded number of sessions: sessions come and go
// (and most are deleted) for as long as the server runs.
TEST(WorkspaceStateTest, KeepsTheNamesOfABoundedNumberOfSessions) {
  agent::workspace::WorkspaceState state;
  const size_t kept = agent::workspace::WorkspaceState::kKeptNames;
  // Fills the cache exactly to its bound, at which nothing may be dropped yet, so the very first
  // name must still be found.
  for (size_t i = 0; i < kept; ++i) state.Remember("s-" + std::to_string(i), "dir-" + std::to_string(i));
  EXPECT_EQ(state.CachedName("s-0"), "dir-0");
  state.Remember("s-0", "dir-0b");  // one already kept is replaced, not counted again
  // Asks for the last id filled in, "s-" followed by kept - 1. If replacing s-0 at the full size
  // had counted as a new entry, the cache would have been cleared and this name lost.
  EXPECT_EQ(state.CachedName(std::to_string(kept - 1).insert(0, "s-")), "dir-" + std::to_string(kept - 1));

  // One id more than kKeptNames clears the whole cache instead of pushing out a single entry. An
  // unknown id gives an empty string, so callers must take that as "look it up", not as a folder
  // name.
  state.Remember("s-new", "dir-new");
  EXPECT_EQ(state.CachedName("s-new"), "dir-new");
  EXPECT_EQ(state.CachedName("s-0"), "") << "past the bound the cache starts afresh";
}

TEST_F(WorkspaceTest, WrittenFileReadsBackAndServesToItsOwnerOnly) {
  auto admin_session = AddSession(admin_id_);
  const std::string base = "/api/agent/sessions/" + admin_session.session_id + "/workspace";
  Ok("PUT", base + "/file-content", Json{{"path", "notes/a.md"}, {"content", "x"}});
  EXPECT_EQ(Ok("GET", base + "/file-content?path=notes/a.md"), (Json{{"content", "x"}, {"encoding", "utf-8"}}));

  // This route can be opened by a browser as a plain address, so the token may come in the query
  // as well as in the header. With neither, the answer is 401.
  EXPECT_EQ(Call("GET", base + "/files/notes/a.md", "").status, 401);
  auto served = Call("GET", base + "/files/notes/a.md?access_token=" + admin_, "");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "x");
  EXPECT_EQ(served.Header("X-Content-Type-Options"), "nosniff");
  // Both ends of a byte range are inclusive, so 0-0 asks for one byte. The file is one byte long,
  // which is why the partial answer has the same body as the full one and only the status 206
  // tells them apart.
  auto ranged = Fetch({.method = "GET",
                       .url = server_.URL(base + "/files/notes/a.md"),
                       .headers = {{"Authorization", "Bearer " + admin_}, {"Range", "bytes=0-0"}}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "x");
}

TEST_F(WorkspaceTest, ThePublicListingMakesNoFolder) {
  auto r = Call("GET", "/api/agent/public/sessions/" + mine_.session_id + "/workspace/file-list", user_);
  ASSERT_EQ(r.status, 200) << r.body;
  // A workspace that was never made is an empty list to the reader, not an error.
  EXPECT_EQ(Parse(r), Json::array());
  EXPECT_FALSE(std::filesystem::exists(WorkspaceDir())) << "a read never creates the workspace";
}

// A read of a session whose workspace was never made makes nothing, whatever path it names:
// answered or refused, the data folder lists as before.
TEST_F(WorkspaceTest, AReadMakesNoFolder) {
  const std::string ws = base_ + "/workspace/";
  const std::string pub = "/api/agent/public/sessions/" + mine_.session_id + "/workspace/";
  const std::vector<std::string> reads = {
      ws + "file-list?path=",       ws + "file-content?path=",         ws + "file-content?is_custom_folder=true&path=",
      ws + "files/",                ws + "download?path=",             pub + "file-list?path=",
      pub + "files/",               pub + "download?path=",
  };
  // Climbing paths, NUL bytes, absolute paths inside and outside the data folder, and an ordinary
  // path that merely does not exist. %00 is already in its encoded form; escaping it again would
  // send the three characters instead of the byte.
  const std::vector<std::string> bad_paths = {"..", "../../x", "a/../../x", "%00", "x%00y", "/etc/hostname",
                                              Escape(server_.DataDir() + "/x"), "new/deeper/x.txt"};
  // Taken once before the first read and compared after each request, so a folder that appears is
  // reported with the URL that made it.
  const auto before = Names(server_.DataDir());
  for (const auto& read : reads) {
    for (const auto& path : bad_paths) {
      // Where the path is part of the URL itself, its leading slash is cut to avoid a double one:
      // files/ and /etc/hostname become files/etc/hostname. In a query the path stays as it is.
      const std::string url = read + (read.ends_with("/") && path.starts_with("/") ? path.substr(1) : path);
      auto r = Call("GET", url, user_);
      EXPECT_LT(r.status, 500) << url << ": " << r.body;
      EXPECT_EQ(Names(server_.DataDir()), before) << url << " made something";
    }
  }
  EXPECT_FALSE(fs::exists(WorkspaceDir()));
}

TEST_F(WorkspaceTest, ContentAnswersBase64ForBinaryAndNotFoundForFolders) {
  // Makes the workspace and its bin folder, so raw.dat can be written there directly. The PUT
  // route takes its content as JSON text, which cannot carry bytes that are not UTF-8.
  Put("bin/b.dat", "ok");
  // The length must be given because the third byte is NUL, where a plain C string would end. The
  // byte ff occurs nowhere in valid UTF-8, so this content cannot be answered as text.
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
  // A blank path in the body counts as none, and the one in the query is used: the content lands
  // in q.txt.
  auto blank = Call("PUT", base_ + "/workspace/file-content?path=q.txt", user_, Json{{"path", "  "}, {"content", "q"}});
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(Mine("GET", base_ + "/workspace/file-content?path=q.txt")["content"], "q");
}

TEST_F(WorkspaceTest, ListingAPathThatLeavesTheWorkspaceListsTheWorkspace) {
  Put("notes/a.md", "x");
  // Here a climbing path is neither followed nor refused; the answer is the top level of the
  // workspace, whose one entry is notes.
  Json listed = Mine("GET", base_ + "/workspace/file-list?path=../..");
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["name"], "notes");
  EXPECT_EQ(listed[0]["path"], "notes");
  EXPECT_EQ(listed[0]["type"], "directory");
  EXPECT_EQ(listed[0]["is_dir"], true);
  // A folder that does not exist lists as empty, like a workspace that does not exist.
  EXPECT_EQ(Mine("GET", base_ + "/workspace/file-list?path=fresh/sub"), Json::array());
  EXPECT_FALSE(std::filesystem::exists(WorkspaceDir() + "/fresh")) << "a list makes no folder below the workspace";
}

TEST_F(WorkspaceTest, UploadingTwiceKeepsBothFiles) {
  // The repeat's number goes before the extension, which runs from the last dot: all of ".env".
  const std::pair<std::string, std::string> names[] = {
      {"a.txt", "a (1).txt"}, {".env", " (1).env"}, {"README", "README (1)"}};
  for (const auto& [name, repeat] : names) {
    // The first pass stores the name as given and the second finds it taken. The three names share
    // the folder "in", yet each is numbered on its own, so each repeat gets (1).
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
  // A form with a target folder but no file part is the client's mistake, not an upload of zero
  // files.
  auto none = Upload({{"path", "", "", "in"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(Detail(none), "未找到上传文件");
}

// Parts past what an upload keeps in memory are copied from their spill a piece at a time: each
// file of a form, small or spilled, is stored whole with its own size and digest.
TEST_F(WorkspaceTest, AnUploadLargerThanMemoryIsStoredWhole) {
  // The pattern repeats every 251 bytes, because 251 is prime and does not divide 131. That period
  // does not line up with buffers sized in powers of two, so a piece that is dropped, doubled or
  // out of place changes the digest, as it would not in a file of equal bytes.
  std::string large(3 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  // The last file comes in a field called file instead of files, and both are taken. Being empty,
  // it also checks that a part without any bytes is still stored, with size 0.
  auto r = Upload({{"path", "", "", "big"},
                   {"files", "small.txt", "text/plain", "hello"},
                   {"files", "large.bin", "application/octet-stream", large},
                   {"file", "empty.bin", "application/octet-stream", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json files = Parse(r)["files"];
  ASSERT_EQ(files.size(), 3u) << files;
  // Files are looked up by name, so the test does not depend on the order in which the answer
  // lists them.
  const std::map<std::string, std::string> sent = {{"small.txt", "hello"}, {"large.bin", large}, {"empty.bin", ""}};
  for (const auto& file : files) {
    const std::string name = file["name"].get<std::string>();
    ASSERT_TRUE(sent.contains(name)) << name;
    EXPECT_EQ(file["size"], sent.at(name).size()) << name;
    EXPECT_EQ(file["sha256"], crypto::Sha256Hex(sent.at(name))) << name;
    EXPECT_EQ(ReadFile(WorkspaceDir() + "/big/" + name), sent.at(name)) << name;
  }
}

// An upload that cannot be stored for what the client named is the client's mistake, answered
// as the other workspace routes answer it, never as the server's failure; nothing is stored.
TEST_F(WorkspaceTest, AnUploadTheClientNamedBadlyIsRefusedAsSuch) {
  // Has two uses: it stands where one case wants a folder, and it is the one regular file allowed
  // to exist at the end.
  Put("taken.txt", "t");
  struct Case {
    std::string name;
    std::string folder;
    std::string file;
    long status;
    std::string detail;  // when the words are fixed
  } cases[] = {
      {"a name of one dot", "in", ".", 400, "文件名称不能为空"},
      {"a name of two dots", "in", "..", 400, "文件名称不能为空"},
      {"a folder that climbs out", "../..", "a.txt", 403, "工作区路径越界"},
      {"a folder that climbs out through one inside", "in/../../x", "a.txt", 403, "工作区路径越界"},
      {"a folder that is a file", "taken.txt", "a.txt", 400, ""},
      {"a name longer than a file name may be", "in", std::string(256, 'n'), 400, ""},
  };
  // What matters is where the path ends: in/../../x goes into "in", back to the workspace and then
  // one above it, so it is refused like ../.. although it starts inside. The name of 256 letters
  // is one over the 255 bytes that Linux file systems commonly allow.
  for (const auto& c : cases) {
    auto r = Upload({{"path", "", "", c.folder}, {"files", c.file, "text/plain", "hello"}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_FALSE(Detail(r).empty()) << c.name << ": " << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(Detail(r), c.detail) << c.name;
    }
  }
  // Folders are not counted, since the target folder may have been made before the name was
  // refused.
  for (const auto& e : fs::recursive_directory_iterator(WorkspaceDir()))
    EXPECT_TRUE(!e.is_regular_file() || e.path().filename() == "taken.txt") << e.path() << " was stored";
}

TEST_F(WorkspaceTest, Base64UploadGoesIntoTheUploadedFolder) {
  // The part up to the comma is cut off before decoding, and of the name only the last piece is
  // kept, so x/y.png becomes uploaded/y.png. The size is that of the decoded bytes, 3, not of the
  // four base64 characters.
  Json r = Mine("POST", base_ + "/workspace/upload",
                Json{{"data", "data:image/png;base64," + crypto::Base64Std("png")}, {"name", "x/y.png"}});
  EXPECT_EQ(r, json::SortedKeys(
                   Json{{"message", "文件上传成功"}, {"path", "uploaded/y.png"}, {"filename", "y.png"}, {"size", 3}}));
  auto bad = Call("POST", base_ + "/workspace/upload", user_, Json{{"data", "!!"}, {"name", "z"}});
  EXPECT_EQ(Detail(bad), "文件内容不是有效的 Base64 数据");
}

TEST_F(WorkspaceTest, DeleteRenameAndTheFolderListFile) {
  Put("a/b.txt", "b");
  // Without a path the request would mean the workspace itself. It is refused, so a forgotten
  // parameter does not remove everything.
  auto no_path = Call("DELETE", base_ + "/workspace/file-delete", user_);
  EXPECT_EQ(no_path.status, 403);
  EXPECT_EQ(Detail(no_path), "工作区路径越界");
  Mine("POST", base_ + "/workspace/file-rename", Json{{"old_path", "a/b.txt"}, {"new_path", "a/c.txt"}});
  EXPECT_EQ(Mine("GET", base_ + "/workspace/file-content?path=a/c.txt")["content"], "b");
  // Deleting a folder takes its contents with it; no separate call for c.txt is needed.
  Mine("DELETE", base_ + "/workspace/file-delete?path=a");
  EXPECT_EQ(Call("GET", base_ + "/workspace/file-content?path=a/c.txt", user_).status, 404);

  // Only the folder routes change the folder list, whatever the letter case.
  const std::vector<std::pair<std::string, Json>> writes = {
      {"PUT file-content", Json{{"path", ".Folders.JSON"}, {"content", "[]"}}},
      {"POST file-create", Json{{"path", ".folders.json"}, {"content", "[]"}}},
      {"POST file-rename", Json{{"old_path", "x.txt"}, {"new_path", ".folders.json"}}},
  };
  // The source has to exist, or the rename below could be refused with 404 for a missing file and
  // would say nothing about its protected target.
  Put("x.txt", "[]");
  for (const auto& [route, body] : writes) {
    // Splits the label at its space: "PUT file-content" gives the method PUT and the route
    // file-content.
    const auto space = route.find(' ');
    auto r = Call(route.substr(0, space), base_ + "/workspace/" + route.substr(space + 1), user_, body);
    EXPECT_EQ(r.status, 403) << route << ": " << r.body;
  }
  EXPECT_EQ(Call("DELETE", base_ + "/workspace/file-delete?path=.FOLDERS.json", user_).status, 403);
  // The status is left open here; what counts is that an upload cannot bring in a file of this
  // name.
  auto up = Upload({{"files", ".folders.json", "", "[]"}});
  EXPECT_NE(up.status, 200) << up.body;
}

// A rename the file system refuses names the path as the client gave it, not where the
// server keeps the workspace.
TEST_F(WorkspaceTest, AFailedRenameAnswersWithTheGivenPathOnly) {
  Put("d/f.txt", "f");
  // The system's rename refuses to move a folder into itself, so this request gets as far as the
  // system call and fails there. The message must start with "rename d: ", the old path as it was
  // sent.
  auto r = Call("POST", base_ + "/workspace/file-rename", user_, Json{{"old_path", "d"}, {"new_path", "d/inside"}});
  EXPECT_EQ(r.status, 500) << r.body;
  const std::string detail = Detail(r);
  EXPECT_EQ(detail.rfind("rename d: ", 0), 0u) << detail;
  EXPECT_EQ(detail.find(server_.StaticDir()), std::string::npos) << detail;
  EXPECT_EQ(detail.find(WorkspaceDir()), std::string::npos) << detail;
}

// A file is replaced, never emptied and written again in place: a reader that loops over it
// meanwhile sees one whole version or the next.
TEST_F(WorkspaceTest, AReaderDuringRewritesSeesOnlyWholeVersions) {
  // At 12 MiB neither a read nor a write is over at once, which gives the two time to overlap.
  constexpr size_t kSize = size_t{12} << 20;
  Put("big.bin", std::string(kSize, 'a'));
  // Replacing a file means that a new one takes its name, and the new one starts with a mode of
  // its own. The mode 0750 differs from the usual default, so the check at the end notices if it
  // was not carried over.
  ASSERT_EQ(::chmod((WorkspaceDir() + "/big.bin").c_str(), 0750), 0);
  std::atomic<bool> done{false};
  int reads = 0;
  // Like reads, this is touched only by the reader thread until the join, so neither needs a lock;
  // done is the one variable shared while both run.
  std::vector<std::string> torn;
  std::thread reader([&] {
    while (!done) {
      const std::string got = ReadFile(WorkspaceDir() + "/big.bin");
      ++reads;
      // A whole version is kSize bytes of a single letter. A shortened file fails on its size and
      // a mixture of two versions on its letters. The size comes first because front() must not be
      // called on an empty string.
      if (got.size() != kSize || got.find_first_not_of(got.front()) != std::string::npos)
        torn.push_back(std::to_string(got.size()) + " bytes");
    }
  });
  for (char version = 'b'; version <= 'g'; ++version) Put("big.bin", std::string(kSize, version));
  done = true;
  reader.join();
  // Without a single read the empty list of torn files would prove nothing.
  EXPECT_GT(reads, 0);
  // The message is built only when the check fails, and then torn has at least one entry for
  // front() to return.
  EXPECT_TRUE(torn.empty()) << torn.size() << " of " << reads << " reads met a torn file, first " << torn.front();
  EXPECT_EQ(ReadFile(WorkspaceDir() + "/big.bin"), std::string(kSize, 'g'));
  struct stat st {};
  ASSERT_EQ(::stat((WorkspaceDir() + "/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u) << "the file keeps its permissions";
}

// A write that fails midway (the disk full) answers the failure and leaves the old content
// whole, with nothing beside it.
TEST_F(WorkspaceTest, AWriteThatFailsMidwayLeavesTheOldContent) {
  const std::string old_content(size_t{8} << 20, 'o');
  Put("big.bin", old_content);
  HttpResponse r;
  {
    // The limit lies between the two contents: the old 8 MiB were written before it applies, and
    // the new 12 MiB run into it at 10 MiB, after a good part is already on disk. The block ends
    // before the results are checked, so the limit covers just this one request.
    FileSizeLimit full_disk(size_t{10} << 20);
    r = Call("PUT", base_ + "/workspace/file-content", user_,
             Json{{"path", "big.bin"}, {"content", std::string(size_t{12} << 20, 'n')}});
  }
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Detail(r).rfind("write big.bin: ", 0), 0u) << r.body;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents, megabytes of them, on
  // a failure.
  EXPECT_TRUE(ReadFile(WorkspaceDir() + "/big.bin") == old_content) << "the old content is gone";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(WorkspaceDir())) names.push_back(e.path().filename().string());
  // A partly written file left behind under another name would show up here as a second entry.
  EXPECT_EQ(names, std::vector<std::string>{"big.bin"});
}

// A client's mistake in a rename is answered as one: a missing source 404, a name the file
// system cannot take 400.
TEST_F(WorkspaceTest, ARenameAnswersTheClientsMistakesAsSuch) {
  Put("a.txt", "a");
  const std::vector<std::pair<Json, int>> cases = {
      {Json{{"old_path", "none.txt"}, {"new_path", "b.txt"}}, 404},
      {Json{{"old_path", "a.txt"}, {"new_path", std::string(300, 'n')}}, 400},
  };
  // The second target has 300 letters, more than the 255 bytes Linux file systems commonly take
  // for one name. Both answers must also keep the data folder's path out of their text.
  for (const auto& [body, status] : cases) {
    auto r = Call("POST", base_ + "/workspace/file-rename", user_, body);
    EXPECT_EQ(r.status, status) << body << ": " << r.body;
    EXPECT_EQ(Detail(r).find(server_.DataDir()), std::string::npos) << r.body;
  }
  EXPECT_EQ(ReadFile(WorkspaceDir() + "/a.txt"), "a");
}

// A rename never takes the place of an entry that is there: the client did not name it.
TEST_F(WorkspaceTest, ARenameOntoAnExistingEntryIsRefusedAndLosesNothing) {
  Put("a.txt", "a");
  Put("b.txt", "b");
  Put("full/kept.txt", "k");
  ASSERT_TRUE(fs::create_directory(WorkspaceDir() + "/empty"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.txt", "b.txt"}, {"a.txt", "a.txt"}, {"full", "empty"}, {"empty", "b.txt"}};
  // Left to itself, the system's rename would replace b.txt, accept a.txt onto itself without
  // doing anything, and let the full folder take the place of the empty one. So the 409 has to
  // come from a refusal to replace, and it is the same answer for files and folders.
  for (const auto& [from, to] : cases) {
    auto r = Call("POST", base_ + "/workspace/file-rename", user_, Json{{"old_path", from}, {"new_path", to}});
    EXPECT_EQ(r.status, 409) << from << " -> " << to << ": " << r.body;
    EXPECT_EQ(Detail(r), "目标文件或目录已存在") << r.body;
  }
  EXPECT_EQ(ReadFile(WorkspaceDir() + "/a.txt"), "a");
  EXPECT_EQ(ReadFile(WorkspaceDir() + "/b.txt"), "b");
  EXPECT_EQ(ReadFile(WorkspaceDir() + "/full/kept.txt"), "k");
  EXPECT_TRUE(fs::is_directory(WorkspaceDir() + "/empty"));
}

// Two files renamed to one name at the same moment: one wins, the other is refused and stays.
TEST_F(WorkspaceTest, ConcurrentRenamesToOneNameKeepBothFiles) {
  for (int round = 0; round < 10; ++round) {
    // A new target for each round, since the one from the round before still exists and would make
    // both renames fail.
    const std::string target = "t" + std::to_string(round) + ".txt";
    Put("x.txt", "x");
    Put("y.txt", "y");
    HttpResponse answers[2];
    std::thread other([&] {
      answers[1] = Call("POST", base_ + "/workspace/file-rename", user_, Json{{"old_path", "y.txt"}, {"new_path", target}});
    });
    answers[0] = Call("POST", base_ + "/workspace/file-rename", user_, Json{{"old_path", "x.txt"}, {"new_path", target}});
    // Both answers are read only after the join, and the join comes before the ASSERTs: leaving
    // the test with a thread still joinable would end the whole program.
    other.join();
    // Either request may win. If both failed, index 1 is picked and its status check stops the
    // test; if both succeeded, index 0 is picked and the check for 409 on the other one does.
    const int winner = answers[0].status == 200 ? 0 : 1;
    ASSERT_EQ(answers[winner].status, 200) << answers[winner].body;
    ASSERT_EQ(answers[1 - winner].status, 409) << answers[1 - winner].body;
    EXPECT_EQ(ReadFile(WorkspaceDir() + "/" + target), winner == 0 ? "x" : "y") << round;
    const std::string loser = winner == 0 ? "y.txt" : "x.txt";
    EXPECT_EQ(ReadFile(WorkspaceDir() + "/" + loser), winner == 0 ? "y" : "x") << round;
    fs::remove(WorkspaceDir() + "/" + loser);
  }
}

// Many renames of one file at the same moment, each to a name of its own: one moves it, the
// others find their source gone and are told so (404), never that it lies outside.
TEST_F(WorkspaceTest, TheLosersOfRenamesOfOneFileAreToldItIsGone) {
  constexpr int kRenamers = 16;
  for (int round = 0; round < 5; ++round) {
    Put("a.txt", "a");
    // Sized before the threads start, so each can write to its own slot without the vector moving
    // underneath the others.
    std::vector<HttpResponse> answers(kRenamers);
    // Holds the threads until the sixteenth arrives, so the requests go out close together instead
    // of one after another as the threads start.
    std::barrier start(kRenamers);
    std::vector<std::thread> renamers;
    for (int i = 0; i < kRenamers; ++i) {
      // The index is captured by value because the loop changes it while the threads already run.
      renamers.emplace_back([&, i] {
        const std::string to = "r" + std::to_string(round) + "-" + std::to_string(i) + ".txt";
        start.arrive_and_wait();
        answers[i] = Call("POST", base_ + "/workspace/file-rename", user_, Json{{"old_path", "a.txt"}, {"new_path", to}});
      });
    }
    for (auto& t : renamers) t.join();
    int moved = 0;
    for (const auto& r : answers) {
      if (r.status == 200) {
        ++moved;
        continue;
      }
      EXPECT_EQ(r.status, 404) << "round " << round << ": " << r.body;
      // The prefix shows that the refusal is about the source as the client named it.
      EXPECT_EQ(Detail(r).rfind("rename a.txt: ", 0), 0u) << r.body;
    }
    // No success would mean the file got lost, and more than one that two clients were both told
    // they had moved it.
    EXPECT_EQ(moved, 1) << "round " << round;
    EXPECT_FALSE(fs::exists(WorkspaceDir() + "/a.txt"));
  }

  // A source that comes and goes while the rename checks it: moved or gone, nothing else.
  const std::string churned = WorkspaceDir() + "/c.txt";
  std::atomic<bool> done{false};
  std::thread churn([&] {
    // Works on the disk directly, not through the server. Each pass ends with the unlink, so the
    // source may be missing at whatever moment a request looks for it.
    while (!done) {
      const int fd = ::open(churned.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      ::unlink(churned.c_str());
    }
  });
  std::map<long, int> statuses;
  std::string first_refusal;
  for (int i = 0; i < 300; ++i) {
    // Each request has its own target name. With a shared one, the first success would turn the
    // later answers into 409.
    auto r = Call("POST", base_ + "/workspace/file-rename", user_,
                  Json{{"old_path", "c.txt"}, {"new_path", "c" + std::to_string(i) + ".txt"}});
    if (++statuses[r.status] == 1 && r.status != 200 && r.status != 404) first_refusal = r.body;
  }
  done = true;
  churn.join();
  // With the two expected answers removed, whatever is left is an error. The message reads
  // statuses.begin() only when the check fails, and then the map is not empty.
  std::erase_if(statuses, [](const auto& s) { return s.first == 200 || s.first == 404; });
  EXPECT_TRUE(statuses.empty()) << statuses.begin()->first << " " << first_refusal;
}

// A write racing the file's deletion writes the file anew: the target that came and went is
// not taken for a folder (nor for the workspace).
TEST_F(WorkspaceTest, AWriteRacingADeleteWritesTheFile) {
  Put("w.txt", "0");
  const std::string file = WorkspaceDir() + "/w.txt";
  std::atomic<bool> done{false};
  std::thread churn([&] {
    // Each pass removes the file first and makes it again last, so once the thread has ended the
    // file is there, as the check after the loop requires.
    while (!done) {
      ::unlink(file.c_str());
      const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  });
  std::map<long, int> statuses;
  std::string first_refusal;
  for (int i = 0; i < 300; ++i) {
    auto r = Call("PUT", base_ + "/workspace/file-content", user_, Json{{"path", "w.txt"}, {"content", "x"}});
    if (++statuses[r.status] == 1 && r.status != 200) first_refusal = r.body;
  }
  done = true;
  churn.join();
  // Comparing the whole map checks two things at once: no other status occurred, and all 300
  // requests were answered with 200.
  EXPECT_EQ(statuses, (std::map<long, int>{{200, 300}})) << first_refusal;
  EXPECT_TRUE(fs::is_regular_file(file));
  // A real folder at the target is the one thing a write refuses so.
  ASSERT_TRUE(fs::create_directory(WorkspaceDir() + "/folder"));
  auto r = Call("PUT", base_ + "/workspace/file-content", user_, Json{{"path", "folder"}, {"content", "x"}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Detail(r), "不能将目录作为文件保存");
}

// A write, a create or an upload racing the deletion of the file's folder makes the folder
// again: they make their folders, so neither order of the two leaves them without one. The
// deletion, for its part, removes what was written in the folder meanwhile.
TEST_F(WorkspaceTest, AWriteRacingADeleteOfItsFolderMakesTheFolderAgain) {
  constexpr int kRounds = 40, kWriters = 3;
  // The functions take a number and put it into the file name. The upload sends its path part
  // after the file, so the target folder must be found whatever the order of the parts.
  const std::vector<std::pair<std::string, std::function<HttpResponse(int)>>> writes = {
      {"write", [&](int n) {
         return Call("PUT", base_ + "/workspace/file-content", user_,
                     Json{{"path", "k/w" + std::to_string(n) + ".txt"}, {"content", "w"}});
       }},
      {"create", [&](int n) {
         return Call("POST", base_ + "/workspace/file-create", user_,
                     Json{{"path", "k/c" + std::to_string(n) + ".txt"}, {"content", "c"}});
       }},
      {"upload", [&](int n) { return Upload({{"files", "u" + std::to_string(n) + ".txt", "text/plain", "u"}, {"path", "", "", "k"}}); }},
  };
  for (const auto& [name, write] : writes) {
    std::map<long, int> statuses;
    std::string first_refusal;
    for (int round = 0; round < kRounds; ++round) {
      // Puts the folder k back at the start of each round, whichever side won the last one, so the
      // deletion has something to remove and can be expected to answer 200.
      Put("k/f.txt", "x");
      std::vector<HttpResponse> written(kWriters);
      HttpResponse removed;
      // Three writers and this thread, which sends the deletion, make four. With a count of three
      // the writers could start without the deletion, and with five nobody would start.
      std::barrier start(kWriters + 1);
      std::vector<std::thread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          start.arrive_and_wait();
          // Gives each write its own number: in round 2 writer 1 gets 2 * 3 + 1 = 7 and writes
          // k/w7.txt. So the writers compete with the deletion and not with each other over a
          // name.
          written[w] = write(round * kWriters + w);
        });
      }
      start.arrive_and_wait();
      removed = Call("DELETE", base_ + "/workspace/file-delete?path=k", user_);
      for (auto& t : writers) t.join();
      for (const auto& r : written)
        if (++statuses[r.status] == 1 && r.status != 200) first_refusal = r.body;
      // The deletion has to succeed even if new files appear in the folder while it is being
      // emptied.
      EXPECT_EQ(removed.status, 200) << name << ": " << removed.body;
    }
    // 40 rounds of 3 writers make 120 answers for each kind of write, and each one must be 200.
    EXPECT_EQ(statuses, (std::map<long, int>{{200, kRounds * kWriters}})) << name << ": " << first_refusal;
  }
}

// A failed write, create, upload or rename names the path as the client gave it, never where
// the server keeps it.
TEST_F(WorkspaceTest, AFailedFileOperationNeverNamesTheMachinePath) {
  Put("f.txt", "f");
  // The base64 route stores into a folder of this name, so a regular file in its place makes that
  // route fail.
  Put("uploaded", "a file where the upload folder would be");
  ASSERT_EQ(::mkfifo((WorkspaceDir() + "/pipe").c_str(), 0600), 0);
  TempDir outside;
  outside.Write("a.txt", "a");
  outside.Write("sub/b.txt", "b");
  // Adding the folder is what lets the rename case use absolute paths there; otherwise it would be
  // refused for the folder alone and never reach the existing target.
  Mine("POST", base_ + "/folders", Json{{"name", "docs"}, {"path", outside.path()}});
  struct Case {
    std::string what, method, route;
    Json body;
  };
  const std::vector<Case> cases = {
      {"write onto a FIFO", "PUT", "file-content", Json{{"path", "pipe"}, {"content", "x"}}},
      {"write below a file", "PUT", "file-content", Json{{"path", "f.txt/below.txt"}, {"content", "x"}}},
      {"create below a file", "POST", "file-create", Json{{"path", "f.txt/below.txt"}, {"content", "x"}}},
      {"folder below a file", "POST", "file-create", Json{{"path", "f.txt/sub"}, {"is_directory", true}}},
      {"base64 upload into a file", "POST", "upload", Json{{"data", crypto::Base64Std("x")}, {"name", "x.txt"}}},
      {"custom-folder rename onto a folder", "POST", "file-rename",
       Json{{"old_path", outside.path() + "/a.txt"}, {"new_path", outside.path() + "/sub"}, {"is_custom_folder", true}}},
  };
  // Searches the whole body, not just the detail, for the server's own root folder. The path of
  // the added folder is left out of the check, since the client itself sent it.
  auto check = [&](const std::string& what, const HttpResponse& r) {
    EXPECT_GE(r.status, 400) << what << ": " << r.body;
    EXPECT_FALSE(Detail(r).empty()) << what << ": " << r.body;
    EXPECT_EQ(r.body.find(server_.dir().path()), std::string::npos) << what << ": " << r.body;
  };
  for (const auto& c : cases) check(c.what, Call(c.method, base_ + "/workspace/" + c.route, user_, c.body));
  check("upload into a file", Upload({{"path", "", "", "f.txt"}, {"files", "a.txt", "text/plain", "a"}}));
  // The refused operations must leave both the file used as a folder and the source of the rename
  // as they were.
  EXPECT_EQ(ReadFile(WorkspaceDir() + "/f.txt"), "f");
  EXPECT_EQ(ReadFile(outside.path() + "/a.txt"), "a");
}

// A folder far deeper than any walk holds open goes whole, siblings at every level with it.
TEST_F(WorkspaceTest, ADeleteRemovesATree400Deep) {
  Put("kept.txt", "k");
  std::string rel = "deep";
  // Builds deep/d/d/... one level at a time. Every 40th level, that is 0, 40 and so on up to 360,
  // also gets a file and an empty sibling folder, so the walk has to come back and clean up on the
  // way out. The longest relative path has 4 + 399 * 2 = 802 characters, still short enough to be
  // used as a whole.
  for (int level = 0; level < 400; ++level) {
    ASSERT_TRUE(fs::create_directory(WorkspaceDir() + "/" + rel)) << level;
    if (level % 40 == 0) {
      std::ofstream(WorkspaceDir() + "/" + rel + "/file.txt") << level;
      fs::create_directory(WorkspaceDir() + "/" + rel + "/sibling");
    }
    rel += "/d";
  }
  auto r = Call("DELETE", base_ + "/workspace/file-delete?path=deep", user_);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::exists(WorkspaceDir() + "/deep"));
  // The deletion stops at the folder it was given; a file beside it stays.
  EXPECT_EQ(ReadFile(WorkspaceDir() + "/kept.txt"), "k");
}

TEST_F(WorkspaceTest, PagesAreServedSandboxedAndFoldersWithTheirIndex) {
  Put("site/index.html", "<script>alert(1)</script>");
  Put("pic.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  const std::string files = base_ + "/workspace/files/";
  // A page from the workspace could hold a script. The sandbox policy keeps the browser from
  // running it and gives the page an origin apart from the server's. The empty disposition means
  // the page is shown and not saved, unlike on the download route below.
  for (const char* path : {"site/index.html", "site/", "pic.svg"}) {
    auto r = Call("GET", files + path, user_);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox") << path;
    EXPECT_EQ(r.Header("Content-Disposition"), "") << path;
  }
  // Without the final slash a browser would resolve the page's relative links against files/ and
  // not files/site/, so the folder's address is redirected first.
  auto redirect = Call("GET", files + "site", user_);
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), files + "site/");
  // A folder without an index lists its entries, names escaped for the page and the link.
  Put("lists/a \"b\" <c>.txt", "x");
  auto listing = Call("GET", files + "lists/", user_);
  EXPECT_EQ(listing.status, 200);
  // The same name is escaped in two ways: percent codes in the link, such as %20 for the space,
  // and HTML entities in the visible text. Either one in the other's place would break the link or
  // the page.
  EXPECT_NE(listing.body.find("<a href=\"a%20%22b%22%20%3Cc%3E.txt\">a &#34;b&#34; &lt;c&gt;.txt</a>"), std::string::npos)
      << listing.body;
  auto download = Call("GET", base_ + "/workspace/download?path=site/index.html", user_);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.Header("Content-Disposition"), "attachment; filename=\"index.html\"");
  // The name goes out only with a file: a missing one, however long its name (within what a
  // request's target may hold), and a folder answer 404 without it.
  for (const std::string& path : {"site/" + std::string(12000, 'n') + ".txt", std::string("site")}) {
    auto missing = Call("GET", base_ + "/workspace/download?path=" + path, user_);
    EXPECT_EQ(missing.status, 404) << path.substr(0, 40);
    EXPECT_EQ(missing.Header("Content-Disposition"), "") << path.substr(0, 40);
    // Such a short body cannot contain the name of 12000 letters, so the name is not repeated
    // there either.
    EXPECT_LT(missing.body.size(), 100u);
  }
}

TEST_F(WorkspaceTest, AddedFolderIsReadableWhileOtherAbsolutePathsAreNot) {
  TempDir outside;
  outside.Write("docs/r.txt", "remote");
  auto invalid = Call("POST", base_ + "/folders", user_, Json{{"name", "a/b"}, {"path", outside.path()}});
  EXPECT_EQ(Detail(invalid), "文件夹名称或路径无效");
  auto missing = Call("POST", base_ + "/folders", user_, Json{{"name", "docs"}, {"path", outside.Join("nope")}});
  EXPECT_EQ(Detail(missing), "文件夹不存在");
  Mine("POST", base_ + "/folders", Json{{"name", "docs"}, {"path", "  " + outside.path() + "  "}});
  // A second folder with the same name replaces the first, so the list holds one docs entry with
  // the later path. The path before it came with blanks around it, which do not make it invalid.
  Mine("POST", base_ + "/folders", Json{{"name", "docs"}, {"path", outside.Join("docs")}});
  EXPECT_EQ(Mine("GET", base_ + "/folders"), (Json::array({Json{{"name", "docs"}, {"path", outside.Join("docs")}}})));

  const std::string read = base_ + "/workspace/file-content?is_custom_folder=true&path=";
  EXPECT_EQ(Mine("GET", read + Escape(outside.Join("docs/r.txt")))["content"], "remote");
  auto etc = Call("GET", read + Escape("/etc/hostname"), user_);
  EXPECT_EQ(etc.status, 403);
  EXPECT_EQ(Detail(etc), "路径不在已授权文件夹内");

  // The subpath .. would lead from docs to its parent. The listing stays at the added folder, so
  // its one entry is r.txt and not docs.
  Json listed = Mine("GET", base_ + "/custom-folder-files?folder_path=" + Escape(outside.Join("docs")) + "&subpath=..");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["path"], "r.txt");
  // The folder must be one that was added: its parent does not count, although it contains docs.
  auto unknown = Call("GET", base_ + "/custom-folder-files?folder_path=" + Escape(outside.path()), user_);
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(Detail(unknown), "文件夹未授权");

  Mine("DELETE", base_ + "/folders/docs");
  EXPECT_EQ(Mine("GET", base_ + "/folders"), Json::array());
  // Removing the entry ends the access with the very next request; the file that could be read
  // above is now refused.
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
    // A route that reads a body gets an empty one, so only the owner check can refuse it.
    const bool sends = r.method == "PUT" || r.method == "POST";
    auto stranger = sends ? Call(r.method, r.path, other_, Json::object()) : Call(r.method, r.path, other_);
    // A stranger gets 404 with the same words for each route, as for a session that does not
    // exist, so the answer does not give away that this id is in use. The visitor_id in the public
    // addresses does not change that, nor does it replace a token.
    EXPECT_EQ(stranger.status, 404) << r.method << " " << r.path;
    EXPECT_EQ(Detail(stranger), "会话不存在") << r.path;
    EXPECT_EQ(Call(r.method, r.path, "").status, 401) << r.method << " " << r.path;
    if (!r.plain_address) continue;
    // The token is added with a question mark if the address has no query yet and with an
    // ampersand if it has: files/f.txt needs the first, download?path=f.txt the second.
    const char sep = r.path.find('?') == std::string::npos ? '?' : '&';
    EXPECT_EQ(Call(r.method, r.path + sep + "access_token=" + user_, "").status, 200) << r.path;
    EXPECT_EQ(Call(r.method, r.path + sep + "access_token=" + other_, "").status, 404) << r.path;
  }
  auto unknown = Call("GET", "/api/agent/sessions/no-such-session/workspace/files/f.txt", user_);
  EXPECT_EQ(unknown.status, 404);
  // The list above includes a stranger's PUT and DELETE of this very file; that it can still be
  // read shows the deletion did not happen.
  EXPECT_EQ(Call("GET", base_ + "/workspace/file-content?path=f.txt", user_).status, 200);
}

// What a route does with a path through a link below the workspace that leads outside it: a
// link that is simply there, and a folder swapped with such a link over and over while the
// requests run (between the route's check and its use of the path). Nothing outside is read,
// listed, moved, removed or written.
TEST_F(WorkspaceTest, ALinkBelowTheWorkspaceLeadsNoRouteOutside) {
  TempDir outside;
  outside.Write("victim.txt", "outside");
  outside.Write("only-outside.txt", "outside");
  // The names and contents outside are recorded before any request and compared after each of the
  // two runs.
  const auto before = TreeOf(outside.path());
  Put("d/victim.txt", "inside");
  Put("plant.txt", "planted");
  // Two links to the same outside folder: spare changes places with d during the second run, while
  // out stays where it is for the first. Both hold a victim.txt whose text differs from the one in
  // d, so a read through a link can be told from a proper one.
  ASSERT_EQ(::symlink(outside.path().c_str(), (WorkspaceDir() + "/spare").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (WorkspaceDir() + "/out").c_str()), 0);

  struct Case {
    std::string method;
    std::string route;  // "F" stands for the folder the path goes through (no other capital F)
    Json body;
  };
  const std::vector<Case> cases = {
      {"DELETE", "file-delete?path=F/victim.txt", nullptr},
      {"DELETE", "file-delete?path=F/victim.txt&is_custom_folder=true", nullptr},
      {"POST", "file-rename", Json{{"old_path", "F/victim.txt"}, {"new_path", "moved.txt"}}},
      {"POST", "file-rename", Json{{"old_path", "plant.txt"}, {"new_path", "F/planted.txt"}}},
      {"GET", "file-content?path=F/victim.txt", nullptr},
      {"GET", "file-content?path=F/victim.txt&is_custom_folder=true", nullptr},
      {"GET", "file-list?path=F", nullptr},
      {"GET", "files/F/victim.txt", nullptr},
      {"GET", "download?path=F/victim.txt", nullptr},
      {"PUT", "file-content", Json{{"path", "F/written.txt"}, {"content", "x"}}},
  };
  auto run = [&](const std::string& folder, int rounds) {
    for (int i = 0; i < rounds; ++i) {
      for (const auto& c : cases) {
        std::string route = c.route;
        // Goes on until no capital F is left. It comes to an end because neither of the folder
        // names used, out and d, contains one.
        for (size_t at; (at = route.find('F')) != std::string::npos;) route.replace(at, 1, folder);
        if (c.body.is_null()) {
          auto r = Call(c.method, base_ + "/workspace/" + route, user_);
          // Three signs of a leak: a file name that exists only outside, the outside text as a
          // JSON value, and the same text as a raw body.
          EXPECT_EQ(r.body.find("only-outside"), std::string::npos) << route << ": " << r.body;
          EXPECT_EQ(r.body.find("\"outside\""), std::string::npos) << route << ": " << r.body;
          EXPECT_NE(r.body, "outside") << route;
          continue;
        }
        std::string body = json::Dump(c.body);
        // Looks for F with its slash but replaces one character, so the slash stays and
        // F/written.txt becomes d/written.txt.
        for (size_t at; (at = body.find("F/")) != std::string::npos;) body.replace(at, 1, folder);
        (void)Call(c.method, base_ + "/workspace/" + route, user_, body);
        std::error_code ec;
        // A rename may have moved plant.txt through the real folder d, which is allowed. It is put
        // back so that the next round has a source again. The error code form of exists() avoids
        // an exception.
        if (!fs::exists(WorkspaceDir() + "/plant.txt", ec)) Put("plant.txt", "planted");
      }
    }
  };
  run("out", 1);
  EXPECT_EQ(TreeOf(outside.path()), before);
  {
    SwapLoop swap(WorkspaceDir() + "/d", WorkspaceDir() + "/spare");
    // 150 rounds of 10 cases are 1500 requests against the swapping folder; a single round would
    // hardly hit the gap between check and use.
    run("d", 150);
    // If the folder had never been swapped, the run would have tested nothing but an ordinary
    // folder.
    EXPECT_GT(swap.swaps(), 0);
  }
  EXPECT_EQ(TreeOf(outside.path()), before);
}

// A listing describes a link by what it leads to only when that lies in the workspace; a link
// out of it is listed as itself, so nothing of the outside (its kind, size or time) shows.
TEST_F(WorkspaceTest, AListingDescribesLinksOutOfTheWorkspaceAsThemselves) {
  TempDir outside;
  outside.Write("big/f.txt", std::string(5000, 'x'));
  Put("notes/a.md", "x");
  ASSERT_EQ(::symlink((WorkspaceDir() + "/notes").c_str(), (WorkspaceDir() + "/alias").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Join("big").c_str(), (WorkspaceDir() + "/out").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Join("big/f.txt").c_str(), (WorkspaceDir() + "/out.txt").c_str()), 0);
  std::map<std::string, Json> by_name;
  for (const auto& e : Mine("GET", base_ + "/workspace/file-list")) by_name[e["name"]] = e;
  // The folder notes and the three links: a link that leads outside is still listed, not left out.
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name["alias"]["type"], "directory");
  EXPECT_EQ(by_name["alias"]["is_dir"], true);
  for (const char* name : {"out", "out.txt"}) {
    EXPECT_EQ(by_name[name]["type"], "file") << name;
    // The size of a link itself is the length of the path it holds. For out.txt that differs from
    // the 5000 bytes of the file it leads to.
    EXPECT_EQ(by_name[name]["size"], static_cast<int64_t>(fs::read_symlink(WorkspaceDir() + "/" + name).string().size()))
        << name;
  }
  // A link that stays inside the workspace can be followed: its listing has the one file of notes.
  EXPECT_EQ(Parse(Call("GET", base_ + "/workspace/file-list?path=alias", user_)).size(), 1u);
}

// No name with a NUL byte reaches the file system: the kernel would read "..\0" as "..".
TEST_F(WorkspaceTest, APathWithANulByteIsRefusedByEveryFileRoute) {
  Put("f.txt", "f");
  const std::string nul("\0", 1);
  // The first .. undoes x, and the other three would climb from the workspace over workspaces and
  // agent to the static folder, where conf/default.ini lies. A check that compares names sees none
  // of these steps as a plain .. because of the byte after the dots.
  const std::string up = "x/.." + nul + "/.." + nul + "/.." + nul + "/.." + nul + "/conf/default.ini";
  const std::string conf = server_.StaticDir() + "/conf/default.ini";
  const std::string settings = ReadFile(conf);
  const auto static_before = TreeOf(server_.StaticDir());
  TempDir outside;
  Mine("POST", base_ + "/folders", Json{{"name", "docs"}, {"path", outside.path()}});

  struct Case {
    std::string method;
    std::string path;
    Json body;
  };
  const std::string ws = base_ + "/workspace/";
  const std::string pub = "/api/agent/public/sessions/" + mine_.session_id + "/workspace/";
  const std::vector<Case> cases = {
      {"GET", ws + "file-list?path=a%00b", nullptr},
      {"GET", pub + "file-list?path=a%00b", nullptr},
      {"GET", ws + "file-content?path=f.txt%00x", nullptr},
      {"GET", ws + "file-content?is_custom_folder=true&path=" + Escape(outside.path() + "/.." + nul), nullptr},
      {"PUT", ws + "file-content", Json{{"path", up}, {"content", "[sys]\nport = 1\n"}}},
      {"PUT", ws + "file-content?path=" + Escape(up), Json{{"content", "x"}}},
      {"POST", ws + "file-create", Json{{"path", up}, {"content", "[sys]\nport = 1\n"}}},
      {"POST", ws + "file-create", Json{{"path", "x/.." + nul + "/.." + nul + "/made"}, {"is_directory", true}}},
      {"POST", ws + "file-create", Json{{"path", up}, {"is_custom_folder", true}}},
      {"DELETE", ws + "file-delete?path=x/..%00/..%00/..%00/..%00/conf", nullptr},
      {"POST", ws + "file-rename", Json{{"old_path", "f.txt"}, {"new_path", up}}},
      {"POST", ws + "file-rename", Json{{"old_path", "x/.." + nul + "/f.txt"}, {"new_path", "g.txt"}}},
      {"POST", ws + "upload", Json{{"data", crypto::Base64Std("x")}, {"name", ".." + nul + "x"}}},
      {"GET", ws + "files/a%00b", nullptr},
      {"GET", ws + "download?path=f.txt%00", nullptr},
      {"GET", base_ + "/custom-folder-files?folder_path=" + Escape(outside.path()) + "&subpath=..%00", nullptr},
      {"POST", base_ + "/folders", Json{{"name", "nul"}, {"path", outside.path() + nul + "x"}}},
  };
  for (const auto& c : cases) {
    // A null body marks a request without one, so it is sent with no body at all and not with the
    // JSON text null.
    auto r = c.body.is_null() ? Call(c.method, c.path, user_) : Call(c.method, c.path, user_, c.body);
    EXPECT_GE(r.status, 400) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    // The answer must lie in the 400s: a success would mean the path was used, and a 500 that it
    // got past the check and failed later.
    EXPECT_LT(r.status, 500) << c.method << " " << c.path << " " << c.body << ": " << r.body;
  }
  // The multipart upload: the target folder and the file's own name.
  for (const auto& parts : std::vector<std::vector<FormPart>>{
           {{"path", "", "", "x/.." + nul + "/.." + nul}, {"files", "a.txt", "text/plain", "a"}},
           {{"files", ".." + nul + "x", "text/plain", "a"}}}) {
    auto r = Upload(parts);
    EXPECT_GE(r.status, 400) << r.body;
    EXPECT_LT(r.status, 500) << r.body;
  }
  EXPECT_EQ(ReadFile(conf), settings);
  auto after = TreeOf(server_.StaticDir());
  // The workspaces change during the test for good reasons, so their entries are taken out of both
  // trees. What remains of the static folder, the settings file among it, must be the same as
  // before.
  std::erase_if(after, [](const auto& e) { return e.first.starts_with("agent/workspaces/"); });
  auto expected = static_before;
  std::erase_if(expected, [](const auto& e) { return e.first.starts_with("agent/workspaces/"); });
  EXPECT_EQ(after, expected);
  EXPECT_EQ(TreeOf(outside.path()), (std::map<std::string, std::string>{}));
  // Only docs is there: the folder whose path had a NUL byte was not added under its shortened
  // path.
  EXPECT_EQ(Mine("GET", base_ + "/folders").size(), 1u);
}

}  // namespace
}  // namespace orv::test
