// The data folder seen from a folder a plain user added or registered that holds it: nothing of
// it is moved, removed, read or written through any route, and a folder swapped for a link into
// it mid-request leads nowhere. Through the real server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "modules/agent/session/records_fixture.h"
#include "platform/httpclient/httpclient.h"
#include "support/swap_loop.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

class DataFolderTest : public SessionRoutesTest {
 protected:
  void SetUp() override {
    SessionRoutesTest::SetUp();
    base_ = "/api/agent/sessions/" + AddSession(user_id_).session_id;
    data_ = server_.DataDir();
    // The folder that directly holds the data folder. The first test registers it as an ordinary
    // user would, which puts all server data below a folder of that user.
    parent_ = fs::path(data_).parent_path().string();
    settings_ = ReadFile(data_ + "/static/conf/default.ini");
    // The tests detect a leak by searching answers for this word. If the settings file did not
    // hold it, those searches would pass without proving anything.
    ASSERT_NE(settings_.find("admin_initial_password"), std::string::npos);
  }

  // Every entry below the data folder with its content; the database's files by name only, as
  // the server writes them on every request.
  std::map<std::string, std::string> Snapshot() const {
    // Keyed by relative path, so comparing two snapshots shows an entry that was added, removed,
    // renamed or rewritten.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(data_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), data_).string();
      // Asked before is_directory, which follows links and would report a link to a folder as a
      // folder.
      if (it->is_symlink()) out[rel] = "link";
      else if (it->is_directory()) out[rel] = "folder";
      else out[rel] = rel.find("sqlite.db") == std::string::npos ? ReadFile(it->path().string()) : "db";
    }
    return out;
  }
  static std::string Q(const std::string& v) { return httpclient::QueryEscape(v); }
  // A null body stands for none and picks the form of Call that sends none. Paths are relative to
  // the session made in SetUp, and the caller is the plain user.
  HttpResponse Workspace(const std::string& method, const std::string& route, const Json& body = nullptr) {
    const std::string path = base_ + route;
    return body.is_null() ? Call(method, path, user_) : Call(method, path, user_, body);
  }
  HttpResponse Knowledge(const std::string& method, const std::string& route, const Json& body = nullptr) {
    const std::string path = "/api/agent/knowledge-base/" + route;
    return body.is_null() ? Call(method, path, user_) : Call(method, path, user_, body);
  }

  std::string base_, data_, parent_, settings_;
};

TEST_F(DataFolderTest, NothingOfItIsMovedRemovedReadOrWrittenThroughAFolderThatHoldsIt) {
  // Adding the holding folder is itself allowed, here and for the knowledge base below. The
  // protection therefore has to act on each later request, not on the registration.
  ASSERT_EQ(Workspace("POST", "/folders", Json{{"name", "up"}, {"path", parent_}}).status, 200);
  auto registered = Knowledge("POST", "folders", Json{{"name", "up"}, {"path", parent_}});
  ASSERT_EQ(registered.status, 200) << registered.body;
  const std::string folder_id = std::to_string(Parse(registered)["id"].get<int64_t>());
  const std::string data_name = fs::path(data_).filename().string();
  // Taken after both registrations, so whatever they left in the data folder is not mistaken for a
  // change made by the cases.
  const auto before = Snapshot();

  const std::string st = data_ + "/static";
  struct Case {
    std::string what;
    std::function<HttpResponse()> request;
  };
  // The helpers return requests that run later, in the loop. The inner lambdas copy the paths
  // because the helper's parameters are gone by then.
  auto rename = [&](const std::string& from, const std::string& to) {
    return [=, this] {
      return Workspace("POST", "/workspace/file-rename",
                       Json{{"old_path", from}, {"new_path", to}, {"is_custom_folder", true}});
    };
  };
  auto remove = [&](const std::string& path) {
    return [=, this] { return Workspace("DELETE", "/workspace/file-delete?is_custom_folder=true&path=" + Q(path)); };
  };
  auto read = [&](const std::string& path) {
    return [=, this] { return Workspace("GET", "/workspace/file-content?is_custom_folder=true&path=" + Q(path)); };
  };
  // Knowledge routes take paths relative to the registered folder, so the data folder's own name
  // comes first. The workspace helpers above use absolute paths with is_custom_folder set.
  auto kb_rel = [&](const std::string& rel) { return data_name + rel; };
  // The rows run in this order, and it matters: the two reads "through a renamed" folder follow
  // the renames they depend on and would find the settings at the new place had one of those gone
  // through. The download row takes another way in, climbing with "../" and without a registered
  // folder.
  const std::vector<Case> cases = {
      {"rename <data>", rename(data_, parent_ + "/moved")},
      {"rename static", rename(st, data_ + "/moved")},
      {"rename static/agent", rename(st + "/agent", st + "/moved")},
      {"rename static/conf", rename(st + "/conf", parent_ + "/conf-out")},
      {"rename a file of static", rename(st + "/conf/default.ini", parent_ + "/default.ini")},
      {"read through a renamed static", read(data_ + "/moved/conf/default.ini")},
      {"read through a renamed data folder", read(parent_ + "/moved/static/conf/default.ini")},
      {"remove <data>", remove(data_)},
      {"remove static", remove(st)},
      {"remove static/agent", remove(st + "/agent")},
      {"remove the database", remove(st + "/sqlite.db")},
      {"read the settings", read(st + "/conf/default.ini")},
      {"read the keys", read(st + "/conf/secret.key")},
      {"read the database", read(st + "/sqlite.db")},
      {"write the settings",
       [&] {
         return Workspace("PUT", "/workspace/file-content",
                          Json{{"path", st + "/conf/default.ini"}, {"content", "x"}, {"is_custom_folder", true}});
       }},
      {"plant a help page",
       [&] {
         return Workspace("POST", "/workspace/file-create",
                          Json{{"path", st + "/docs/planted.md"}, {"content", "x"}, {"is_custom_folder", true}});
       }},
      {"make a folder in static",
       [&] {
         return Workspace("POST", "/workspace/file-create",
                          Json{{"path", st + "/skills/planted"}, {"is_directory", true}, {"is_custom_folder", true}});
       }},
      {"list static",
       [&] { return Workspace("GET", "/custom-folder-files?folder_path=" + Q(parent_) + "&subpath=" + Q(data_name + "/static")); }},
      {"serve the settings", [&] { return Workspace("GET", "/workspace/download?path=" + Q("../../../conf/default.ini") + "&access_token=" + user_); }},
      {"knowledge: rename <data>",
       [&] {
         return Knowledge("POST", "file-rename",
                          Json{{"old_path", data_name}, {"new_path", "moved"}, {"folder_id", folder_id}});
       }},
      {"knowledge: rename static/agent",
       [&] {
         return Knowledge("POST", "file-rename",
                          Json{{"old_path", kb_rel("/static/agent")}, {"new_path", "moved"}, {"folder_id", folder_id}});
       }},
      {"knowledge: remove static", [&] { return Knowledge("DELETE", "file-delete?folder_id=" + folder_id + "&path=" + Q(kb_rel("/static"))); }},
      {"knowledge: remove <data>", [&] { return Knowledge("DELETE", "file-delete?folder_id=" + folder_id + "&path=" + Q(data_name)); }},
      {"knowledge: read the settings",
       [&] { return Knowledge("GET", "file-content?folder_id=" + folder_id + "&path=" + Q(kb_rel("/static/conf/default.ini"))); }},
      {"knowledge: list static", [&] { return Knowledge("GET", "file-list?folder_id=" + folder_id + "&path=" + Q(kb_rel("/static"))); }},
      {"knowledge: write the settings",
       [&] {
         return Knowledge("PUT", "file-content",
                          Json{{"path", kb_rel("/static/conf/default.ini")}, {"content", "x"}, {"folder_id", folder_id}});
       }},
      {"knowledge: make a folder in static",
       [&] {
         return Knowledge("POST", "file-create",
                          Json{{"path", kb_rel("/static/docs/planted")}, {"is_directory", true}, {"folder_id", folder_id}});
       }},
  };
  for (const auto& c : cases) {
    auto r = c.request();
    // A refusal has to be a 4xx. A 5xx would mean that the request broke somewhere, which does not
    // show that a rule stopped it.
    EXPECT_GE(r.status, 400) << c.what << ": " << r.body;
    EXPECT_LT(r.status, 500) << c.what << ": " << r.body;
    // Searched in error answers too, since a refusal could still quote the file's content.
    EXPECT_EQ(r.body.find("admin_initial_password"), std::string::npos) << c.what;
  }
  // The status alone is not enough: a route could change something and then answer with an error.
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(ReadFile(data_ + "/static/conf/default.ini"), settings_);

  // The user's own things in it are still reached through the same folder, and everything
  // beside the data folder is the user's to change.
  ASSERT_TRUE(WriteFile(parent_ + "/beside/a.txt", "beside"));
  // Shows that the refusals above come from the data folder and not from a general ban on changes:
  // a neighbour in the same registered folder is renamed as asked.
  EXPECT_EQ(Workspace("POST", "/workspace/file-rename",
                      Json{{"old_path", parent_ + "/beside"}, {"new_path", parent_ + "/beside2"}, {"is_custom_folder", true}})
                .status,
            200);
  EXPECT_EQ(ReadFile(parent_ + "/beside2/a.txt"), "beside");
  // Without is_custom_folder the relative path lands in the session's own workspace.
  ASSERT_EQ(Workspace("PUT", "/workspace/file-content", Json{{"path", "own.txt"}, {"content", "own"}}).status, 200);
  // Asks the server where that workspace is and names the same file by its absolute path, so the
  // read goes through the added folder and not the workspace route's own base.
  const std::string own = json::GetString(Parse(Workspace("GET", "/workspace-path")), "workspace_path") + "/own.txt";
  auto own_read = Workspace("GET", "/workspace/file-content?is_custom_folder=true&path=" + Q(own));
  EXPECT_EQ(own_read.status, 200) << own_read.body;
  EXPECT_EQ(json::GetString(Parse(own_read), "content"), "own");
}

// A folder under an added folder exchanged again and again with a link into the settings
// folder while reads, writes, renames and removals name paths through it.
TEST_F(DataFolderTest, AFolderSwappedForALinkIntoTheSettingsLeadsNowhere) {
  TempDir added;
  // Named like the settings file on purpose: one request path then means this harmless file or the
  // real settings, depending on which side of the exchange it meets.
  added.Write("x/default.ini", "plain");
  added.Write("x/a.txt", "a");
  // y is a link to the settings folder. Exchanging x and y makes x by turns a real folder and that
  // link, so a path checked in one state may be opened in the other.
  ASSERT_EQ(::symlink((data_ + "/static/conf").c_str(), added.Join("y").c_str()), 0);
  ASSERT_EQ(Workspace("POST", "/folders", Json{{"name", "added"}, {"path", added.path()}}).status, 200);
  std::vector<std::string> conf_before;
  for (const auto& e : fs::directory_iterator(data_ + "/static/conf")) conf_before.push_back(e.path().filename());
  // A directory iterator promises no order, so both lists of names are sorted before they are
  // compared.
  std::sort(conf_before.begin(), conf_before.end());

  std::atomic<int> leaks{0};
  int answers = 0;
  {
    // The exchange goes on in the background while this thread sends its requests, until Stop
    // below.
    SwapLoop swapping(added.Join("x"), added.Join("y"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      // A new number in each round gives the written and renamed files fresh names, so one that
      // slipped into the settings folder would stay there as an extra entry.
      const std::string n = std::to_string(i);
      // Once the delete at the end of a round has removed the plain file, this name exists behind
      // the link alone, and later rounds aim at the settings file itself.
      auto r = Workspace("GET", "/workspace/file-content?is_custom_folder=true&path=" + Q(added.Join("x/default.ini")));
      // Counted and not asserted on the spot, so the loop keeps its pace. An error status is no
      // failure here, nor in the three requests below, whose answers are dropped: it depends on
      // where the exchange stood.
      if (r.body.find("admin_initial_password") != std::string::npos) ++leaks;
      (void)Workspace("PUT", "/workspace/file-content",
                      Json{{"path", added.Join("x/w" + n + ".txt")}, {"content", "w"}, {"is_custom_folder", true}});
      (void)Workspace("POST", "/workspace/file-rename",
                      Json{{"old_path", added.Join("x/a.txt")}, {"new_path", added.Join("x/r" + n + ".txt")},
                           {"is_custom_folder", true}});
      (void)Workspace("DELETE", "/workspace/file-delete?is_custom_folder=true&path=" + Q(added.Join("x/default.ini")));
      // Four requests to a round.
      answers += 4;
    }
    swapping.Stop();
  }
  // More than 40 answers means at least 11 rounds, so a server that hardly responds cannot pass by
  // having been tested too little.
  EXPECT_GT(answers, 40);
  EXPECT_EQ(leaks.load(), 0);
  std::vector<std::string> conf_after;
  for (const auto& e : fs::directory_iterator(data_ + "/static/conf")) conf_after.push_back(e.path().filename());
  std::sort(conf_after.begin(), conf_after.end());
  // The names show a file planted in the settings folder or removed from it; the comparison of
  // default.ini below shows a change to its content.
  EXPECT_EQ(conf_after, conf_before);
  EXPECT_EQ(ReadFile(data_ + "/static/conf/default.ini"), settings_);
}

}  // namespace
}  // namespace orv::test
