/*
 * Tests file uploads from the multipart form to the stored bytes, the database row and the address
 * that serves them again. A pure test covers how name, header and first bytes settle the extension
 * and type; the others go through a running server. Refusals are checked on several sides: the
 * answer, the row count and, where folders are involved, the disk or the log. The fixture sets
 * small size limits, so the bodies that exceed them stay short.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/backoffice_fixture.h"
#include "modules/base/file/file.h"
#include "platform/http/serve_headers.h"

namespace orv::test {
namespace {

class FileTest : public BackofficeTest {
 protected:
  // The batch limit is below twice the file limit, so two files that are each acceptable can still
  // be too much together.
  FileTest() : BackofficeTest("upload_max_file_bytes = 4096\nupload_max_batch_bytes = 6000") {}

  // Multipart also returns the content type, which has to travel with its body because it names
  // the boundary between the parts.
  HttpResponse Upload(const std::string& path, const std::vector<FormPart>& parts) {
    auto [type, body] = Multipart(parts);
    return Call("POST", path, user_, body, type);
  }
};

// Begins with FF D8 FF, the start of a JPEG, so the contents can contradict a name such as
// photo.PNG.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xDB", 4) + "jpeg-bytes";

TEST(UploadMetadata, ExtensionAndTypeRules) {
  struct Case {
    std::string name, header, head, ext, type;
  };
  // JPEG bytes outrank both name and header, so photo.PNG becomes .jpg and image/jpeg. Otherwise
  // the extension is the last suffix in lower case, .gz for a.tar.GZ, and a dot in a folder name
  // before a backslash does not count. The header type loses its spaces and anything after the
  // semicolon. Two bytes, FF D8, are too few to detect a JPEG, so fake.jpg without a header gets
  // no type.
  const std::vector<Case> cases = {
      {"photo.PNG", "image/png", kJpeg, ".jpg", "image/jpeg"},
      {"notes", "", "plain words", "", ""},
      {"a.tar.GZ", " application/gzip ; q=1", "x", ".gz", "application/gzip"},
      {"dir.v2\\file", "text/plain", "x", "", "text/plain"},
      {"short.jpg", "image/jpeg", "\xFF\xD8", ".jpg", "image/jpeg"},
      {"fake.jpg", "", "\xFF\xD8", ".jpg", ""},
  };
  for (const auto& c : cases) {
    auto m = base::file::NormalizeUploadMetadata(c.name, c.header, c.head);
    EXPECT_EQ(m.extension, c.ext) << c.name;
    EXPECT_EQ(m.mime_type, c.type) << c.name;
  }
}

TEST_F(FileTest, SingleUploadStoresTheFileUnderTheDay) {
  // Of two "file" parts the single upload takes the first. The folders in its filename are
  // dropped, which leaves photo.PNG as the original name.
  auto r = Upload("/api/file/upload", {{"file", "me/pics/photo.PNG", "image/png", kJpeg},
                                       {"file", "second.txt", "text/plain", "ignored"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json f = Parse(r);
  // The stored name is a 19-digit number plus the extension found from the bytes, here .jpg in
  // spite of the .PNG sent.
  EXPECT_TRUE(std::regex_match(f["file_name"].get<std::string>(), std::regex(R"(\d{19}\.jpg)"))) << f;
  EXPECT_TRUE(std::regex_match(f["file_path"].get<std::string>(), std::regex(R"(\d{4}/\d{2}/\d{2}/\d{19}\.jpg)")));
  EXPECT_EQ(f["original_name"], "photo.PNG");
  EXPECT_EQ(f["file_size"], kJpeg.size());
  EXPECT_EQ(f["upload_user_id"], 0);
  EXPECT_EQ(f["url"], "/static/uploads/files/" + f["file_path"].get<std::string>());
  EXPECT_EQ(ReadFile(server_.StaticDir() + "/uploads/files/" + f["file_path"].get<std::string>()), kJpeg);
  // Read from the raw text to see the order of members: these 14 characters show that created_at
  // comes first.
  EXPECT_EQ(r.body.substr(0, 14), "{\"created_at\":");

  // Neither a suffix nor a header type is given, so the stored name is digits alone and the type
  // stays empty.
  Json notes = Parse(Upload("/api/file/upload", {{"file", "notes", "", "plain"}}));
  EXPECT_TRUE(std::regex_match(notes["file_name"].get<std::string>(), std::regex(R"(\d+)")));
  EXPECT_EQ(notes["file_type"], "");

  const std::string id = std::to_string(f["id"].get<int64_t>());
  EXPECT_EQ(Parse(Call("GET", "/api/file/" + id, user_)), f);
  EXPECT_EQ(Parse(Call("DELETE", "/api/file/" + id, user_))["success"], true);
  EXPECT_EQ(Detail(Call("GET", "/api/file/" + id, user_)), "文件不存在");
  // The stored bytes stay on disk after the row is gone.
  EXPECT_EQ(Get(server_.URL(f["url"].get<std::string>())).body, kJpeg);
}

// A name whose extension holds "?" or "#" is answered with an address that fetches the file.
TEST_F(FileTest, TheAddressOfAStoredNameIsPercentEncoded) {
  auto r = Upload("/api/file/upload", {{"file", "a.x?y#z", "text/plain", "odd name"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json f = Parse(r);
  const std::string url = f["url"].get<std::string>();
  // Left as they are, "?" would start a query and "#" a fragment, and the request would ask for a
  // shorter name than the one on disk. Only the address is encoded; file_path keeps the raw
  // characters, as the read below relies on.
  EXPECT_EQ(url.find_first_of("?#"), std::string::npos) << url;
  EXPECT_EQ(ReadFile(server_.StaticDir() + "/uploads/files/" + f["file_path"].get<std::string>()), "odd name");
  auto fetched = Get(server_.URL(url));
  EXPECT_EQ(fetched.status, 200) << url;
  EXPECT_EQ(fetched.body, "odd name") << url;
}

TEST_F(FileTest, BatchUploadKeepsFormOrder) {
  // The lone "file" part is passed over because "files" parts are present; it must not disturb
  // their order either.
  Json three = Parse(Upload("/api/file/upload/batch", {{"files", "1.txt", "text/plain", "one"},
                                                       {"files", "2.txt", "text/plain", "two"},
                                                       {"file", "x.txt", "text/plain", "not taken"},
                                                       {"files", "3.txt", "text/plain", "three"}}));
  ASSERT_EQ(three.size(), 3u) << three;
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(three[i]["original_name"], std::to_string(i + 1) + ".txt");
  // Files of one request are stored within moments of each other, so their stamped names must
  // still differ.
  EXPECT_NE(three[0]["file_name"], three[1]["file_name"]);

  // Without any "files" part, the "file" parts are taken instead.
  Json fallback = Parse(Upload("/api/file/upload/batch", {{"file", "a.txt", "", "a"}, {"file", "b.txt", "", "b"}}));
  ASSERT_EQ(fallback.size(), 2u);
  EXPECT_EQ(fallback[1]["original_name"], "b.txt");
  // A batch with nothing to store is a success with an empty list, whereas the single upload
  // answers 400.
  auto none = Upload("/api/file/upload/batch", {{"other", "", "", "value"}});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");
}

TEST_F(FileTest, RefusedUploadsStoreNothing) {
  struct Case {
    std::string path;
    std::vector<FormPart> parts;
    int status;
    std::string detail;
  };
  // One file of 5000 bytes exceeds the limit of 4096. In the batch, 3000 and 3500 each fit, but
  // their sum of 6500 exceeds 6000. The quote inside the NUL case closes the plain filename early,
  // so the part header gains a filename* whose %00 decodes to the NUL.
  const std::vector<Case> cases = {
      {"/api/file/upload", {{"other", "a.txt", "", "x"}}, 400, "未找到上传文件"},
      {"/api/file/upload", {{"file", "big.bin", "", std::string(5000, 'b')}}, 413, "上传文件过大"},
      {"/api/file/upload/batch", {{"files", "a", "", std::string(3000, 'a')}, {"files", "b", "", std::string(3500, 'b')}},
       413, "上传文件过大"},
      // Names that name no file: a NUL (the system would read "a"), and a folder.
      {"/api/file/upload", {{"file", R"(x"; filename*=UTF-8''a%00.txt; z=")", "", "x"}}, 400, "上传文件错误"},
      {"/api/file/upload", {{"file", "..", "", "x"}}, 400, "上传文件错误"},
      {"/api/file/upload/batch", {{"files", "fine.txt", "", "a"}, {"files", "../..", "", "b"}}, 400, "上传文件错误"},
  };
  for (const auto& c : cases) {
    auto r = Upload(c.path, c.parts);
    EXPECT_EQ(r.status, c.status) << c.detail << " " << c.parts.back().filename;
    EXPECT_EQ(Detail(r), c.detail);
  }
  auto plain = Call("POST", "/api/file/upload", user_, Json{{"file", "x"}});
  EXPECT_EQ(Detail(plain), "上传文件错误");
  // The last batch began with an acceptable file, so a count of 0 also shows that one bad name
  // keeps the whole batch out.
  EXPECT_EQ(*db::Query(DB(), base::model::FileModel()).Count(), 0);
}

// A client learns why an upload failed, never where the server keeps its files; the log does.
TEST_F(FileTest, FailedUploadsAnswerWithoutFoldersOfTheServer) {
  struct Case {
    std::string name;
    std::string block;  // a file put where the day folders go, so that none can be made
    std::string filename;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"folder cannot be made", "uploads/files", "a.txt", 500, "保存上传文件失败"},
      {"300-character extension", "", "a." + std::string(300, 'x'), 400, "文件名过长"},
      // 19 digits of the stamp and 236 bytes of extension: the longest name a folder takes.
      {"extension filling the name", "", "a." + std::string(235, 'x'), 200, ""},
  };
  for (const auto& c : cases) {
    // The same place is spelled twice: Write takes a path relative to the test's folder, while the
    // removal below needs the full one. Both must name the same file.
    const std::string block = server_.StaticDir() + "/" + c.block;
    if (!c.block.empty()) server_.dir().Write("TobrinAI/static/" + c.block, "in the way");
    ::testing::internal::CaptureStderr();
    auto r = Upload("/api/file/upload", {{"file", c.filename, "text/plain", "data"}});
    // The capture has to end in each round, since gtest allows one capture of stderr at a time.
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Clears the way again, or the last case could not store its file.
    if (!c.block.empty()) std::filesystem::remove(block);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) continue;
    EXPECT_EQ(Detail(r), c.detail) << c.name;
    EXPECT_EQ(r.body.find(server_.dir().path()), std::string::npos) << c.name << ": " << r.body;
    EXPECT_NE(log.find("uploads/files"), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find(server_.StaticDir()), std::string::npos) << c.name << ": " << log;
  }
  // The one row belongs to the 235-character extension: 19 digits, a dot and 235 characters make
  // 255. The 300-character one would make 320.
  EXPECT_EQ(*db::Query(DB(), base::model::FileModel()).Count(), 1);
}

// The day folders are made through the confined kit: an uploads folder that is a link out of
// the static folder takes nothing there.
TEST_F(FileTest, AnUploadFollowsNoLinkOutOfTheStaticFolder) {
  namespace fs = std::filesystem;
  server_.dir().Write("elsewhere/keep.txt", "kept");
  // The static folder must exist before the link can be made in it.
  fs::create_directories(server_.StaticDir());
  fs::create_directory_symlink(server_.dir().Join("elsewhere"), server_.StaticDir() + "/uploads");
  auto r = Upload("/api/file/upload", {{"file", "a.txt", "text/plain", "data"}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Detail(r), "保存上传文件失败");
  // Looks behind the link: not even an empty "files" folder may have been made there.
  EXPECT_FALSE(fs::exists(server_.dir().Join("elsewhere/files")));
  EXPECT_EQ(*db::Query(DB(), base::model::FileModel()).Count(), 0);
}

// Uploaded pages and scripts come back as downloads that the browser may not sniff into
// something runnable.
TEST_F(FileTest, ActiveContentIsServedAsAttachment) {
  struct Case {
    std::string name, data;
    bool attachment;
  };
  const std::vector<Case> cases = {
      {"page.html", "<html><script>alert(1)</script></html>", true},
      {"pic.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", true},
      {"app.js", "alert(1)", true},
      {"noext", "<!DOCTYPE html><html><body>x</body></html>", true},
      {"readme.txt", "just text", false},
      {"photo.png", kJpeg, false},
  };
  for (const auto& c : cases) {
    // Each file is declared as text/html, yet readme.txt and photo.png are not served as
    // attachments, so the declared type does not decide.
    Json f = Parse(Upload("/api/file/upload", {{"file", c.name, "text/html", c.data}}));
    auto got = Get(server_.URL(f["url"].get<std::string>()));
    EXPECT_EQ(got.status, 200) << c.name;
    EXPECT_EQ(got.body, c.data) << c.name;
    EXPECT_EQ(got.Header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(got.Header("Content-Disposition"), c.attachment ? "attachment" : "") << c.name;
    // With no extension to go by, the type has to come from the contents.
    if (c.name == "noext") { EXPECT_EQ(got.Header("Content-Type").substr(0, 9), "text/html"); }
  }
}

}  // namespace
}  // namespace orv::test
