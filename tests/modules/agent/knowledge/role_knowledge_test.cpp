// A role's knowledge is changed only by whoever may edit the role, whichever route names its
// folder: the knowledge route with the role's id, a registered folder, or a folder added to a
// session. Reads make nothing in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "modules/agent/knowledge/knowledge_fixture.h"
#include "platform/httpclient/httpclient.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

// Runs one table of write requests against a role's folder, first as a user who may not edit the
// role and then as its editor. Each entry performs its whole chain of requests and returns only
// the last answer, which the test compares with what is on disk. The folder must exist before an
// entry runs, because registering a missing folder is refused. A second test checks that reads
// leave the disk as it was, apart from the root made by the editor's own listing.
class RoleKnowledgeTest : public KnowledgeTest {
 protected:
  // Every way a user's request may name the file guide.md of a role's knowledge, each a write.
  struct Way {
    // Shown in failure messages, to tell which entry of the table went wrong.
    std::string name;
    std::function<HttpResponse(const std::string& token, const std::string& role_id)> write;
  };
  // The lambdas capture this, so the table must not outlive the test that asked for it.
  std::vector<Way> Ways() {
    return {
        {"knowledge route with role_id",
         [this](const std::string& token, const std::string& role_id) {
           return Kb(token, "PUT", "file-content", Json{{"path", "guide.md"}, {"content", "planted"}, {"role_id", role_id}});
         }},
        {"knowledge route on a registered folder",
         [this](const std::string& token, const std::string& role_id) {
           auto folder = Kb(token, "POST", "folders", Json{{"name", "r-" + role_id}, {"path", RoleDir(role_id)}});
           // Registering succeeds even for a user who may not edit the role, so the refusal has to
           // come from the write that follows.
           EXPECT_EQ(folder.status, 200) << folder.body;
           const std::string id = std::to_string(Parse(folder)["id"].get<int64_t>());
           return Kb(token, "PUT", "file-content", Json{{"path", "guide.md"}, {"content", "planted"}, {"folder_id", id}});
         }},
        {"knowledge folder made on a registered folder",
         [this](const std::string& token, const std::string& role_id) {
           // The entry before has registered this path with the same token, so this request
           // renames that row and gets its id back.
           auto folder = Kb(token, "POST", "folders", Json{{"name", "u-" + role_id}, {"path", RoleDir(role_id)}});
           const std::string id = std::to_string(Parse(folder)["id"].get<int64_t>());
           // Adds an entry instead of changing guide.md, so its trace on disk is the folder "sub".
           return Kb(token, "POST", "file-create",
                     Json{{"path", "sub"}, {"is_directory", true}, {"folder_id", id}});
         }},
        {"workspace route on an added folder",
         [this](const std::string& token, const std::string& role_id) {
           // The session has to belong to the caller, so the token is mapped back to its user id;
           // a token that is neither the administrator's nor the other user's counts as user_.
           const int64_t owner = token == admin_ ? admin_id_ : token == other_ ? other_id_ : user_id_;
           const std::string base = "/api/agent/sessions/" + AddSession(owner, role_id).session_id;
           auto added = Call("POST", base + "/folders", token, Json{{"name", "role"}, {"path", RoleDir(role_id)}});
           EXPECT_EQ(added.status, 200) << added.body;
           // Here the file is named by its absolute path together with is_custom_folder, where the
           // knowledge routes take a path relative to the folder.
           return Call("PUT", base + "/workspace/file-content", token,
                       Json{{"path", RoleDir(role_id) + "/guide.md"}, {"content", "planted"}, {"is_custom_folder", true}});
         }},
        {"workspace rename on an added folder",
         [this](const std::string& token, const std::string& role_id) {
           const int64_t owner = token == admin_ ? admin_id_ : token == other_ ? other_id_ : user_id_;
           const std::string base = "/api/agent/sessions/" + AddSession(owner, role_id).session_id;
           (void)Call("POST", base + "/folders", token, Json{{"name", "role"}, {"path", RoleDir(role_id)}});
           // A rename changes no content but takes guide.md away, so it shows as a missing
           // guide.md and a new moved.md.
           return Call("POST", base + "/workspace/file-rename", token,
                       Json{{"old_path", RoleDir(role_id) + "/guide.md"}, {"new_path", RoleDir(role_id) + "/moved.md"},
                            {"is_custom_folder", true}});
         }},
    };
  }
};

TEST_F(RoleKnowledgeTest, OnlyTheRolesEditorChangesItWhateverRouteNamesIt) {
  System("sys");
  AddRole("theirs-public", [&](Role& r) {
    // Public and made by someone else: user_ may read this role but not edit it.
    r.created_by = other_id_;
    r.is_public = true;
  });
  for (const std::string role_id : {"sys", "theirs-public"}) {
    ASSERT_TRUE(WriteFile(RoleDir(role_id) + "/guide.md", "original"));
    for (const auto& way : Ways()) {
      auto r = way.write(user_, role_id);
      // The ways may refuse with different codes, so each 4xx is accepted; a 5xx would mean that
      // the request broke instead of being refused.
      EXPECT_GE(r.status, 400) << role_id << ", " << way.name << ": " << r.body;
      EXPECT_LT(r.status, 500) << role_id << ", " << way.name << ": " << r.body;
      // The three checks cover the traces of all the ways: changed or moved content, a new folder,
      // a new name.
      EXPECT_EQ(ReadFile(RoleDir(role_id) + "/guide.md"), "original") << role_id << ", " << way.name;
      EXPECT_FALSE(fs::exists(RoleDir(role_id) + "/sub")) << role_id << ", " << way.name;
      EXPECT_FALSE(fs::exists(RoleDir(role_id) + "/moved.md")) << role_id << ", " << way.name;
    }
    // Still read through each of them.
    EXPECT_EQ(KbOk(user_, "GET", "file-content?path=guide.md&role_id=" + role_id)["content"], "original");
  }

  // The role's editor writes through every way.
  const std::vector<std::pair<std::string, std::string>> editors = {{"sys", admin_}, {"theirs-public", other_}};
  for (const auto& [role_id, token] : editors) {
    for (const auto& way : Ways()) {
      // Put back before each way, since the one before may have overwritten guide.md or renamed
      // it.
      ASSERT_TRUE(WriteFile(RoleDir(role_id) + "/guide.md", "original"));
      auto r = way.write(token, role_id);
      EXPECT_EQ(r.status, 200) << role_id << ", " << way.name << ": " << r.body;
      // Each way leaves just one of these traces, so one of them is enough.
      EXPECT_TRUE(ReadFile(RoleDir(role_id) + "/guide.md") == "planted" || fs::exists(RoleDir(role_id) + "/sub") ||
                  fs::exists(RoleDir(role_id) + "/moved.md"))
          << role_id << ", " << way.name;
      // A trace left behind would satisfy the check for the next way: "sub" from the third would
      // let the fourth pass without writing. Removing a path that does not exist is no error.
      fs::remove_all(RoleDir(role_id) + "/sub");
      fs::remove(RoleDir(role_id) + "/moved.md");
    }
  }
}

TEST_F(RoleKnowledgeTest, AReadMakesNoFolderInARoleTheReaderMayNotEdit) {
  System("sys");
  auto listed = Kb(user_, "GET", "file-list?role_id=sys&path=notes");
  EXPECT_EQ(listed.status, 200) << listed.body;
  auto opened = Kb(user_, "POST", "open-folder?role_id=sys&path=notes");
  // Whether the request is refused or answered is left open; what counts is the folder check that
  // follows.
  EXPECT_LT(opened.status, 500) << opened.body;
  EXPECT_FALSE(fs::exists(RoleDir("sys")));
  // Reading a file of it makes nothing either; the editor's own listing makes the role's root,
  // as for any root of one's own, and nothing below.
  EXPECT_EQ(Kb(admin_, "GET", "file-content?role_id=sys&path=notes/a.md").status, 404);
  EXPECT_FALSE(fs::exists(RoleDir("sys")));
  // A subfolder that does not exist lists as an empty array, not as an error.
  EXPECT_EQ(KbOk(admin_, "GET", "file-list?role_id=sys&path=notes"), Json::array());
  EXPECT_TRUE(fs::is_directory(RoleDir("sys")));
  EXPECT_FALSE(fs::exists(RoleDir("sys") + "/notes"));
}

}  // namespace
}  // namespace orv::test
