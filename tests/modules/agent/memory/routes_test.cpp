// The memory routes over real HTTP: uploads stored below the static folder and served back to
// their owner, listings by tag, the heat map and changes of an entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modules/agent/memory/answers.h"
#include "modules/agent/memory/core/memory_fixture.h"
#include "modules/agent/memory/core/tag_index.h"
#include "platform/core/strings.h"
#include "support/file_size_limit.h"
#include "support/held_write_lock.h"

namespace orv::test {
namespace {

// Sends real requests to a running server and checks each answer against the two places an upload
// leaves traces: the attachment rows and the files below the static folder. Setup often goes
// through the service directly, which is quicker and can make states the routes would not, such as
// rows without files. Some tests hold the database's write lock or limit the file size while a
// request runs, to see what is left behind. The last test uses a server that soon stops waiting
// for the lock.
constexpr size_t kFileLimit = 50 * 1024 * 1024;
// The first bytes of a PNG image: its signature and the start of the header chunk.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(32, '\0');

class MemoryRoutesTest : public MemoryTest {
 protected:
  // The id is text, so a caller can pass whatever belongs in the path. The content type comes from
  // Multipart together with the body, because it has to name the boundary used there.
  HttpResponse Upload(const std::string& token, const std::string& memory_id, const std::vector<FormPart>& parts) {
    auto [type, body] = Multipart(parts);
    return Call("POST", "/api/agent/memories/" + memory_id + "/attachments", token, body, type);
  }
  // Counts regular files at any depth, staged temporaries included, so leftovers of a failed
  // upload show too. Before the first upload the folder may not exist; the error code then turns
  // that into 0 instead of an exception.
  size_t StoredFiles() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(server_.StaticDir() + "/uploads/memories", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); ++it)
      n += it->is_regular_file() ? 1 : 0;
    return n;
  }
  // A failed query gives -1, which matches no expected count.
  int64_t Attachments(int64_t memory_id) {
    auto rows = DB().Query("SELECT COUNT(*) AS n FROM agent_memory_attachments WHERE memory_id = ?", {db::V(memory_id)});
    return rows && !rows->empty() ? rows->front().Int("n") : -1;
  }
  // Rows of files that were never stored, so that the entry holds n attachments.
  void Fill(int64_t memory_id, int n) {
    // Adds rows only, so StoredFiles does not change. The entry must belong to user_id_. A failed
    // ASSERT leaves just this helper; the calling test goes on.
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(Svc().AddAttachment(user_id_, memory_id,
                                      {.file_name = "old.txt", .file_url = "/static/uploads/memories/x/old.txt"}));
  }
  // Returns the ids in the order listed, so comparisons also check the sorting.
  std::vector<int64_t> ListedIds(const std::string& query) {
    Json page = Mine("GET", "/api/agent/memories?" + query);
    std::vector<int64_t> ids;
    for (const auto& item : page["items"]) ids.push_back(item["id"].get<int64_t>());
    return ids;
  }
};

FormPart File(std::string name, size_t size = 8, std::string field = "files", std::string type = "text/plain") {
  return {std::move(field), std::move(name), std::move(type), std::string(size, 'a')};
}

std::vector<FormPart> Files(int n) {
  std::vector<FormPart> parts;
  for (int i = 0; i < n; ++i) parts.push_back(File("f" + std::to_string(i) + ".txt"));
  return parts;
}

// The defaults describe an accepted upload of one file to the user's own entry, so a case names
// only what differs. A mime left unset is not checked.
struct UploadCase {
  std::string name;
  std::vector<FormPart> parts;
  int already_attached = 0;
  bool foreign_memory = false;
  int status = 201;
  std::string detail;                    // on a refusal
  std::vector<std::string> stored_names;  // "file_name" of each stored attachment, in order
  std::vector<std::string> stored_ends;   // how each stored "file_url" ends
  std::optional<std::string> mime;       // of the first stored attachment
};

TEST_F(MemoryRoutesTest, UploadsAreCheckedWholeStoredInOrderAndTakenBackOnFailure) {
  // Nine files is the limit for an entry as a whole, so three more on top of seven are refused
  // completely instead of filling the two free places. Where a good file comes before a bad one,
  // the good one must not be kept either. Types are settled in order: the table by extension, then
  // the client's declared type without its parameters, then the first bytes.
  const std::vector<UploadCase> cases = {
      {.name = "ten files", .parts = Files(10), .status = 400, .detail = "每条记忆最多上传 9 个附件"},
      {.name = "three more than the seven held",
       .parts = Files(3),
       .already_attached = 7,
       .status = 400,
       .detail = "每条记忆最多上传 9 个附件"},
      {.name = "nine at once", .parts = Files(9), .stored_names = {"f0.txt", "f1.txt", "f2.txt", "f3.txt", "f4.txt",
                                                                "f5.txt", "f6.txt", "f7.txt", "f8.txt"}},
      {.name = "field file", .parts = {File("one.md", 8, "file")}, .stored_names = {"one.md"}, .stored_ends = {"-0.md"}},
      {.name = "files wins over file",
       .parts = {File("a.md", 8, "file"), File("b.md", 8, "files")},
       .stored_names = {"b.md"}},
      {.name = "no file", .parts = {{"files", "", "", "not a file"}}, .status = 400, .detail = "请选择附件"},
      {.name = "exactly 50 MiB", .parts = {File("big.txt", kFileLimit)}, .stored_names = {"big.txt"}},
      {.name = "one byte more, after a good one",
       .parts = {File("small.txt"), File("big.txt", kFileLimit + 1)},
       .status = 400,
       .detail = "附件 big.txt 超过大小限制"},
      {.name = "upper-case extension", .parts = {File("report.PDF")}, .stored_names = {"report.PDF"},
       .stored_ends = {"-0.pdf"}, .mime = "application/pdf"},
      {.name = "Dockerfile in a folder",
       .parts = {File("docker/Dockerfile")},
       .stored_names = {"Dockerfile"},
       .stored_ends = {"-0.dockerfile"}},
      {.name = "an old office format",
       .parts = {File("a.txt"), File("notes.doc")},
       .status = 400,
       .detail = "暂不支持附件格式：notes.doc"},
      {.name = "PNG declared as bytes",
       .parts = {{"files", "shot.png", "application/octet-stream", kPNG}},
       .stored_names = {"shot.png"},
       .mime = "image/png"},
      {.name = "declared type of an extension the table lacks",
       .parts = {File("App.vue", 8, "files", "text/x-vue; charset=utf-8")},
       .mime = "text/x-vue"},
      {.name = "sniffed when neither the table nor the client says",
       .parts = {{"files", "page.vue", "", "<html><body>hi</body></html>"}},
       .mime = "text/html; charset=utf-8"},
      {.name = "another user's memory",
       .parts = Files(2),
       .foreign_memory = true,
       .status = 400,
       .detail = "记忆不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = EntryId(c.foreign_memory ? other_id_ : user_id_, "entry of " + c.name);
    Fill(id, c.already_attached);
    // All cases share one server and earlier files stay, so only the difference means anything.
    const size_t files_before = StoredFiles();

    auto r = Upload(user_, std::to_string(id), c.parts);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 201) {
      EXPECT_EQ(Detail(r), c.detail);
      // A refusal leaves both the rows and the files exactly as they were before the request.
      EXPECT_EQ(Attachments(id), c.already_attached);
      EXPECT_EQ(StoredFiles(), files_before);
      continue;
    }
    const Json stored = Parse(r)["attachments"];
    // A case that lists no names still expects one stored file.
    const size_t expected = c.stored_names.empty() ? 1 : c.stored_names.size();
    ASSERT_EQ(stored.size(), expected) << r.body;
    // Compared without already_attached, because the accepted cases start from an entry with no
    // attachments.
    EXPECT_EQ(Attachments(id), static_cast<int64_t>(expected));
    EXPECT_EQ(StoredFiles(), files_before + expected);
    for (size_t i = 0; i < c.stored_names.size(); ++i) EXPECT_EQ(stored[i]["file_name"], c.stored_names[i]);
    // The stored name ends in a number, 0 for the first file, and the lower-cased extension:
    // "report.PDF" ends in "-0.pdf" while its file_name keeps the client's spelling.
    for (size_t i = 0; i < c.stored_ends.size(); ++i)
      EXPECT_TRUE(str::EndsWith(stored[i]["file_url"].get<std::string>(), c.stored_ends[i])) << stored[i];
    const std::string url = stored[0]["file_url"];
    EXPECT_TRUE(str::StartsWith(url, "/static/uploads/memories/" + std::to_string(user_id_) + "/" + std::to_string(id) + "/"));
    // Compares the first stored file with the last part sent. That works because the parts of each
    // accepted case have the same size; a case with mixed sizes would need another check.
    EXPECT_EQ(stored[0]["file_size"], c.parts.back().data.size());
    if (c.mime) {
      EXPECT_EQ(stored[0]["mime_type"], *c.mime);
      // An image serves as its own thumbnail; other types get an empty string.
      EXPECT_EQ(stored[0]["thumbnail_url"], str::StartsWith(*c.mime, "image/") ? url : "");
    }
  }
}

TEST_F(MemoryRoutesTest, AnAttachmentIsServedToItsOwnerOnlyAndGoesWithItsRoute) {
  const int64_t id = EntryId(user_id_, "with a picture");
  auto r = Upload(user_, std::to_string(id), {{"files", "shot.png", "application/octet-stream", kPNG}});
  ASSERT_EQ(r.status, 201) << r.body;
  const Json a = Parse(r)["attachments"][0];
  const std::string url = a["file_url"];

  auto own = Get(server_.URL(url), {{"Authorization", "Bearer " + user_}});
  EXPECT_EQ(own.status, 200);
  // The picture holds zero bytes, so equality also shows that the body is not cut at the first
  // one.
  EXPECT_EQ(own.body, kPNG);
  // Another user and a request without a token both get 404, the same as for a file that does not
  // exist.
  EXPECT_EQ(Get(server_.URL(url), {{"Authorization", "Bearer " + other_}}).status, 404);
  EXPECT_EQ(Get(server_.URL(url)).status, 404);

  const std::string path = "/api/agent/memories/" + std::to_string(id) + "/attachments/" + std::to_string(a["id"].get<int64_t>());
  // Tried before the owner's delete, which then succeeds and so proves that this one removed
  // nothing.
  EXPECT_EQ(Call("DELETE", path, other_).status, 404);
  EXPECT_EQ(Mine("DELETE", path), Json({{"success", true}}));
  EXPECT_EQ(StoredFiles(), 0u);
  auto again = Call("DELETE", path, user_);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Detail(again), "附件不存在");
}

TEST_F(MemoryRoutesTest, AnEntrysFolderGoesWithItsLastFile) {
  auto folder_of = [&](int64_t id) {
    return server_.StaticDir() + "/uploads/memories/" + std::to_string(user_id_) + "/" + std::to_string(id);
  };
  const int64_t id = EntryId(user_id_, "two files");
  auto r = Upload(user_, std::to_string(id), Files(2));
  ASSERT_EQ(r.status, 201) << r.body;
  const Json stored = Parse(r)["attachments"];
  ASSERT_EQ(stored.size(), 2u);
  const std::string attachments = "/api/agent/memories/" + std::to_string(id) + "/attachments/";
  // Deletes the files one at a time: the folder has to outlive the first and go with the second.
  ASSERT_EQ(Call("DELETE", attachments + std::to_string(stored[0]["id"].get<int64_t>()), user_).status, 200);
  EXPECT_TRUE(std::filesystem::is_directory(folder_of(id)));  // the other file is still there
  ASSERT_EQ(Call("DELETE", attachments + std::to_string(stored[1]["id"].get<int64_t>()), user_).status, 200);
  EXPECT_FALSE(std::filesystem::exists(folder_of(id)));

  const int64_t deleted = EntryId(user_id_, "deleted whole");
  ASSERT_EQ(Upload(user_, std::to_string(deleted), Files(2)).status, 201);
  // Makes sure the folder was there, since otherwise its absence after the delete would prove
  // nothing.
  ASSERT_TRUE(std::filesystem::is_directory(folder_of(deleted)));
  EXPECT_EQ(Mine("DELETE", "/api/agent/memories/" + std::to_string(deleted)), Json({{"success", true}}));
  EXPECT_FALSE(std::filesystem::exists(folder_of(deleted)));
}

// An attachment's file comes into place only once its row is written: while the row waits for
// the database, the file is a staged temporary (which the start's sweep removes after a kill),
// never a file in the store that no row names.
TEST_F(MemoryRoutesTest, NoAttachmentFileIsInPlaceBeforeItsRow) {
  const int64_t id = EntryId(user_id_, "slow row");
  const std::string folder =
      server_.StaticDir() + "/uploads/memories/" + std::to_string(user_id_) + "/" + std::to_string(id);
  // Lists either the staged files, whose names begin with a dot, or those in place. A missing
  // folder gives an empty list, which is the state before the upload has written anything.
  auto entries = [&](bool staged) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = e.path().filename();
      if (name.starts_with(".") == staged) names.push_back(name);
    }
    return names;
  };
  // Declared outside the block because the upload thread fills it and the checks after the join
  // read it.
  HttpResponse r;
  {
    // With the write lock taken here the row cannot be stored, which stretches the moment between
    // writing the file and writing its row. The server must wait longer for the lock than this
    // block holds it, or the upload would not end in 201.
    HeldWriteLock lock(server_.server().Settings().Sys.DB);
    // The request needs its own thread: it returns only after the lock is released below.
    std::thread upload([&] { r = Upload(user_, std::to_string(id), {File("notes.txt", 4096)}); });
    // The file is written before the row is tried: once it is there in some form, the request
    // waits for the lock.
    for (int i = 0; i < 300 && entries(true).empty() && entries(false).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above ends when a file appears, after at most 300 x 10 ms. This further pause gives
    // a file moved into place too early the time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable, which
    // ends the whole program.
    EXPECT_EQ(entries(false), std::vector<std::string>{}) << "a file in place whose row is not written";
    EXPECT_EQ(Attachments(id), 0);
    // Has to come before the join, because the upload cannot finish while the lock is held.
    lock.Release();
    upload.join();
  }
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(entries(false).size(), 1u);
  // The temporary has become the stored file; no copy stays under the dotted name.
  EXPECT_EQ(entries(true), std::vector<std::string>{});
  EXPECT_EQ(Attachments(id), 1);
}

// A disk that fills up while an attachment is written is the server's failure: 500 with the
// cause and the file as the client named it, never the machine's path; nothing is kept. The
// disk fills while the body is kept (a large body is kept in the private folder before the
// route reads it) or while the attachment is written.
TEST_F(MemoryRoutesTest, AnAttachmentTheDiskCannotHoldIsTheServersFailure) {
  const int64_t id = EntryId(user_id_, "full disk");
  HttpResponse r;
  {
    // The limit of 10 MiB lies below the 12 MiB sent, and both are under the 50 MiB allowed for an
    // attachment, so the write fails and not the size check. The block ends the limit before the
    // results are read.
    FileSizeLimit full_disk(size_t{10} << 20);
    r = Upload(user_, std::to_string(id), {File("big.txt", size_t{12} << 20)});
  }
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(Detail(r).starts_with("附件 big.txt 保存失败：") || Detail(r).ends_with("the body could not be stored"))
      << r.body;
  // The text of a failed write easily carries the full path, so the answer is searched for the
  // static folder.
  EXPECT_EQ(Detail(r).find(server_.StaticDir()), std::string::npos) << r.body;
  EXPECT_EQ(StoredFiles(), 0u);
  EXPECT_EQ(Attachments(id), 0);
}

TEST_F(MemoryRoutesTest, RefusalsAnswerWithTheirRoutesStatus) {
  const int64_t mine = EntryId(user_id_, "mine");
  const std::string entry = "/api/agent/memories/" + std::to_string(mine);
  // The same text comes with different statuses: an unreadable id gives 400 when attaching or
  // changing but 404 when deleting. Attaching to "abc" with an empty body reports the entry and
  // not the form, so the id is checked first. A field of the wrong type is named in the message,
  // while a body that is no object gets only the general one.
  struct Case {
    std::string method, path, body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/agent/memories/abc/attachments", "", 400, "记忆不存在"},
      {"POST", entry + "/attachments", "not a form", 400, "附件上传失败或文件总大小超过限制"},
      {"PATCH", "/api/agent/memories/abc", R"({"content":"x"})", 400, "记忆不存在"},
      {"DELETE", "/api/agent/memories/abc", "", 404, "记忆不存在"},
      {"DELETE", "/api/agent/memories/-1", "", 404, "记忆不存在"},
      {"POST", "/api/agent/memories", R"({"content":5})", 400, "请求参数格式错误：字段 \"content\" 应为 string"},
      {"POST", "/api/agent/memories", "[]", 400, "请求参数格式错误"},
      {"POST", "/api/agent/memories", R"({"content":"  "})", 400, "记录内容不能为空"},
      {"PATCH", entry, R"({"status":"done"})", 400, "状态只能是 pending 或 confirmed"},
      {"PATCH", entry, R"({"status":1})", 400, "请求参数格式错误：字段 \"status\" 应为 string"},
      {"GET", "/api/agent/memories?start_date=2024-13-01", "", 400, "日期格式无效，请使用 YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    // Attachment posts declare a form with a boundary, so "not a form" fails because of its body
    // and not because of its content type.
    auto r = c.method == "POST" && str::EndsWith(c.path, "/attachments")
                 ? Call(c.method, c.path, user_, c.body, "multipart/form-data; boundary=zz")
                 : Call(c.method, c.path, user_, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Detail(r), c.detail);
  }
  // An empty token, that is no login, is answered with 401.
  EXPECT_EQ(Call("GET", "/api/agent/memories", "").status, 401);
}

// A search text as long as a request's target carries is searched; one longer than the store
// matches as a pattern cannot reach the route and is refused as an over-long target, never 500.
TEST_F(MemoryRoutesTest, ASearchTextLongerThanTheStoreMatchesIsRefused) {
  const size_t carried = 12'000;
  // The entry holds 12,010 times "x" between two other letters, so the 12,000 searched for are
  // found inside the text and not as the whole of it.
  const int64_t id = EntryId(user_id_, "a" + std::string(carried + 10, 'x') + "b");
  EntryId(user_id_, "short");

  EXPECT_EQ(ListedIds("query=" + std::string(carried, 'x')), std::vector<int64_t>{id});
  // A pattern that finds text anywhere has a wildcard at each end, which leaves two bytes less for
  // the text itself.
  const size_t longest = static_cast<size_t>(db::kLikePatternBytes) - 2;
  for (size_t size : {longest + 1, longest + 5000}) {
    auto r = Call("GET", "/api/agent/memories?query=" + std::string(size, 'x'), user_);
    EXPECT_EQ(r.status, 414) << size << ": " << r.body.substr(0, 200);
  }
}

TEST_F(MemoryRoutesTest, CreatedEntriesAreManualAndDeletedWithTheirFiles) {
  auto r = Call("POST", "/api/agent/memories", user_,
                Json{{"content", "买菜 #家"}, {"memory_date", "2025-03-14 09:30"}, {"entry_type", "todo"}, {"x", 1}});
  ASSERT_EQ(r.status, 201) << r.body;
  const Json e = Parse(r);
  EXPECT_EQ(e["source"], "manual");
  EXPECT_EQ(e["entry_type"], "reminder");
  EXPECT_EQ(e["memory_date"], "2025-03-14 09:30");
  EXPECT_EQ(e["tags"], Json::array({"家"}));
  // A missing session reads as an empty string, a missing role as null; clients have to handle
  // both.
  EXPECT_EQ(e["session_id"], "");
  EXPECT_TRUE(e["role_id"].is_null());

  const std::string id = std::to_string(e["id"].get<int64_t>());
  ASSERT_EQ(Upload(user_, id, Files(2)).status, 201);
  EXPECT_EQ(StoredFiles(), 2u);
  // Another user's delete comes first; the owner's delete right after it still finds the entry.
  EXPECT_EQ(Call("DELETE", "/api/agent/memories/" + id, other_).status, 404);
  EXPECT_EQ(Mine("DELETE", "/api/agent/memories/" + id), Json({{"success", true}}));
  // Deleting the entry takes along both the files on disk and, as checked next, their rows.
  EXPECT_EQ(StoredFiles(), 0u);
  EXPECT_EQ(Attachments(e["id"].get<int64_t>()), 0);
}

TEST_F(MemoryRoutesTest, TagValuesAndATagListSelectTheSameEntries) {
  // Three entries share the two tags between them, and only this one has both, so a filter that
  // accepted either tag would list more.
  const int64_t both = EntryId(user_id_, "#Work and #home");
  const int64_t work = EntryId(user_id_, "only #work");
  EntryId(user_id_, "only #home");
  EntryId(other_id_, "#work #home of someone else");

  const std::vector<int64_t> expected = {both};
  // Repeated "tag" values must all match. In "tags" the commas separate the values, and spaces and
  // a leading mark (%23 is "#") are dropped, so the three queries mean the same.
  EXPECT_EQ(ListedIds("tag=work&tag=HOME"), expected);
  EXPECT_EQ(ListedIds("tags=%23work,home"), expected);
  EXPECT_EQ(ListedIds("tags=work%20%20,%20%23Home"), expected);
  // "tag" wins over "tags".
  EXPECT_EQ(ListedIds("tag=work&tags=nothing"), std::vector<int64_t>({work, both}));
  // The second page of one still reports both matches in its total.
  Json page = Mine("GET", "/api/agent/memories?tag=work&limit=1&offset=1");
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["items"].size(), 1u);
}

// The filter reads an index of the tags' normal forms: it follows a changed content, forgets a
// deleted entry, folds the case of any script, and an index made on an older database holds the
// tags of the entries stored before it.
TEST_F(MemoryRoutesTest, TheTagIndexFollowsEveryChangeOfTheEntries) {
  const int64_t apples = EntryId(user_id_, "#Äpfel kaufen");
  const int64_t changed = EntryId(user_id_, "#work first");
  const int64_t deleted = EntryId(user_id_, "#work too");
  EXPECT_EQ(ListedIds("tag=äpfel"), std::vector<int64_t>({apples}));

  // The new content takes the entry out of #work and puts it under #home.
  ASSERT_EQ(Call("PATCH", "/api/agent/memories/" + std::to_string(changed), user_, Json{{"content", "#home now"}}).status, 200);
  ASSERT_EQ(Call("PATCH", "/api/agent/memories/" + std::to_string(deleted), user_, Json{{"status", "confirmed"}}).status, 200)
      << "a change that leaves the content keeps the tags";
  EXPECT_EQ(ListedIds("tag=work"), std::vector<int64_t>({deleted}));
  EXPECT_EQ(ListedIds("tag=home"), std::vector<int64_t>({changed}));
  ASSERT_EQ(Call("DELETE", "/api/agent/memories/" + std::to_string(deleted), user_).status, 200);
  EXPECT_EQ(ListedIds("tag=work"), std::vector<int64_t>());
  // Counts the index rows directly, because a listing would not show rows left behind for an entry
  // that is gone.
  auto left = Ctx().db->Query("SELECT COUNT(*) AS n FROM agent_memory_tags WHERE memory_id = ?", {db::V(deleted)});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->front().Int("n"), 0);

  // Puts the database in the state before the index existed; the entries themselves stay.
  ASSERT_TRUE(Ctx().db->Exec("DROP TABLE agent_memory_tags"));
  // Rebuilds the table from the stored entries in one write transaction, so the listings below
  // depend on what the migration read from them.
  ASSERT_TRUE(Ctx().db->ImmediateTransaction([](db::Tx& tx) { return agent::memory::MigrateTagIndex(tx); }));
  // The upper-case umlaut matches only if case folding goes beyond ASCII, here for tags filled in
  // by the migration.
  EXPECT_EQ(ListedIds("tag=ÄPFEL"), std::vector<int64_t>({apples}));
  EXPECT_EQ(ListedIds("tag=home"), std::vector<int64_t>({changed}));
}

// A content of thousands of distinct hashtags keeps the first hundred; a listing filters by at
// most twenty distinct tags (repeats and letter case count once).
TEST_F(MemoryRoutesTest, TagsKeptPerEntryAndFilterTermsPerQueryAreCapped) {
  std::string content = "many";
  for (int i = 0; i < 5000; ++i) content += " #t" + std::to_string(i);
  auto r = Call("POST", "/api/agent/memories", user_, Json{{"content", content}});
  ASSERT_EQ(r.status, 201) << r.body.substr(0, 200);
  const Json tags = Parse(r)["tags"];
  // The cap shortens the tag list and does not refuse the entry: t0 to t99 stay, the rest of the
  // 5000 are dropped.
  ASSERT_EQ(tags.size(), agent::memory::kMaxTagsPerMemory);
  EXPECT_EQ(tags.front(), "t0");
  EXPECT_EQ(tags.back(), "t" + std::to_string(agent::memory::kMaxTagsPerMemory - 1));
  const int64_t id = Parse(r)["id"].get<int64_t>();

  // Builds "tag=T0&tag=T1..." with n distinct values; the prefix picks the spelling.
  auto filter = [](size_t n, const std::string& prefix) {
    std::string query;
    for (size_t i = 0; i < n; ++i) query += (i ? "&" : "") + std::string("tag=") + prefix + std::to_string(i);
    return query;
  };
  EXPECT_EQ(ListedIds(filter(agent::memory::kMaxFilterTags, "T")), std::vector<int64_t>({id}));
  // Forty values but twenty distinct tags: "t0" and "#T0" are brought to one form before they are
  // counted.
  EXPECT_EQ(ListedIds(filter(agent::memory::kMaxFilterTags, "t") + "&" + filter(agent::memory::kMaxFilterTags, "%23T")), std::vector<int64_t>({id}))
      << "the same tags again in other forms";
  // The extra tag, t20, is one the entry does have, so only the number of tags can be the reason
  // for the refusal.
  auto refused = Call("GET", "/api/agent/memories?" + filter(agent::memory::kMaxFilterTags + 1, "t"), user_);
  EXPECT_EQ(refused.status, 400) << refused.body;
  // The number is written out in the message, so a changed kMaxFilterTags needs this text changed
  // too.
  EXPECT_EQ(Parse(refused)["detail"], "最多按 20 个标签筛选");
}

TEST_F(MemoryRoutesTest, ContentOfOnlyRepeatedTagsCostsAboutWhatPlainTextDoesAndWritesNoLog) {
  std::string tags;
  // Each "#a" takes two characters, so half the maximum length in repeats fills the content as far
  // as allowed.
  for (size_t i = 0; i < agent::memory::kMaxContentLength / 2; ++i) tags += "#a";
  struct Outcome {
    HttpResponse answer;
    double seconds;
    std::string log;
  };
  // Measures one request and collects what is written to standard error meanwhile; the server runs
  // in this process, so its log lands there too.
  auto create = [&](const std::string& content) {
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    auto r = Call("POST", "/api/agent/memories", user_, Json{{"content", content}});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return Outcome{r, took.count(), ::testing::internal::GetCapturedStderr()};
  };
  // Plain text of the same length is the yardstick for both time and log, which keeps the test
  // free of fixed figures for a particular machine.
  const Outcome plain = create(std::string(tags.size(), 'a'));
  // The plain time counts as at least 0.1 s below, so this request has a full second or more and a
  // very quick baseline does not make the check fail by chance.
  const Outcome tagged = create(tags);
  ASSERT_EQ(plain.answer.status, 201);
  ASSERT_EQ(tagged.answer.status, 201) << tagged.answer.body.substr(0, 200);
  EXPECT_EQ(Parse(tagged.answer)["tags"], Json::array({"a"}));
  auto lines = [](const std::string& log) { return std::count(log.begin(), log.end(), '\n'); };
  // Equal line counts mean that the thousands of repeated tags add no log line of their own.
  EXPECT_EQ(lines(tagged.log), lines(plain.log)) << tagged.log.substr(0, 500);
  // Loose: the tags once took fifty times the plain text's time.
  EXPECT_LT(tagged.seconds, 10 * std::max(plain.seconds, 0.1)) << "plain text: " << plain.seconds << " s";
}

TEST_F(MemoryRoutesTest, AHeatMapOfAYearOutOfRangeEchoesItAndCountsTheCurrentYear) {
  EntryId(user_id_, "today");
  const Json current = Mine("GET", "/api/agent/memories/heatmap");
  // The new entry is the only activity, so the current year has exactly one day.
  ASSERT_EQ(current["days"].size(), 1u) << current;
  EXPECT_EQ(current["days"][0]["memory_count"], 1);

  const Json old = Mine("GET", "/api/agent/memories/heatmap?year=1999");
  // The answer repeats the year that was asked for although the days are this year's. A year that
  // is no number is replaced in the answer as well.
  EXPECT_EQ(old["year"], 1999);
  EXPECT_EQ(old["days"], current["days"]);
  EXPECT_EQ(Mine("GET", "/api/agent/memories/heatmap?year=abc")["year"], current["year"]);
  // 2001 is within range and merely has no entries, so it gives an empty list and does not fall
  // back to the current year.
  EXPECT_EQ(Mine("GET", "/api/agent/memories/heatmap?year=2001")["days"], Json::array());
}

TEST_F(MemoryRoutesTest, AnEmptyReminderClearsItAndReopensTheEntry) {
  const Json e = Entry(user_id_, {.content = "call", .reminder_at = "2030-01-02 08:00"});
  const std::string path = "/api/agent/memories/" + std::to_string(e["id"].get<int64_t>());
  // The entry is confirmed first, because a pending one would not show the reset that clearing the
  // reminder causes.
  ASSERT_EQ(Mine("PATCH", path, Json{{"status", "completed"}})["status"], "confirmed");

  // A null content means "not given" and leaves the text, whereas the empty reminder is a value
  // and clears it.
  const Json cleared = Mine("PATCH", path, Json{{"reminder_at", ""}, {"content", nullptr}});
  EXPECT_TRUE(cleared["reminder_at"].is_null());
  EXPECT_EQ(cleared["status"], "pending");
  EXPECT_EQ(cleared["entry_type"], "reminder");
  EXPECT_EQ(cleared["content"], "call");
  // An empty type is treated like an unknown one and becomes "note"; it does not mean "unchanged".
  EXPECT_EQ(Mine("PATCH", path, Json{{"entry_type", ""}})["entry_type"], "note");
  auto foreign = Call("PATCH", path, other_, Json{{"content", "mine now"}});
  // A change to another user's entry answers 400, where deleting one answers 404.
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(Detail(foreign), "记忆不存在");
}

// The short wait makes the server give up on a held lock quickly; with a long one each refused
// write would keep the test waiting.
class MemoryUnderAHeldLock : public BackofficeTest {
 protected:
  MemoryUnderAHeldLock() : BackofficeTest(kShortBusyWait) {}
};

// A write that the busy database did not take is the server's failure (503 with the cause),
// never the client's 400, and nothing changed.
TEST_F(MemoryUnderAHeldLock, WritesRefusedByTheDatabaseAnswer503) {
  // Made before any lock is held, so that there is an entry to change and a known state to compare
  // with.
  auto made = Call("POST", "/api/agent/memories", user_, Json{{"content", "原来的"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = std::to_string(Parse(made)["id"].get<int64_t>());
  struct Case {
    std::string method, path;
    Json body;
  };
  const Case cases[] = {
      {"POST", "/api/agent/memories", Json{{"content", "新的"}}},
      {"PATCH", "/api/agent/memories/" + id, Json{{"content", "改过的"}}},
  };
  for (const auto& c : cases) {
    // Taken anew for each case and released before the checks, so the listing at the end meets no
    // lock.
    HeldWriteLock lock(server_.server().Settings().Sys.DB);
    auto r = Call(c.method, c.path, user_, c.body);
    lock.Release();
    EXPECT_EQ(r.status, 503) << c.method << ": " << r.body;
    // The answer has to carry the database's own reason, not just a general failure.
    EXPECT_NE(Detail(r).find("locked"), std::string::npos) << c.method << ": " << r.body;
  }
  // One entry with its first text shows that neither the create nor the change was carried out
  // later, once the lock was gone.
  auto listed = Parse(Call("GET", "/api/agent/memories", user_));
  ASSERT_EQ(listed["total"], 1) << listed;
  EXPECT_EQ(listed["items"][0]["content"], "原来的");
}

}  // namespace
}  // namespace orv::test
