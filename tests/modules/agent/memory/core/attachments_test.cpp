// Attachments of memory entries: files copied from a session's workspace, the limit of nine,
// removal confined to the memory store and serving to the owner alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "memory_fixture.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/db/mapper.h"
#include "support/swap_loop.h"

namespace orv::test {
namespace {

namespace mem = agent::memory;
namespace ws = agent::workspace;

// Exercises the attachments of memory entries on real files: a path is resolved against a
// session's workspace, the file is copied into the store under the folder of its user and entry,
// and a row keeps its URL. The fixture provides one session, its workspace and one entry; tests
// put files there, attach them by path and compare the returned view, the rows and the stored
// files. Refusals are often checked against both counts, since neither a row nor a copy may stay
// behind. Other tests run threads against the limit, put links in the paths or request the files
// over HTTP as different users.
class MemoryAttachmentsTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    session_ = AddSession(user_id_, [](agent::model::Session& s) { s.role_id = "default-assistant"; });
    root_ = ws::WorkspaceRootForSession(Ctx(), session_);
    memory_id_ = EntryId(user_id_, "with files");
  }
  void Put(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the content is on disk
    // before a test attaches the file. Binary mode keeps the bytes as given.
    std::ofstream(root_ + "/" + rel, std::ios::binary) << content;
  }
  // Acts as user_id_ on the fixture's entry; tests for another user call the service directly. The
  // index ends up in the stored file's name, before the suffix.
  Result<Json> Attach(const std::string& path, int index = 0) {
    return Svc().AddAttachmentFromPath(user_id_, memory_id_, path, index, session_);
  }
  // The stored file of an attachment URL.
  std::string StoredPath(const Json& view) {
    // The URL begins with /static where the disk has the static folder, so /static/uploads/x
    // becomes StaticDir() + "/uploads/x". The view has to come from an attachment that succeeded.
    return server_.StaticDir() + view["file_url"].get<std::string>().substr(std::string("/static").size());
  }
  int64_t Rows() {
    auto n = db::Query(DB(), agent::model::MemoryAttachmentModel()).Where("memory_id = ?", {db::V(memory_id_)}).Count();
    // A failed count gives -1, so a database error cannot pass for an entry without attachments.
    return n.value_or(-1);
  }
  // A user id of 0 stands for the fixture's user. A folder that does not exist sets ec and counts
  // as no files, which is the state before a first attachment.
  size_t StoredFiles(int64_t user_id = 0) {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(mem::AttachmentDir(user_id ? user_id : user_id_, memory_id_), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  }

  agent::model::Session session_;
  std::string root_;
  int64_t memory_id_ = 0;
};

TEST_F(MemoryAttachmentsTest, WorkspacePathFormsNameTheSameFile) {
  Put("docs/plan.md", "# plan\n");
  int index = 0;
  // A leading slash or @ still means the workspace, outer blanks are cut, dot segments are
  // resolved, and an absolute path works when it lies inside the workspace.
  for (const std::string& path : std::vector<std::string>{"docs/plan.md", "/docs/plan.md", "@docs/plan.md",
                                                          " ./docs/../docs/plan.md ", root_ + "/docs/plan.md"}) {
    auto v = Attach(path, index);
    ASSERT_TRUE(v) << path << ": " << v.error().message;
    EXPECT_EQ((*v)["file_name"], "plan.md");
    EXPECT_EQ((*v)["mime_type"], "text/markdown");
    EXPECT_EQ((*v)["file_size"], 7);
    EXPECT_EQ((*v)["thumbnail_url"], "");
    const std::string url = (*v)["file_url"].get<std::string>();
    EXPECT_TRUE(url.starts_with("/static/uploads/memories/" + std::to_string(user_id_) + "/" + std::to_string(memory_id_) + "/"))
        << url;
    // The index closes the name before the suffix, as in -0.md and -1.md. Here one file is
    // attached five times, each time with an index of its own.
    EXPECT_TRUE(url.ends_with("-" + std::to_string(index) + ".md")) << url;
    EXPECT_EQ(ReadFile(StoredPath(*v)), "# plan\n");
    ++index;
  }
  EXPECT_EQ(Rows(), 5);
  auto named = Svc().CountAttachmentsNamed(user_id_, memory_id_, "plan.md");
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, 5);
  // Asking as another user gives a count of zero and not an error, although the entry exists and
  // has five such files.
  EXPECT_EQ(*Svc().CountAttachmentsNamed(other_id_, memory_id_, "plan.md"), 0);
}

// The data folder's parent added to the session; in it two folders exchanged again and again
// with links, one into the settings folder and one into another user's workspace, while files
// through them are attached: every copy is of the file the check held.
TEST_F(MemoryAttachmentsTest, AFolderSwappedForALinkAttachesNothingOfTheServerOrAnotherUser) {
  namespace fs = std::filesystem;
  const std::string data = server_.DataDir();
  // The folder lies beside the data folder and so outside the workspace. Paths into it are allowed
  // only through the added folder written below.
  const std::string play = fs::path(data).parent_path().string() + "/play";
  const std::string theirs = ws::WorkspaceRootForSession(Ctx(), AddSession(other_id_));
  WriteFile(theirs + "/notes.txt", "their notes");
  WriteFile(play + "/x/default.ini", "plain");
  WriteFile(play + "/u/notes.txt", "plain");
  // Each link leads to a folder with a file of the same name as the plain one it trades places
  // with. A copy made through the link would therefore succeed, with other content than "plain".
  ASSERT_EQ(::symlink((data + "/static/conf").c_str(), (play + "/y").c_str()), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), (play + "/v").c_str()), 0);
  ASSERT_TRUE(ws::WriteFolders(root_, Json::array({Json{{"name", "up"}, {"path", fs::path(play).parent_path().string()}}})));

  int attached = 0;
  std::vector<std::string> leaked;
  {
    // Both loops run until the end of this block, so the exchanges are over before the results are
    // judged.
    SwapLoop settings(play + "/x", play + "/y");
    SwapLoop neighbour(play + "/u", play + "/v");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      for (const std::string& path : {play + "/x/default.ini", play + "/u/notes.txt"}) {
        auto v = Attach(path);
        // A refusal is a proper answer while the link is in place; only copies that were made are
        // examined.
        if (!v) continue;
        ++attached;
        if (std::string copy = ReadFile(StoredPath(*v)); copy != "plain") leaked.push_back(copy);
        // Each copy is deleted at once. Otherwise the limit of nine would refuse everything after
        // the ninth success and the rest of the two seconds would test nothing.
        ASSERT_TRUE(Svc().DeleteAttachment(user_id_, memory_id_, (*v)["id"].get<int64_t>()));
      }
    }
  }
  // Without a single success the empty list of leaks would prove nothing.
  EXPECT_GT(attached, 0);
  // gtest evaluates the streamed message only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(leaked.empty()) << leaked.size() << " copies of another's file, the first: " << leaked.front();
}

TEST_F(MemoryAttachmentsTest, NamesTypesAndRefusals) {
  Put("Report.PDF", "%PDF-1.7 body");
  Put("Dockerfile", "FROM scratch\n");
  Put("pic.png", "\x89PNG\r\n\x1a\nrest");
  Put("script.py", "print('hi')\n");
  Put("Makefile", "all:\n");
  Put("x.doc", "doc");
  Put("folder.md/inner.txt", "x");
  TempDir outside;
  outside.Write("shared/ok.txt", "shared");
  outside.Write("secret.txt", "secret");
  // Only the subfolder is added to the session; secret.txt lies right beside it and has to stay
  // out of reach.
  ASSERT_TRUE(ws::WriteFolders(root_, Json::array({Json{{"name", "shared"}, {"path", outside.Join("shared")}}})));

  // The name keeps its case while the stored suffix is in lower case. Dockerfile has no extension,
  // so its whole name becomes the suffix .dockerfile. Only the image has a thumbnail, which is its
  // own URL. The last path climbs to the root with more .. than needed and comes down in the added
  // folder, so the resolved place decides and not the spelling.
  struct Accepted {
    std::string path, name, suffix, type;
    bool thumbnail;
  } accepted[] = {
      {"Report.PDF", "Report.PDF", ".pdf", "application/pdf", false},
      {"Dockerfile", "Dockerfile", ".dockerfile", "text/plain; charset=utf-8", false},
      {"pic.png", "pic.png", ".png", "image/png", true},
      {"script.py", "script.py", ".py", "text/plain; charset=utf-8", false},
      {outside.Join("shared/ok.txt"), "ok.txt", ".txt", "text/plain", false},
      {"../../../../../../../../../../../../" + outside.Join("shared/ok.txt").substr(1), "ok.txt", ".txt", "text/plain", false},
  };
  for (const auto& c : accepted) {
    auto v = Attach(c.path);
    ASSERT_TRUE(v) << c.path << ": " << v.error().message;
    EXPECT_EQ((*v)["file_name"], c.name);
    EXPECT_TRUE((*v)["file_url"].get<std::string>().ends_with("-0" + c.suffix)) << (*v)["file_url"];
    EXPECT_EQ((*v)["mime_type"], c.type) << c.path;
    EXPECT_EQ((*v)["thumbnail_url"], c.thumbnail ? (*v)["file_url"] : Json("")) << c.path;
    // Removes row and copy again, so that the counts after the refusals can expect zero.
    ASSERT_TRUE(Svc().DeleteAttachment(user_id_, memory_id_, (*v)["id"].get<int64_t>()));
  }

  // Makefile shows that a name without extension is not accepted in general, as Dockerfile is.
  // folder.md has an accepted suffix but is a directory. The message for a missing file repeats
  // the path as it was given and does not show where the workspace lies.
  struct Refused {
    std::string path, error;
  } refused[] = {
      {"Makefile", "暂不支持附件格式：Makefile"},
      {"x.doc", "暂不支持附件格式：x.doc"},
      {"folder.md", "附件必须是文件: folder.md"},
      {"../other/x.txt", "路径不在已授权文件夹内"},
      {outside.Join("secret.txt"), "路径不在已授权文件夹内"},
      {"missing.txt", "读取附件失败: stat missing.txt: no such file or directory"},
  };
  for (const auto& c : refused) {
    auto v = Attach(c.path);
    ASSERT_FALSE(v) << c.path;
    EXPECT_EQ(v.error().message, c.error);
  }
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(StoredFiles(), 0u) << "no copy outlives a refusal";

  // Another user's entry: the copy is made, refused at the insert and removed again.
  auto foreign = Svc().AddAttachmentFromPath(other_id_, memory_id_, "pic.png", 0, session_);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "记忆不存在");
  // The copy is filed under the user who asked, not the entry's owner, so that user's folder is
  // the one that must be empty.
  EXPECT_EQ(StoredFiles(other_id_), 0u);
}

TEST_F(MemoryAttachmentsTest, NineAtMostAlsoWhenAddedAtOnce) {
  // The URL is given ready-made and names no stored file, so the threads compete for the places
  // among the rows and nothing else.
  const mem::NewAttachment file{.file_name = "a.txt", .file_url = "/static/uploads/memories/a.txt"};
  std::atomic<int> added{0}, full{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      auto v = Svc().AddAttachment(user_id_, memory_id_, file);
      if (v) ++added;
      else if (v.error().message == "每条记忆最多上传 9 个附件") ++full;
    });
  for (auto& t : threads) t.join();
  // Nine added and seven refused account for all 16 threads, so none of them ended with another
  // error, such as a busy database.
  EXPECT_EQ(added.load(), 9);
  EXPECT_EQ(full.load(), 7);
  EXPECT_EQ(Rows(), 9);

  Put("tenth.txt", "10");
  auto tenth = Attach("tenth.txt", 9);
  ASSERT_FALSE(tenth);
  EXPECT_EQ(tenth.error().message, "每条记忆最多上传 9 个附件");
  // The nine rows before brought no files with them, so a file found here could only be a copy
  // left by the refused tenth.
  EXPECT_EQ(StoredFiles(), 0u);

  // The first entry is full by now; a fresh one keeps the limit from answering in place of the
  // check under test.
  const int64_t other_memory = EntryId(user_id_, "empty");
  // A name or URL of blanks counts as missing. An entry of another user gets the same answer as an
  // id of 0, so the caller cannot tell that it exists.
  struct Case {
    int64_t user, memory;
    mem::NewAttachment in;
    std::string error;
  } cases[] = {
      {user_id_, other_memory, {.file_name = " ", .file_url = "/u"}, "附件信息不完整"},
      {user_id_, other_memory, {.file_name = "a", .file_url = "  "}, "附件信息不完整"},
      {other_id_, other_memory, file, "记忆不存在"},
      {user_id_, 0, file, "记忆不存在"},
      {0, other_memory, file, "记忆不存在"},
  };
  for (const auto& c : cases) {
    auto v = Svc().AddAttachment(c.user, c.memory, c.in);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, c.error);
  }
}

// Links below the workspace or the memory store lead nowhere outside: an attachment is not
// copied from outside, and removing one removes nothing there.
TEST_F(MemoryAttachmentsTest, LinksLeadingOutsideAreNeitherReadNorRemovedThrough) {
  namespace fs = std::filesystem;
  TempDir outside;
  outside.Write("secret.txt", "secret");
  outside.Write("folder/secret.txt", "secret");
  // Nothing has been put into the workspace in this test, so its folder is made here before the
  // links.
  fs::create_directories(root_);
  fs::create_symlink(outside.Join("secret.txt"), root_ + "/leak.txt");
  fs::create_directory_symlink(outside.Join("folder"), root_ + "/leak");
  // The link is once the file itself and once a folder on the way, the latter given both as a
  // relative and as an absolute path.
  for (const std::string& path : std::vector<std::string>{"leak.txt", "leak/secret.txt", root_ + "/leak/secret.txt"}) {
    auto v = Attach(path);
    ASSERT_FALSE(v) << path;
    EXPECT_EQ(v.error().message, ws::kNotAuthorized) << path;
  }
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(StoredFiles(), 0u);

  // The entry's folder in the store swapped for a link to an outside folder.
  Put("pic.png", "\x89PNG\r\n\x1a\n");
  auto pic = Attach("pic.png");
  ASSERT_TRUE(pic) << pic.error().message;
  const std::string folder = mem::AttachmentDir(user_id_, memory_id_);
  const std::string name = fs::path(StoredPath(*pic)).filename();
  // The outside folder gets a file of the very name the attachment has, so a removal that followed
  // the link would find it and delete it.
  outside.Write("store/" + name, "kept");
  // The real folder has to go first, because a link cannot be made under a name that is taken.
  fs::remove_all(folder);
  fs::create_directory_symlink(outside.Join("store"), folder);
  auto removed = mem::RemoveAttachmentFile((*pic)["file_url"].get<std::string>());
  EXPECT_FALSE(removed);
  EXPECT_EQ(ReadFile(outside.Join("store/" + name)), "kept");
}

TEST_F(MemoryAttachmentsTest, RemovalStaysInTheMemoryStore) {
  Put("pic.png", "\x89PNG\r\n\x1a\n");
  auto pic = Attach("pic.png");
  ASSERT_TRUE(pic);
  const std::string stored = StoredPath(*pic);
  const std::string conf = server_.StaticDir() + "/conf/default.ini";
  const std::string upload = server_.StaticDir() + "/uploads/2025/x.png";
  std::filesystem::create_directories(server_.StaticDir() + "/uploads/2025");
  std::ofstream(upload) << "x";

  // The URLs cover a place outside the memory store, ways out of it through .., a missing leading
  // slash and the store's own folder without a file. Two of the targets are checked on disk
  // afterwards, so a refusal that deleted first would be noticed.
  for (const std::string url : {"/static/uploads/2025/x.png", "/static/uploads/memories/../2025/x.png",
                                "/static/uploads/memories/../../conf/default.ini", "static/uploads/memories/1/2/x",
                                "/static/uploads/memories/", "/static/uploads/memories/../../../../etc/hostname"}) {
    auto r = mem::RemoveAttachmentFile(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message, "附件地址不合法");
  }
  EXPECT_TRUE(std::filesystem::exists(conf));
  EXPECT_TRUE(std::filesystem::exists(upload));

  // Blanks around the URL are cut before it is checked.
  EXPECT_TRUE(mem::RemoveAttachmentFile(" " + (*pic)["file_url"].get<std::string>() + " "));
  EXPECT_FALSE(std::filesystem::exists(stored));
  EXPECT_TRUE(mem::RemoveAttachmentFile((*pic)["file_url"].get<std::string>())) << "already gone counts as removed";

  // Deleting the attachment whose file is gone still succeeds; a second delete finds nothing.
  const int64_t id = (*pic)["id"].get<int64_t>();
  // The wrong user gets the answer of an attachment that does not exist, and the row stays, as the
  // owner's delete right after shows.
  auto foreign = Svc().DeleteAttachment(other_id_, memory_id_, id);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "附件不存在");
  auto removed = Svc().DeleteAttachment(user_id_, memory_id_, id);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ((*removed)["id"], id);
  EXPECT_EQ(Svc().DeleteAttachment(user_id_, memory_id_, id).error().message, "附件不存在");
}

TEST_F(MemoryAttachmentsTest, DeletingTheEntryRemovesRowsAndFiles) {
  Put("pic.png", "\x89PNG\r\n\x1a\n");
  Put("a.txt", "a");
  auto pic = Attach("pic.png", 0);
  auto txt = Attach("a.txt", 1);
  ASSERT_TRUE(pic && txt);
  ASSERT_EQ(::unlink(StoredPath(*txt).c_str()), 0) << "a file already missing on disk";

  EXPECT_EQ(Svc().Delete(other_id_, memory_id_).error().message, "记忆不存在");
  // The refused delete must not have touched the attachments on its way to the refusal.
  EXPECT_EQ(Rows(), 2);
  ASSERT_TRUE(Svc().Delete(user_id_, memory_id_));
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(StoredFiles(), 0u);
  // A failed query counts as true here, so it fails the check and does not pass for a deleted
  // entry.
  EXPECT_FALSE(db::Query(DB(), agent::model::MemoryEntryModel()).Where("id = ?", {db::V(memory_id_)}).Exists().value_or(true));
  EXPECT_EQ(Svc().Delete(user_id_, memory_id_).error().message, "记忆不存在");
}

TEST_F(MemoryAttachmentsTest, FilesAreServedToTheirOwnerOnly) {
  // The word after the signature is what the refused answers are searched for at the end of the
  // test.
  Put("pic.png", "\x89PNG\r\n\x1a\nimage");
  Put("page.html", "<html><script>alert(1)</script></html>");
  auto pic = Attach("pic.png", 0);
  auto page = Attach("page.html", 1);
  ASSERT_TRUE(pic && page);
  const std::string pic_url = (*pic)["file_url"].get<std::string>();
  const std::string page_url = (*page)["file_url"].get<std::string>();

  auto as_owner = Get(server_.URL(pic_url), {{"Authorization", "Bearer " + user_}});
  EXPECT_EQ(as_owner.status, 200);
  EXPECT_EQ(as_owner.body, "\x89PNG\r\n\x1a\nimage");
  EXPECT_EQ(as_owner.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(as_owner.Header("Content-Type"), "image/png");
  // The token is accepted as a query parameter as well as in the header.
  EXPECT_EQ(Get(server_.URL(pic_url + "?access_token=" + user_)).status, 200);

  auto html = Get(server_.URL(page_url + "?access_token=" + user_));
  EXPECT_EQ(html.status, 200);
  // The page contains a script and is shown inline, as the empty Content-Disposition tells. The
  // sandbox policy makes the browser run no scripts in it and treat it as a foreign origin.
  EXPECT_EQ(html.Header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(html.Header("Content-Disposition"), "");
  EXPECT_EQ(html.Header("X-Content-Type-Options"), "nosniff");

  // The last case below cuts the user id and its slash off this prefix's length: for user 7 the
  // rest of the URL starts at "7/". That gives /static/uploads//memories/7/..., a doubled slash
  // that must not get around the owner check.
  const std::string folder = "/static/uploads/memories/" + std::to_string(user_id_) + "/";
  struct Case {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
  } refused[] = {
      {pic_url, {}},
      {pic_url, {{"Authorization", "Bearer " + other_}}},
      {pic_url + "?access_token=" + other_, {}},
      {pic_url + "?access_token=not-a-token", {}},
      {pic_url, {{"Authorization", "Bearer " + admin_}}},
      {"/static/uploads//memories/" + pic_url.substr(folder.size() - std::to_string(user_id_).size() - 1),
       {{"Authorization", "Bearer " + other_}}},
  };
  // A missing, invalid or foreign token gets 404, and so does the admin's, so the answer does not
  // tell whether the file exists.
  for (const auto& c : refused) {
    auto r = Get(server_.URL(c.url), c.headers);
    EXPECT_EQ(r.status, 404) << c.url;
    EXPECT_EQ(r.body.find("image"), std::string::npos) << c.url;
  }
}

}  // namespace
}  // namespace orv::test
