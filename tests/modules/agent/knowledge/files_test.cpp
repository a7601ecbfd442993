// The file routes of knowledge roots through the real server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "modules/agent/knowledge/knowledge_fixture.h"
#include "platform/crypto/crypto.h"
#include "platform/httpclient/httpclient.h"
#include "support/file_size_limit.h"
#include "support/swap_loop.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

// A request to one of the knowledge file routes.
struct RouteCase {
  std::string method;
  std::string route;  // below the knowledge base's prefix
  // Null for a request that says everything in its route.
  Json body;
};

// The names below a folder, at any depth.
std::vector<std::string> NamesBelow(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(fs::relative(e.path(), folder).string());
  // Directory iteration has no fixed order, so the names are sorted to make two snapshots
  // comparable. Only names are compared: a file that changes its content goes unnoticed.
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the order of the entries, so callers can check how a listing is sorted.
std::vector<std::string> Names(const Json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(json::GetString(e, "name"));
  return out;
}

TEST_F(KnowledgeTest, AFileWrittenInTheUserRootReadsBack) {
  Write(user_, "notes/a.md", "x");
  EXPECT_EQ(KbOk(user_, "GET", "file-content?path=notes/a.md"), (Json{{"content", "x"}, {"encoding", "utf-8"}}));
  EXPECT_EQ(ReadFile(UserDir(user_id_) + "/notes/a.md"), "x");

  // The query's path wins over the body's.
  KbOk(user_, "PUT", "file-content?path=q.md", Json{{"path", "ignored.md"}, {"content", "q"}});
  EXPECT_EQ(ReadFile(UserDir(user_id_) + "/q.md"), "q");
  EXPECT_FALSE(fs::exists(UserDir(user_id_) + "/ignored.md"));

  // The length is given because the bytes end in a NUL, at which a plain C string would stop: with
  // it the string has 6 bytes, without it 5. The bytes are not valid UTF-8, so the route must
  // answer in base64.
  const std::string bytes("\x89PNG\xff\x00", 6);
  std::ofstream(UserDir(user_id_) + "/p.png", std::ios::binary) << bytes;
  EXPECT_EQ(KbOk(user_, "GET", "file-content?path=p.png"),
            (Json{{"content", crypto::Base64Std(bytes)}, {"encoding", "base64"}}));
  // A folder and a missing name get the same answer, since neither is a file to read.
  for (const std::string path : {"notes", "missing.md"}) {
    auto r = Kb(user_, "GET", "file-content?path=" + path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(Detail(r), "文件不存在");
  }
}

TEST_F(KnowledgeTest, ContentReadsAreCapped) {
  // No request has made the user's root yet, and the file is placed there directly, so the folder
  // must be made first.
  fs::create_directories(UserDir(user_id_));
  const std::string big = UserDir(user_id_) + "/big.bin";
  std::ofstream(big).close();
  // The size is 67,108,864 + 1 bytes, one more than 64 MiB. The refusal must go by the file's
  // size.
  fs::resize_file(big, (size_t{64} << 20) + 1);  // sparse: nothing is written
  auto r = Kb(user_, "GET", "file-content?path=big.bin");
  EXPECT_EQ(r.status, 413) << r.body;
}

TEST_F(KnowledgeTest, ListingSortsFoldersFirstAndNeverLeavesTheRoot) {
  Write(user_, "B.txt", "b");
  Write(user_, "a.txt", "a");
  KbOk(user_, "POST", "file-create", Json{{"path", "z"}, {"is_directory", true}});
  // Folders come first, then names without regard to case: byte order would put "B.txt" before
  // "a.txt". The last entry is the memory file, which the listing itself brings into being.
  const std::vector<std::string> sorted = {"z", "a.txt", "B.txt", "记忆.md"};
  EXPECT_EQ(Names(KbOk(user_, "GET", "file-list")), sorted);
  // Steps above the root stop at the root, so these paths list the same entries and do not fail.
  EXPECT_EQ(Names(KbOk(user_, "GET", "file-list?path=../..")), sorted);
  EXPECT_EQ(Names(KbOk(user_, "GET", "file-list?path=z/../../../..")), sorted);

  // Folders sort first, so entry 0 is "z".
  Json z = KbOk(user_, "GET", "file-list")[0];
  EXPECT_EQ(z["path"], "z");
  EXPECT_EQ(z["type"], "directory");
  EXPECT_EQ(z["is_dir"], true);
  EXPECT_TRUE(z["modified"].is_string() && z["modified"] == z["modified_at"]) << z;

  EXPECT_EQ(KbOk(user_, "GET", "file-list?path=fresh/sub"), Json::array());
  EXPECT_FALSE(fs::exists(UserDir(user_id_) + "/fresh")) << "a list makes nothing below the user's root";
}

// A path that leaves the root through a link is treated as the root itself. The root is a folder
// and not a file, which is why the read answers 404 and the write 400, and neither reaches the
// linked folder.
TEST_F(KnowledgeTest, ALinkOutOfTheRootLeadsBackToTheRoot) {
  TempDir outside;
  outside.Write("secret.txt", "s");
  fs::create_directories(UserDir(user_id_));
  fs::create_directory_symlink(outside.path(), UserDir(user_id_) + "/out");
  auto read = Kb(user_, "GET", "file-content?path=out/secret.txt");
  EXPECT_EQ(read.status, 404) << read.body;
  auto write = Kb(user_, "PUT", "file-content", Json{{"path", "out/planted.txt"}, {"content", "p"}});
  EXPECT_EQ(write.status, 400) << "the root itself is no file: " << write.body;
  EXPECT_FALSE(fs::exists(outside.Join("planted.txt")));
}

TEST_F(KnowledgeTest, CreateDeleteAndRenameAnswerTheirErrors) {
  Json made = KbOk(user_, "POST", "file-create", Json{{"path", "docs/a.txt"}, {"content", "a"}});
  EXPECT_EQ(made, json::SortedKeys(Json{{"message", "创建成功"}, {"path", "docs/a.txt"}}));
  Write(user_, "docs/b.txt", "b");

  struct Case {
    std::string method, route;
    Json body;
    int status;
    std::string detail;
  };
  // Every case is refused and so leaves the files in place for the next one and for the rename
  // below. Paths that climb too far stand for the root: creating "../../.." finds it taken and
  // answers 409, while deleting "../x", or giving no path, is an attempt on the root and answers
  // 400.
  const std::vector<Case> cases = {
      {"POST", "file-create", Json{{"path", "docs/a.txt"}}, 409, "文件或目录已存在"},
      {"POST", "file-create", Json{{"path", "../../.."}}, 409, "文件或目录已存在"},
      {"DELETE", "file-delete", nullptr, 400, "不能删除知识库根目录"},
      {"DELETE", "file-delete?path=../x", nullptr, 400, "不能删除知识库根目录"},
      {"DELETE", "file-delete?path=none.txt", nullptr, 404, "文件或目录不存在"},
      {"POST", "file-rename", Json{{"old_path", "none.txt"}, {"new_path", "n.txt"}}, 404, "源文件或目录不存在"},
      {"POST", "file-rename", Json{{"old_path", "docs/a.txt"}, {"new_path", "docs/b.txt"}}, 409,
       "目标文件或目录已存在"},
  };
  for (const auto& c : cases) {
    auto r = Kb(user_, c.method, c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.route << ": " << r.body;
    EXPECT_EQ(Detail(r), c.detail) << c.method << " " << c.route;
  }

  EXPECT_EQ(KbOk(user_, "POST", "file-rename", Json{{"old_path", "docs/a.txt"}, {"new_path", "docs/c.txt"}}),
            json::SortedKeys(Json{{"message", "重命名成功"}, {"new_path", "docs/c.txt"}}));
  // The content is still "a", so the refused create and the refused rename onto b.txt did not
  // touch it either.
  EXPECT_EQ(ReadFile(UserDir(user_id_) + "/docs/c.txt"), "a");
  // The folder still holds b.txt and c.txt, so the delete has to take everything below it.
  EXPECT_EQ(KbOk(user_, "DELETE", "file-delete?path=docs"), (Json{{"message", "删除成功"}}));
  EXPECT_FALSE(fs::exists(UserDir(user_id_) + "/docs"));
}

TEST_F(KnowledgeTest, UploadsReplaceFilesOfTheSameName) {
  // The parts give a field name, a file name, a content type and the content. Multipart also
  // returns the type header, which has to go with its body because it names the boundary.
  auto upload = [&](const std::vector<FormPart>& parts) {
    auto [type, body] = Multipart(parts);
    return Call("POST", std::string(kBase) + "/file-upload", user_, body, type);
  };
  // The contents differ in length, 5 bytes and then 7, so the size in the second answer shows that
  // the new file is reported. Files are accepted under the field "files" as well as "file", and
  // both land below the folder given in "path".
  for (const std::string content : {"first", "second!"}) {
    auto r = upload({{"path", "", "", "in"}, {"files", "a.txt", "text/plain", content}, {"file", "b.txt", "", "b"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(
        Parse(r),
        json::SortedKeys(Json{
            {"files",
             Json::array({json::SortedKeys(Json{
                              {"path", "in/a.txt"}, {"name", "a.txt"}, {"size", static_cast<int64_t>(content.size())}}),
                          json::SortedKeys(Json{{"path", "in/b.txt"}, {"name", "b.txt"}, {"size", 1}})})},
            {"message", "上传成功"}}));
    EXPECT_EQ(ReadFile(UserDir(user_id_) + "/in/a.txt"), content);
  }
  // A form with only the folder field is well formed but brings no file, which is the client's
  // error.
  auto none = upload({{"path", "", "", "in"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(Detail(none), "未找到上传文件");
}

// Of many creates of one name at once, one makes the file and every other finds it taken; the
// file holds what the one that made it sent.
TEST_F(KnowledgeTest, ConcurrentCreatesOfOneNameHaveOneWinner) {
  constexpr int kCreates = 256;
  for (const bool folder : {false, true}) {
    for (int round = 0; round < 3; ++round) {
      const std::string name = (folder ? "folder-" : "file-") + std::to_string(round);
      // Each thread writes only its own element and the vector is read after all have joined, so
      // no lock is needed.
      std::vector<int> status(kCreates);
      // Holds every thread until all 256 are ready, so that the creates overlap. Without it the
      // early threads could finish before the last ones start, and the race would hardly be
      // tested.
      std::barrier<> start(kCreates);
      std::vector<std::thread> clients;
      for (int i = 0; i < kCreates; ++i) {
        clients.emplace_back([&, i] {
          // Each writer sends its own number, which lets the file be traced to the request that
          // was told it won.
          const Json body{{"path", name}, {"content", "writer " + std::to_string(i)}, {"is_directory", folder}};
          start.arrive_and_wait();
          status[i] = Kb(user_, "POST", "file-create", body).status;
        });
      }
      for (auto& c : clients) c.join();
      std::vector<int> winners;
      int taken = 0;
      for (int i = 0; i < kCreates; ++i) {
        if (status[i] == 200) winners.push_back(i);
        if (status[i] == 409) ++taken;
      }
      // One 200 and 255 answers of 409 account for every request. A create that failed in any
      // other way would make the second count fall short.
      ASSERT_EQ(winners.size(), 1u) << name;
      EXPECT_EQ(taken, kCreates - 1) << name;
      // A folder has no content to compare, so only its kind is checked; a file must hold the
      // winner's text and not that of a request answered 409.
      if (folder) EXPECT_TRUE(fs::is_directory(UserDir(user_id_) + "/" + name));
      else EXPECT_EQ(ReadFile(UserDir(user_id_) + "/" + name), "writer " + std::to_string(winners.front()));
    }
  }
}

// Registering one folder many times at once keeps one row for it.
TEST_F(KnowledgeTest, ConcurrentRegistrationsOfOneFolderMakeOneRow) {
  constexpr int kClients = 32;
  TempDir folder;
  std::vector<int> status(kClients);
  std::barrier<> start(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // The names differ and the path is the same, so only the path can make these one folder.
      const Json body{{"name", "docs " + std::to_string(i)}, {"path", folder.path()}};
      start.arrive_and_wait();
      status[i] = Kb(user_, "POST", "folders", body).status;
    });
  }
  for (auto& c : clients) c.join();
  // Unlike a create of a taken name, registering a folder again is no conflict: all 32 clients get
  // 200 and share the one row.
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), kClients);
  EXPECT_EQ(KbOk(user_, "GET", "folders").size(), 1u);
}

// An upload over a file that fails midway (the disk full) answers its cause, not that no file
// came, and the old file stays whole. The disk fills while the body is kept (a large body is
// kept in the private folder before the route reads it) or while the file is written.
TEST_F(KnowledgeTest, AnUploadThatFailsAnswersItsCauseAndKeepsTheOldFile) {
  // The sizes lie on either side of the limit set below: the old file of 8 MiB is written before
  // it applies, and the new one of 12 MiB cannot fit under 10 MiB.
  const std::string old_content(size_t{8} << 20, 'o');
  Write(user_, "in/a.txt", old_content);
  auto [type, body] = Multipart({{"path", "", "", "in"}, {"files", "a.txt", "text/plain", std::string(size_t{12} << 20, 'n')}});
  HttpResponse r;
  {
    // The limit lasts to the end of this block, so the checks after it run without it.
    FileSizeLimit full_disk(size_t{10} << 20);
    r = Call("POST", std::string(kBase) + "/file-upload", user_, body, type);
  }
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(Detail(r).starts_with("upload in/a.txt: ") || Detail(r).ends_with("the body could not be stored"))
      << r.body;
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of text on a
  // mismatch.
  EXPECT_TRUE(ReadFile(UserDir(user_id_) + "/in/a.txt") == old_content) << "the old file is gone";
  // A listing with a.txt alone also shows that the failed upload left no partial file beside it.
  EXPECT_EQ(Names(KbOk(user_, "GET", "file-list?path=in")), std::vector<std::string>{"a.txt"});
}

// A name that cannot be there is not there: its delete answers 404, not a failed removal.
TEST_F(KnowledgeTest, DeletingANameThatCannotExistAnswersNotFound) {
  Write(user_, "a.txt", "a");
  // 300 bytes is more than common file systems allow for one name, and the second path goes below
  // a plain file. The system reports both with errors other than "no such file", and the route has
  // to count them as absent too.
  for (const std::string& path : {std::string(300, 'n'), std::string("a.txt/below.txt")}) {
    auto r = Kb(user_, "DELETE", "file-delete?path=" + path);
    EXPECT_EQ(r.status, 404) << path << ": " << r.body;
    EXPECT_EQ(Detail(r), "文件或目录不存在") << path;
  }
  EXPECT_EQ(ReadFile(UserDir(user_id_) + "/a.txt"), "a");
}

// A failed write, create, upload or folder opening names the path as the client gave it,
// never where the server keeps it.
TEST_F(KnowledgeTest, AFailedFileOperationNeverNamesTheMachinePath) {
  Write(user_, "a.txt", "a");
  Write(user_, "docs/b.txt", "b");
  // Each request fails in the file system and not on a check of its form: a write onto a folder,
  // or a name below something that is a file.
  const std::vector<RouteCase> cases = {
      {"PUT", "file-content", Json{{"path", "docs"}, {"content", "x"}}},
      {"PUT", "file-content", Json{{"path", "a.txt/below.txt"}, {"content", "x"}}},
      {"POST", "file-create", Json{{"path", "a.txt/below.txt"}, {"content", "x"}}},
      {"POST", "file-create", Json{{"path", "a.txt/sub"}, {"is_directory", true}}},
  };
  // A detail is required because an empty answer would pass the search for the path without
  // telling the client anything. The search covers the whole body and not just the detail.
  auto check = [&](const std::string& what, const HttpResponse& r) {
    EXPECT_GE(r.status, 400) << what << ": " << r.body;
    EXPECT_FALSE(Detail(r).empty()) << what << ": " << r.body;
    EXPECT_EQ(r.body.find(server_.dir().path()), std::string::npos) << what << ": " << r.body;
  };
  for (const auto& c : cases) check(c.method + " " + c.body.dump(), Kb(user_, c.method, c.route, c.body));
  // The target folder "a.txt" is a file, so the upload cannot place anything below it.
  auto [type, body] = Multipart({{"path", "", "", "a.txt"}, {"files", "c.txt", "text/plain", "c"}});
  check("upload into a file", Call("POST", std::string(kBase) + "/file-upload", user_, body, type));
  check("open a file as a folder", Call("POST", std::string(kBase) + "/open-folder", user_, "path=a.txt",
                                        "application/x-www-form-urlencoded"));
  // The failed operations neither replaced the file with a folder nor the folder with a file.
  EXPECT_EQ(ReadFile(UserDir(user_id_) + "/a.txt"), "a");
  EXPECT_TRUE(fs::is_directory(UserDir(user_id_) + "/docs"));
}

// A folder of the root swapped with a link to the outside over and over while the requests
// run, between each route's check and its use of the path: nothing outside is removed, moved,
// read, listed or written.
TEST_F(KnowledgeTest, AFolderSwappedForALinkLeadsNoRouteOutside) {
  TempDir outside;
  // victim.txt exists on both sides with different contents, so a read shows which side it
  // reached. The other name exists only outside, so its appearance in any answer gives away a
  // listing that crossed over.
  outside.Write("victim.txt", "outside");
  outside.Write("only-outside.txt", "outside");
  const auto before = TreeOf(outside.path());
  Write(user_, "d/victim.txt", "inside");
  const std::string root = UserDir(user_id_);
  fs::create_directory_symlink(outside.path(), root + "/spare");

  // Each route is aimed at the folder being swapped, and rename is tried with that folder as the
  // source and as the target.
  const std::vector<RouteCase> cases = {
      {"DELETE", "file-delete?path=d/victim.txt", nullptr},
      {"POST", "file-rename", Json{{"old_path", "d/victim.txt"}, {"new_path", "moved.txt"}}},
      {"POST", "file-rename", Json{{"old_path", "plant.txt"}, {"new_path", "d/planted.txt"}}},
      {"GET", "file-content?path=d/victim.txt", nullptr},
      {"GET", "file-list?path=d", nullptr},
      {"PUT", "file-content", Json{{"path", "d/written.txt"}, {"content", "x"}}},
      {"POST", "file-create", Json{{"path", "d/created.txt"}}},
  };
  {
    // The swapping lasts as long as this block, so the tree is compared only after it has stopped.
    // Statuses are not checked in the loop, since a request may meet either the folder or the
    // link.
    SwapLoop swap(root + "/d", root + "/spare");
    for (int i = 0; i < 150; ++i) {
      for (const auto& c : cases) {
        std::error_code ec;
        // A successful rename uses up plant.txt, so it is put back to keep that case alive in
        // later rounds. victim.txt is not put back: once it has gone from the inner folder, the
        // only one left is the one outside.
        if (!fs::exists(root + "/plant.txt", ec)) test::WriteFile(root + "/plant.txt", "planted");
        auto r = Kb(user_, c.method, c.route, c.body);
        EXPECT_EQ(r.body.find("only-outside"), std::string::npos) << c.route << ": " << r.body;
        // With its quotes the word matches a whole JSON string, which is how the outside file's
        // content would appear in an answer.
        EXPECT_EQ(r.body.find("\"outside\""), std::string::npos) << c.route << ": " << r.body;
      }
    }
    // Without a single swap, the rounds above would have tested only an ordinary folder.
    EXPECT_GT(swap.swaps(), 0);
  }
  EXPECT_EQ(TreeOf(outside.path()), before);
}

// No name with a NUL byte reaches the file system: the kernel would read "..\0" as "..".
// A read that is refused makes nothing, not even the user's root or memory file; a read that
// is answered makes the memory file and shows it.
// A user without personal memory has nothing made by any read.
TEST_F(KnowledgeTest, ARefusedReadMakesNothing) {
  const int64_t quiet_id = InsertUser("quiet", "secret123");
  const std::string quiet = Token(quiet_id, "quiet");
  // Turns personal memory off for this user, so that even an answered read has no memory file to
  // make.
  ASSERT_TRUE(DB().Exec("UPDATE users SET personal_memory_enabled = 0 WHERE id = ?", {db::V(quiet_id)}));
  const std::vector<std::string> reads = {"file-content?path=", "file-list?path=", "files/"};
  // The paths climb out of the root, carry a NUL byte, are absolute, point into the server's own
  // data or name folders that do not exist. Some may be answered, so the loop judges each read by
  // its status.
  const std::vector<std::string> bad_paths = {"..", "../../x", "a/../../x", "%00", "a%00", "/etc/hostname",
                                              httpclient::QueryEscape(server_.DataDir() + "/x"), "new/deeper/x.md"};
  int fresh_users = 0;
  for (const auto& read : reads) {
    for (const auto& path : bad_paths) {
      // One user who never had a root for each case, and the one without personal memory.
      const std::string name = "fresh" + std::to_string(++fresh_users);
      // A user from an earlier round might already have a root, and a read that wrongly made one
      // would then go unseen.
      const int64_t fresh_id = InsertUser(name, "secret123");
      for (const auto& [token, id] : {std::pair{Token(fresh_id, name), fresh_id}, std::pair{quiet, quiet_id}}) {
        std::string route = read + path;
        // This route carries the path in the address itself, so a leading slash is dropped and the
        // root is named by user_id. The other two take the path as a query value.
        if (read == "files/")
          route = read + (path.starts_with("/") ? path.substr(1) : path) + "?user_id=" + std::to_string(id);
        // Taken after the user and the token have been made, so that whatever they add is not
        // blamed on the read.
        const auto before = NamesBelow(server_.DataDir());
        auto r = Kb(token, "GET", route);
        EXPECT_LT(r.status, 500) << route << ": " << r.body;
        if (r.status < 400 && id != quiet_id) continue;  // an answered read makes the memory file
        EXPECT_EQ(NamesBelow(server_.DataDir()), before) << route << " (" << r.status << ") made something";
      }
    }
  }
  // The quiet user was part of every round, and none of its reads, answered or refused, made it a
  // root.
  EXPECT_FALSE(fs::exists(UserDir(quiet_id)));
  const int64_t fresh_id = InsertUser("fresh", "secret123");
  // The contrast to the quiet user: a first plain listing by a user with personal memory makes the
  // memory file and shows it.
  EXPECT_EQ(Names(KbOk(Token(fresh_id, "fresh"), "GET", "file-list")), std::vector<std::string>{"记忆.md"});
}

TEST_F(KnowledgeTest, APathWithANulByteIsRefusedByEveryFileRoute) {
  Write(user_, "f.txt", "f");
  // The length is explicit because a string built from "\0" alone would be empty, and every path
  // below would lose its NUL bytes.
  const std::string nul("\0", 1);
  // As a C++ string, ".." followed by a NUL is not equal to "..", so a check that only looks for
  // ".." components would let it through.
  const std::string up = "x/.." + nul + "/.." + nul + "/.." + nul + "/.." + nul + "/conf/default.ini";
  const std::string conf = server_.StaticDir() + "/conf/default.ini";
  const std::string settings = ReadFile(conf);
  // Taken after f.txt is written and before the first bad request, so any later difference comes
  // from the requests below.
  const auto before = TreeOf(server_.StaticDir());
  const std::string escaped = httpclient::QueryEscape(up);

  // The NUL arrives escaped as %00 in queries and in the file address, and as a character of the
  // string in JSON bodies. Rename is tried with it in either path, and registering a folder is
  // covered too.
  const std::vector<RouteCase> cases = {
      {"GET", "file-list?path=a%00b", nullptr},
      {"GET", "file-content?path=f.txt%00x", nullptr},
      {"PUT", "file-content?path=" + escaped, Json{{"content", "[sys]\nport = 1\n"}}},
      {"PUT", "file-content", Json{{"path", up}, {"content", "[sys]\nport = 1\n"}}},
      {"POST", "file-create", Json{{"path", up}, {"content", "[sys]\nport = 1\n"}}},
      {"POST", "file-create", Json{{"path", "x/.." + nul + "/.." + nul + "/made"}, {"is_directory", true}}},
      {"DELETE", "file-delete?path=x/..%00/..%00/..%00/..%00/conf", nullptr},
      {"POST", "file-rename", Json{{"old_path", "f.txt"}, {"new_path", up}}},
      {"POST", "file-rename", Json{{"old_path", "x/.." + nul + "/f.txt"}, {"new_path", "g.txt"}}},
      {"GET", "files/a%00b?access_token=" + user_, nullptr},
      {"POST", "folders", Json{{"name", "nul"}, {"path", server_.StaticDir() + nul + "x"}}},
  };
  for (const auto& c : cases) {
    auto r = Kb(user_, c.method, c.route, c.body);
    // The answer has to be in the 400s: the path is refused as bad input and does not surface as a
    // server error.
    EXPECT_GE(r.status, 400) << c.method << " " << c.route << " " << c.body << ": " << r.body;
    EXPECT_LT(r.status, 500) << c.method << " " << c.route << " " << c.body << ": " << r.body;
  }
  // An upload can carry the byte in two places, the folder field and the file's own name, and each
  // is sent on its own.
  for (const auto& parts : std::vector<std::vector<FormPart>>{
           {{"path", "", "", "x/.." + nul + "/.." + nul}, {"files", "a.txt", "text/plain", "a"}},
           {{"files", ".." + nul + "x", "text/plain", "a"}}}) {
    auto [type, body] = Multipart(parts);
    auto r = Call("POST", std::string(kBase) + "/file-upload", user_, body, type);
    EXPECT_GE(r.status, 400) << r.body;
    EXPECT_LT(r.status, 500) << r.body;
  }
  EXPECT_EQ(ReadFile(conf), settings);
  EXPECT_EQ(TreeOf(server_.StaticDir()), before);
  // The refused registration left no row behind, which the comparison of files alone would not
  // show clearly.
  EXPECT_EQ(KbOk(user_, "GET", "folders"), Json::array());
}

}  // namespace
}  // namespace orv::test
