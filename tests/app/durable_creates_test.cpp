// A create is on the disk before it is answered: written to a temporary file, synced, put in
// place without replacing and its folder synced; every folder made on the way synced in its
// parent. A tree staged out of sight (an install's folder) is synced whole before it is moved
// into place instead: what is made in it is synced after it is made and before that move, itself
// or its folder, or with the whole file system. The calls are recorded as the process makes them
// (support/disk_calls.h), which also makes syncs fail as a failing or full device does.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "modules/agent/memory/core/memory_fixture.h"
#include "modules/agent/skill/skill_fixture.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "support/disk_calls.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The index of the first event from `from` on that equals want, or npos.
size_t Find(const std::vector<std::string>& events, size_t from, size_t to, const std::string& want) {
  for (size_t i = from; i < to && i < events.size(); ++i)
    if (events[i] == want) return i;
  return std::string::npos;
}

// The staged tree that path lies in ("<library>/.install-<id>"), or "" when it lies in none.
std::string StagedTreeOf(const std::string& path) {
  const size_t at = path.find("/.install-");
  if (at == std::string::npos) return "";
  const size_t end = path.find('/', at + 1);
  return end == std::string::npos ? "" : path.substr(0, end);
}

// Whether path (or, with a sync of the whole file system, anything) was synced in [from, to).
bool SyncedBetween(const std::vector<std::string>& events, size_t from, size_t to, const std::string& path) {
  for (size_t i = from; i < to && i < events.size(); ++i)
    if (events[i] == "sync " + path || events[i].starts_with("syncfs ")) return true;
  return false;
}

class DurableCreatesTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    session_ = AddSession(user_id_);
    static_dir_ = fs::canonical(server_.StaticDir()).string();
  }
  void TearDown() override { DiskCalls::Instance().Stop(); }

  // The request's disk calls below the static folder up to its answer, and the answer.
  HttpResponse Recorded(const std::function<HttpResponse()>& request) {
    DiskCalls::Instance().Start();
    HttpResponse r = request();
    DiskCalls::Instance().Mark("answer");
    return r;
  }

  // Every folder made, and every name put in place, was synced in its folder before the answer;
  // every staged file was synced before it was put in place. Answers the moves seen.
  std::vector<std::string> ExpectDurable(const std::string& what) {
    std::vector<std::string> events;
    for (const std::string& e : DiskCalls::Instance().Events())
      if (e == "answer" || e.find(static_dir_) != std::string::npos) events.push_back(e);
    const size_t answer = Find(events, 0, events.size(), "answer");
    EXPECT_NE(answer, std::string::npos) << what;
    std::vector<std::string> moves;
    for (size_t i = 0; i < answer; ++i) {
      const std::string& e = events[i];
      std::string changed;
      if (e.starts_with("mkdir ")) changed = e.substr(6);
      if (e.starts_with("rename ")) {
        const size_t arrow = e.find(" -> ");
        const std::string from = e.substr(7, arrow - 7);
        std::string to = e.substr(arrow + 4);
        if (to.ends_with(" noreplace")) to.resize(to.size() - 10);
        changed = to;
        moves.push_back(e.substr(7));
        if (from.find(".tmp-") != std::string::npos) {
          const std::string tree = StagedTreeOf(to);
          const bool synced = tree.empty() ? Find(events, 0, i, "sync " + from) != std::string::npos
                                           : SyncedBetween(events, i + 1, TreeMoved(events, tree, i, answer), to);
          EXPECT_TRUE(synced) << what << ": unsynced before " << (tree.empty() ? e : "its tree moves: " + e);
        }
      }
      if (!changed.empty()) {
        const std::string tree = StagedTreeOf(changed);
        const size_t by = tree.empty() ? answer : TreeMoved(events, tree, i, answer);
        EXPECT_TRUE(SyncedBetween(events, i + 1, by, FolderOf(changed)))
            << what << ": no sync of the folder after " << e << " before " << (tree.empty() ? "the answer" : "its tree moves");
      }
    }
    for (size_t i = answer + 1; i < events.size(); ++i) ADD_FAILURE() << what << ": after the answer: " << events[i];
    return moves;
  }
  // Where the staged tree moves into place after event i (its own rename), else the answer.
  static size_t TreeMoved(const std::vector<std::string>& events, const std::string& tree, size_t i, size_t answer) {
    for (size_t j = i + 1; j < answer; ++j)
      if (events[j].starts_with("rename " + tree + " -> ")) return j;
    return answer;
  }
  // Whether one of the moves put a file at path: with noreplace for a create.
  static bool Placed(const std::vector<std::string>& moves, const std::string& path, bool create) {
    for (const std::string& m : moves)
      if (m.ends_with(" -> " + path + (create ? " noreplace" : ""))) return true;
    return false;
  }

  std::string Workspace() const { return static_dir_ + "/agent/workspaces/" + session_.workspace_dir; }
  std::string Session() const { return "/api/agent/sessions/" + session_.session_id + "/workspace"; }

  agent::model::Session session_;
  std::string static_dir_;
};

TEST_F(DurableCreatesTest, WorkspaceWritesAreSyncedBeforeTheirAnswer) {
  Mine("PUT", Session() + "/file-content", Json{{"path", "seed.txt"}, {"content", "s"}});
  struct Case {
    std::string what;
    std::function<HttpResponse()> request;
    std::string placed;  // below the workspace
    bool create;
  };
  const std::vector<Case> cases = {
      {"upload into new folders",
       [&] {
         auto [type, body] = Multipart({{"path", "", "", "d1/d2"}, {"files", "up.txt", "text/plain", "u"}});
         return Call("POST", Session() + "/file-upload", user_, body, type);
       },
       "d1/d2/up.txt", true},
      {"base64 upload",
       [&] {
         return Call("POST", Session() + "/upload", user_, Json{{"data", crypto::Base64Std("png")}, {"name", "p.png"}});
       },
       "uploaded/p.png", true},
      {"write into new folders",
       [&] {
         return Call("PUT", Session() + "/file-content", user_, Json{{"path", "e1/e2/put.txt"}, {"content", "p"}});
       },
       "e1/e2/put.txt", false},
      {"create", [&] {
         return Call("POST", Session() + "/file-create", user_, Json{{"path", "f1/new.txt"}, {"content", "n"}});
       },
       "f1/new.txt", false},
      {"rename", [&] {
         return Call("POST", Session() + "/file-rename", user_, Json{{"old_path", "seed.txt"}, {"new_path", "g1.txt"}});
       },
       "", false},
  };
  for (const auto& c : cases) {
    auto r = Recorded(c.request);
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    const auto moves = ExpectDurable(c.what);
    if (!c.placed.empty()) {
      EXPECT_TRUE(Placed(moves, Workspace() + "/" + c.placed, c.create)) << c.what;
    }
  }
}

// A device that fails the folder's sync once the file is in place: the file stands, so the answer
// says it was written (a retry of a create meets it as the one made) and the log names the sync.
TEST_F(DurableCreatesTest, AFolderSyncFailingAfterTheChangeIsInPlaceIsLoggedNotAnswered) {
  Mine("PUT", Session() + "/file-content", Json{{"path", "seed.txt"}, {"content", "s"}});
  Mine("PUT", Session() + "/file-content", Json{{"path", "d/keep.txt"}, {"content", "k"}});
  const std::string knowledge = static_dir_ + "/agent/knowledge/users/" + std::to_string(user_id_);
  const auto knowledge_create = [&](const std::string& path) {
    return Call("POST", "/api/agent/knowledge-base/file-create", user_, Json{{"path", path}, {"content", "n"}});
  };
  ASSERT_EQ(knowledge_create("k/seed.txt").status, 200);
  struct Case {
    std::string what;
    std::function<HttpResponse()> request;
    std::string placed;   // where the change lands
    std::string content;  // of a file placed
  };
  const std::vector<Case> cases = {
      {"knowledge create", [&] { return knowledge_create("k/new.txt"); }, knowledge + "/k/new.txt", "n"},
      {"folder create",
       [&] { return Call("POST", Session() + "/file-create", user_, Json{{"path", "d/sub"}, {"is_directory", true}}); },
       Workspace() + "/d/sub", ""},
      {"base64 upload into a new folder",
       [&] {
         return Call("POST", Session() + "/upload", user_, Json{{"data", crypto::Base64Std("png")}, {"name", "p.png"}});
       },
       Workspace() + "/uploaded/p.png", "png"},
      {"upload",
       [&] {
         auto [type, body] = Multipart({{"path", "", "", "d"}, {"files", "up.txt", "text/plain", "u"}});
         return Call("POST", Session() + "/file-upload", user_, body, type);
       },
       Workspace() + "/d/up.txt", "u"},
      {"write",
       [&] { return Call("PUT", Session() + "/file-content", user_, Json{{"path", "d/keep.txt"}, {"content", "w"}}); },
       Workspace() + "/d/keep.txt", "w"},
      {"rename",
       [&] {
         return Call("POST", Session() + "/file-rename", user_, Json{{"old_path", "seed.txt"}, {"new_path", "d/moved.txt"}});
       },
       Workspace() + "/d/moved.txt", "s"},
  };
  for (const auto& c : cases) {
    DiskCalls::Instance().FailSyncs(DiskCalls::Synced::kFolders, static_dir_, EIO);
    ::testing::internal::CaptureStderr();
    auto r = c.request();
    const std::string log = ::testing::internal::GetCapturedStderr();
    DiskCalls::Instance().FailSyncs(DiskCalls::Synced::kFolders, "", 0);
    EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
    EXPECT_NE(log.find("[Files] " + c.placed + ": changed, but the sync of its folder failed"), std::string::npos)
        << c.what << ": " << log;
    EXPECT_TRUE(fs::exists(c.placed)) << c.what;
    if (fs::is_regular_file(c.placed)) {
      EXPECT_EQ(ReadFile(c.placed), c.content) << c.what;
    }
  }
  // What was answered made is there: a second create of it is the one refused.
  auto again = knowledge_create("k/new.txt");
  EXPECT_EQ(again.status, 409) << again.body;
}

// A disk that is full when the database syncs its log at a commit: the write is answered 503 and
// both the answer and the log say the disk is full, not that the device failed.
TEST_F(DurableCreatesTest, ADatabaseSyncOnAFullDiskSaysTheDiskIsFull) {
  DiskCalls::Instance().FailSyncs(DiskCalls::Synced::kFiles, server_.DataDir() + "/", ENOSPC);
  ::testing::internal::CaptureStderr();
  auto r = Call("POST", "/api/agent/memories", user_, Json{{"content", "kept on a full disk"}});
  const std::string log = ::testing::internal::GetCapturedStderr();
  DiskCalls::Instance().FailSyncs(DiskCalls::Synced::kFiles, "", 0);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_NE(r.body.find("the disk is full"), std::string::npos) << r.body;
  EXPECT_NE(log.find("the disk is full"), std::string::npos) << log;
  // Space again: the store writes as before.
  auto again = Call("POST", "/api/agent/memories", user_, Json{{"content", "kept once there is space"}});
  EXPECT_EQ(again.status, 201) << again.body;
}

TEST_F(DurableCreatesTest, AMemoryAttachmentIsSyncedBeforeItsAnswer) {
  const int64_t id = EntryId(user_id_, "with a file");
  auto [type, body] = Multipart({{"files", "a.txt", "text/plain", "attached"}});
  auto r = Recorded([&] { return Call("POST", "/api/agent/memories/" + std::to_string(id) + "/attachments", user_, body, type); });
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string url = Parse(r)["attachments"][0]["file_url"];
  EXPECT_TRUE(Placed(ExpectDurable("attachment"), static_dir_ + url.substr(std::string("/static").size()), true)) << url;
}

// A small archive is synced entry by entry, a larger one with its whole file system; either way
// before it takes the skill's place, and a reinstall the same.
TEST_F(DurableCreatesTest, AnInstalledSkillIsSyncedBeforeItsAnswer) {
  for (int files : {1, 40, 40}) {
    const std::string name = "tool" + std::to_string(files);
    std::vector<ZipEntry> entries = {{name + "/SKILL.md", "---\nname: tool\n---\n"}};
    for (int i = 0; i < files; ++i) entries.push_back({name + "/sub/x" + std::to_string(i) + ".txt", "x"});
    auto [type, body] = Multipart({{"file", name + ".zip", "application/zip", BuildZip(entries)}});
    auto r = Recorded([&] { return Call("POST", "/api/agent/skills/global/upload", user_, body, type); });
    ASSERT_EQ(r.status, 200) << r.body;
    const auto moves = ExpectDurable("skill of " + std::to_string(files));
    const std::string placed = static_dir_ + "/agent/skills/" + name;
    EXPECT_TRUE(Placed(moves, placed, true) || Placed(moves, placed, false)) << files;
  }
}

}  // namespace
}  // namespace orv::test
