// Names from outside that hold a NUL byte. The kernel reads a name only up to its first NUL, so
// "..\0" is ".." to it while every check above it sees a plain element: each route that takes a
// path or a file name refuses such a name, whichever way it came (JSON, query, path segment,
// multipart file name), and nothing on disk changes, inside a root or outside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "modules/agent/session/records_fixture.h"
#include "modules/agent/skill/skill_fixture.h"
#include "modules/agent/workspace/pathrule.h"
#include "platform/httpclient/httpclient.h"

namespace orv::test {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Detail text expected from the workspace, knowledge-base and Word export routes when a path
// leaves its root. The cases compare it in full, so a rewording on the server side has to be made
// here too.
constexpr const char* kOutside = "工作区路径越界";

// A multipart body with one file part whose name, NUL bytes and all, travels percent-encoded in
// "filename*", beside plain text fields. (Multipart() sends the bytes as they are, in "filename".)
std::pair<std::string, std::string> FormWithNamedFile(const std::string& field, const std::string& filename,
                                                      const std::string& data,
                                                      const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  // Fixed text, so the caller's data and field values must not contain it, or the body would split
  // in the wrong place.
  const std::string boundary = "----nulnamesboundary";
  std::string body;
  // The text fields go ahead of the file part, and each part ends in CRLF so that the next
  // boundary starts on a line of its own.
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  // Escaping keeps the header line free of raw control bytes: "..\0.txt" travels as "..%00.txt",
  // and the NUL appears again only once the server decodes it.
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename*=UTF-8''" +
          httpclient::PathSegmentEscape(filename) + "\r\nContent-Type: application/octet-stream\r\n\r\n" + data +
          "\r\n--" + boundary + "--\r\n";
  // Content type first, body second: the cases below pass .second as the request body and .first
  // as its content type.
  return {"multipart/form-data; boundary=" + boundary, body};
}

// Gives each route something real to reach: a session with a file, a knowledge-base file, an added
// folder, a skill, a memory, and a canary file that belongs to none of them. With the targets in
// place, a refusal comes from the name and not from a missing object.
class NulNamesTest : public SessionRoutesTest {
 protected:
  void SetUp() override {
    SessionRoutesTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone; without this check the
    // setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    mine_ = AddSession(user_id_);
    ws_route_ = SessionPath(mine_.session_id) + "/workspace";
    // own.txt and k.md are the valid sources of the rename cases, where the new name alone is bad.
    ASSERT_EQ(Call("PUT", ws_route_ + "/file-content", user_, Json{{"path", "own.txt"}, {"content", "own"}}).status, 200);
    ASSERT_EQ(Call("POST", "/api/agent/knowledge-base/file-create", user_, Json{{"path", "k.md"}, {"content", "k"}}).status,
              200);
    // The canary folder is never added to the session. Its content is the word the test later
    // looks for in every answer.
    server_.dir().Write("canary/keep.txt", "canary");
    server_.dir().Write("added/inside.txt", "added");
    server_.dir().Write("TobrinAI/static/agent/skills/keep/SKILL.md", "---\nname: keep\n---\n");
    // The folder is attached under the name "added", which is what "added%00x" would shrink to if
    // a route cut it at the NUL.
    ASSERT_EQ(Call("POST", SessionPath(mine_.session_id) + "/folders", user_,
                   Json{{"name", "added"}, {"path", server_.dir().Join("added")}})
                  .status,
              200);
    auto memory = Call("POST", "/api/agent/memories", user_, Json{{"content", "note"}});
    ASSERT_EQ(memory.status, 201) << memory.body;
    memory_id_ = std::to_string(Parse(memory)["id"].get<int64_t>());
  }

  // A path that the kernel reads as abs: enough "..\0" elements to climb to "/" from any root.
  static std::string Climbing(const std::string& abs) {
    // Climbing("/tmp/t/f") gives "x/", then 32 times "..\0/", then "tmp/t/f". The first ".."
    // undoes "x", leaving 31 levels to climb; surplus ones do no harm, since ".." at "/" stays at
    // "/".
    std::string out = "x/";
    // The s suffix is needed: as a plain C string the literal would end at its NUL and append just
    // "..", without the slash.
    for (int i = 0; i < 32; ++i) out += "..\0/"s;
    // Drops the leading "/" of abs, because the loop already ended in one. abs must be absolute
    // and not empty.
    return out + abs.substr(1);
  }
  static std::string Q(const std::string& v) { return httpclient::QueryEscape(v); }

  // Every regular file below the test's folder with its content, but for the database and the
  // log, which each request may change.
  std::map<std::string, std::string> Files() const {
    // Keyed by full path, so comparing two snapshots shows files added, removed, renamed or
    // rewritten.
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The error_code forms end the walk on an error instead of throwing, which matters because the
    // server is running while the tree is read.
    for (fs::recursive_directory_iterator it(server_.dir().path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string p = it->path().string();
      if (!it->is_regular_file() || p.find("/logs/") != std::string::npos) continue;
      // SQLite keeps its write-ahead log, shared memory and rollback journal beside the database
      // under these suffixes, and they change along with it.
      if (p.ends_with(".db") || p.ends_with("-wal") || p.ends_with("-shm") || p.ends_with("-journal")) continue;
      out[p] = ReadFile(p);
    }
    return out;
  }

  // Owned by user_id_, the user whose token user_ goes with the requests.
  agent::model::Session mine_;
  std::string ws_route_;
  std::string memory_id_;
};

// Builds the multipart bodies, lists every request with its expected refusal, then sends them all
// between two snapshots of the disk. Status, detail and leaked content are checked per request;
// the files are compared once at the end.
TEST_F(NulNamesTest, EveryRouteRefusesAndNothingChanges) {
  // Exists, so that reading, overwriting, deleting or renaming it would have a visible effect. The
  // path in fresh does not exist, so that creating it would add an entry to the snapshot.
  const std::string canary = server_.dir().Join("canary/keep.txt");
  const std::string fresh = server_.dir().Join("canary/new.txt");
  // Target of the file-create case with four "..\0" elements. From "x" in the workspace folder
  // they lead to that folder, then workspaces, agent and static, where conf/default.ini lies.
  const std::string settings = server_.StaticDir() + "/conf/default.ini";
  const std::string added = server_.dir().Join("added");
  const std::string sid = mine_.session_id;
  const std::string token = "access_token=" + user_;
  const std::string kb = "/api/agent/knowledge-base";

  // Filled by position, so the order of the members matters. The content type comes last with a
  // default: JSON and bodiless cases leave it out, multipart ones must give it with their
  // boundary.
  struct Case {
    std::string method, path;
    std::string body;
    int status;
    std::string detail;
    std::string content_type = "application/json";
  };
  auto json = [](const Json& j) { return json::Dump(j); };
  auto form = [](const std::string& field, const std::string& filename,
                 const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    // Every such upload carries the same content, so a file written by mistake is easy to
    // recognise in the snapshot difference.
    return FormWithNamedFile(field, filename, "pwned", fields);
  };
  // Cut at its NUL this name is "..", while as a whole string it looks like an ordinary .txt file.
  const auto ws_upload_name = form("files", "..\0.txt"s);
  const auto ws_upload_raw_name = Multipart({{"files", "..\0.txt"s, "text/plain", "pwned"}});
  // Here the file name is harmless and the "path" field does the climbing, to the canary folder.
  const auto ws_upload_path = form("files", "a.txt", {{"path", Climbing(fs::path(fresh).parent_path())}});
  // A NUL before the name's last "/": no reader may take it as its harmless last element.
  const auto ws_upload_folder_name = form("files", "x/..\0/a.txt"s);
  const auto ws_upload_raw_folder_name = Multipart({{"files", "sub\0/a.txt"s, "text/plain", "pwned"}});
  const auto file_folder_name = Multipart({{"file", "sub\0/a.txt"s, "text/plain", "pwned"}});
  const auto kb_upload_name = form("files", "..\0.txt"s);
  const auto kb_upload_path = form("files", "a.txt", {{"path", Climbing(fs::path(fresh).parent_path())}});
  // The route is tested for its "path" field; the file part is there because the helper always
  // writes one.
  const auto kb_open = form("unused", "u.txt", {{"path", Climbing(added)}});
  // No ".." in this name or the next: the NUL alone must be enough for a refusal.
  const auto memory_name = form("files", "a\0.png"s);
  const auto file_name = form("file", "a\0.txt"s);
  // Cut at the NUL the name is "keep", the skill put in place by SetUp. The archive does hold a
  // SKILL.md, which leaves the name as the thing to refuse.
  const auto skill_archive =
      FormWithNamedFile("file", "keep\0x.zip"s, BuildZip({{"SKILL.md", "---\nname: pwned\n---\n"}}));

  // Expected details differ by route. Enabling a skill is the one case that answers 404, as for a
  // skill that does not exist; the others answer 400. Names such as "own.txt\0/x" would name an
  // existing file if cut at the NUL.
  const std::vector<Case> cases = {
      // The workspace's file routes.
      {"GET", ws_route_ + "/file-list?path=" + Q(Climbing(added)), "", 400, kOutside},
      {"GET", ws_route_ + "/file-content?path=" + Q(Climbing(canary)), "", 400, kOutside},
      {"GET", ws_route_ + "/file-content?is_custom_folder=true&path=" + Q(Climbing(canary)), "", 400, kOutside},
      {"PUT", ws_route_ + "/file-content", json({{"path", Climbing(canary)}, {"content", "pwned"}}), 400, kOutside},
      {"PUT", ws_route_ + "/file-content?path=" + Q(Climbing(canary)), json({{"content", "pwned"}}), 400, kOutside},
      {"POST", ws_route_ + "/file-create",
       json({{"path", "x/..\0/..\0/..\0/..\0/conf/default.ini"s}, {"content", "[sys]\nport = 1\n"}}), 400, kOutside},
      {"POST", ws_route_ + "/file-create", json({{"path", Climbing(fresh)}, {"content", "pwned"}}), 400, kOutside},
      {"POST", ws_route_ + "/file-create", json({{"path", Climbing(fresh)}, {"is_directory", true}}), 400, kOutside},
      {"POST", ws_route_ + "/file-create",
       json({{"path", Climbing(fresh)}, {"content", "pwned"}, {"is_custom_folder", true}}), 400, kOutside},
      {"DELETE", ws_route_ + "/file-delete?path=" + Q(Climbing(canary)), "", 400, kOutside},
      {"POST", ws_route_ + "/file-rename", json({{"old_path", "own.txt"}, {"new_path", Climbing(fresh)}}), 400, kOutside},
      {"POST", ws_route_ + "/file-rename", json({{"old_path", Climbing(canary)}, {"new_path", "moved.txt"}}), 400,
       kOutside},
      {"POST", ws_route_ + "/file-upload", ws_upload_name.second, 400, kOutside, ws_upload_name.first},
      {"POST", ws_route_ + "/file-upload", ws_upload_raw_name.second, 400, kOutside, ws_upload_raw_name.first},
      {"POST", ws_route_ + "/file-upload", ws_upload_path.second, 400, kOutside, ws_upload_path.first},
      {"POST", ws_route_ + "/file-upload", ws_upload_folder_name.second, 400, kOutside, ws_upload_folder_name.first},
      {"POST", ws_route_ + "/file-upload", ws_upload_raw_folder_name.second, 400, kOutside,
       ws_upload_raw_folder_name.first},
      {"POST", ws_route_ + "/upload", json({{"data", "cHduZWQ="}, {"name", "x\0.png"s}}), 400, kOutside},
      // Its plain addresses, the token in the query.
      {"GET", ws_route_ + "/files/own.txt%00?" + token, "", 400, kOutside},
      {"GET", ws_route_ + "/files/%00?" + token, "", 400, kOutside},
      {"GET", ws_route_ + "/download?path=" + Q(Climbing(canary)) + "&" + token, "", 400, kOutside},
      {"GET", "/api/agent/public/sessions/" + sid + "/workspace/file-list?path=%00&" + token, "", 400, kOutside},
      {"GET", "/api/agent/public/sessions/" + sid + "/workspace/files/%00?" + token, "", 400, kOutside},
      // The folders added to a session.
      {"POST", SessionPath(sid) + "/folders", json({{"name", "n"}, {"path", canary + "\0/x"s}}), 400, "文件夹名称或路径无效"},
      {"POST", SessionPath(sid) + "/folders", json({{"name", "n\0x"s}, {"path", added}}), 400, "文件夹名称或路径无效"},
      {"DELETE", SessionPath(sid) + "/folders/added%00x", "", 400, "文件夹名称或路径无效"},
      {"GET", SessionPath(sid) + "/custom-folder-files?folder_path=" + Q(added) + "&subpath=" + Q(Climbing(canary)), "",
       400, kOutside},
      // The knowledge base's file routes.
      {"GET", kb + "/file-list?path=" + Q(Climbing(added)), "", 400, kOutside},
      {"GET", kb + "/file-content?path=" + Q(Climbing(canary)), "", 400, kOutside},
      {"PUT", kb + "/file-content", json({{"path", Climbing(canary)}, {"content", "pwned"}}), 400, kOutside},
      {"PUT", kb + "/file-content?path=" + Q(Climbing(canary)), json({{"content", "pwned"}}), 400, kOutside},
      {"POST", kb + "/file-create", json({{"path", Climbing(fresh)}, {"content", "pwned"}}), 400, kOutside},
      {"POST", kb + "/file-create", json({{"path", Climbing(fresh)}, {"is_directory", true}}), 400, kOutside},
      {"DELETE", kb + "/file-delete?path=" + Q(Climbing(canary)), "", 400, kOutside},
      {"POST", kb + "/file-rename", json({{"old_path", "k.md"}, {"new_path", Climbing(fresh)}}), 400, kOutside},
      {"POST", kb + "/file-rename", json({{"old_path", Climbing(canary)}, {"new_path", "moved.md"}}), 400, kOutside},
      {"POST", kb + "/file-upload", kb_upload_name.second, 400, kOutside, kb_upload_name.first},
      {"POST", kb + "/file-upload", kb_upload_path.second, 400, kOutside, kb_upload_path.first},
      {"POST", kb + "/open-folder", kb_open.second, 400, kOutside, kb_open.first},
      {"GET", kb + "/files/%00?user_id=" + std::to_string(user_id_) + "&" + token, "", 400, kOutside},
      {"POST", kb + "/folders", json({{"name", "n"}, {"path", canary + "\0/x"s}}), 400, "文件夹名称或路径无效"},
      {"POST", kb + "/folders", json({{"name", "n\0x"s}, {"path", added}}), 400, "文件夹名称或路径无效"},
      // Share links and the Word export.
      {"POST", "/api/agent/file/share", json({{"file_path", "own.txt\0/x"s}, {"session_id", sid}}), 400, "文件路径不能为空"},
      {"POST", "/api/agent/file/share", json({{"file_path", "k.md\0/x"s}, {"mode", "knowledge-base"}}), 400,
       "文件路径不能为空"},
      {"POST", "/api/agent/md2word/export",
       json({{"markdown", "# t"}, {"html", "<p>t</p>"}, {"session_id", sid}, {"source_file_path", "..\0/x.md"s}}), 400,
       kOutside},
      // Skills: by name, and the name an archive takes from its file.
      {"DELETE", "/api/agent/skills/global/%00", "", 400, std::string(agent::skill::kBadName)},
      {"DELETE", "/api/agent/skills/global/keep%00x", "", 400, std::string(agent::skill::kBadName)},
      {"POST", "/api/agent/skills/enable/" + sid + "/keep%00x", "", 404, "Skill 不存在"},
      {"DELETE", "/api/agent/skills/disable/" + sid + "/keep%00x", "", 400, std::string(agent::skill::kBadName)},
      {"POST", "/api/agent/skills/global/upload", skill_archive.second, 400, std::string(agent::skill::kBadFolderName),
       skill_archive.first},
      // Memory attachments and the administration's uploads.
      {"POST", "/api/agent/memories/" + memory_id_ + "/attachments", memory_name.second, 400, "附件名称无效",
       memory_name.first},
      {"POST", "/api/file/upload", file_name.second, 400, "上传文件错误", file_name.first},
      {"POST", "/api/file/upload", file_folder_name.second, 400, "上传文件错误", file_folder_name.first},
      // The help pages.
      {"GET", "/api/docs/content?path=" + Q("..\0/conf/default.ini"s), "", 400, "文档路径无效"},
      {"GET", "/api/docs/assets/%00", "", 400, "文档路径无效"},
  };

  // Taken after the setup requests, so that what they wrote is part of both snapshots.
  const auto before = Files();
  // Proves that the snapshot reaches the canary at all; at() throws if the file is missing from
  // it.
  ASSERT_EQ(before.at(canary), "canary");
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, user_, c.body, c.content_type);
    // EXPECT rather than ASSERT, so that one failing route does not hide the cases after it.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    // The exact text tells the refusal of the name from a 400 given for some other reason, such as
    // a malformed body.
    EXPECT_EQ(Detail(r), c.detail) << c.method << " " << c.path;
    // The word is both the file's content and part of its path, so an answer that echoes the path
    // it resolved fails as well.
    EXPECT_EQ(r.body.find("canary"), std::string::npos) << c.method << " " << c.path;
  }
  const auto after = Files();
  EXPECT_EQ(after, before) << "a refused request changed a file";
  // Names the settings file by itself; at() also requires that it was there before the requests.
  EXPECT_EQ(ReadFile(settings), before.at(settings));
}

// A path of PATH_MAX bytes or more names nothing the system can reach: every route that takes
// one answers 400 with what is wrong, rather than the refusal of a place not allowed, and
// nothing is made.
TEST_F(NulNamesTest, APathTooLongIsRefusedAsSuchByEveryRoute) {
  // Each round adds 100 bytes, so 42 rounds give 4200 and "f.txt" makes 4205, over Linux's
  // PATH_MAX of 4096. Each element has 99 bytes, well below the 255 allowed for one name, so the
  // total length is what is wrong.
  std::string long_path;
  while (long_path.size() < 4200) long_path += std::string(99, 'd') + "/";
  long_path += "f.txt";
  const std::string added = server_.dir().Join("added");
  const std::string kb = "/api/agent/knowledge-base";
  const std::string too_long(agent::workspace::kPathTooLong);
  auto json = [](const Json& j) { return json::Dump(j); };
  // Holds no status or detail: every case expects 400 with the same text.
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"GET", ws_route_ + "/file-list?path=" + Q(long_path), ""},
      {"GET", ws_route_ + "/file-content?path=" + Q(long_path), ""},
      {"GET", ws_route_ + "/file-content?is_custom_folder=true&path=" + Q(added + "/" + long_path), ""},
      {"PUT", ws_route_ + "/file-content", json({{"path", long_path}, {"content", "x"}})},
      {"POST", ws_route_ + "/file-create", json({{"path", long_path}, {"content", "x"}})},
      {"POST", ws_route_ + "/file-create", json({{"path", long_path}, {"is_directory", true}})},
      {"DELETE", ws_route_ + "/file-delete?path=" + Q(long_path), ""},
      {"POST", ws_route_ + "/file-rename", json({{"old_path", "own.txt"}, {"new_path", long_path}})},
      {"GET", SessionPath(mine_.session_id) + "/custom-folder-files?folder_path=" + Q(added) + "&subpath=" + Q(long_path),
       ""},
      {"GET", kb + "/file-list?path=" + Q(long_path), ""},
      {"GET", kb + "/file-content?path=" + Q(long_path), ""},
      {"PUT", kb + "/file-content", json({{"path", long_path}, {"content", "x"}})},
      {"POST", kb + "/file-create", json({{"path", long_path}, {"content", "x"}})},
      {"POST", kb + "/file-create", json({{"path", long_path}, {"is_directory", true}})},
      {"DELETE", kb + "/file-delete?path=" + Q(long_path), ""},
      {"POST", kb + "/file-rename", json({{"old_path", "k.md"}, {"new_path", long_path}})},
  };
  const auto before = Files();
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, user_, c.body);
    // The message shows the first 120 characters of the path, as the query cases carry the whole
    // long path in it.
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path.substr(0, 120) << ": " << r.body;
    EXPECT_EQ(Detail(r), too_long) << c.method << " " << c.path.substr(0, 120);
  }
  // This comparison sees regular files only; the walk below looks for folders too. A route that
  // made the parent folders before failing would leave some whose names start with "ddd".
  EXPECT_EQ(Files(), before);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(server_.dir().path(), ec), end; !ec && it != end; it.increment(ec))
    EXPECT_FALSE(it->path().filename().string().starts_with("ddd")) << it->path();
}

}  // namespace
}  // namespace orv::test
