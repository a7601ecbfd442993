// A create is on the disk before it is answered: written to a temporary file, synced, put in
// place without replacing and its folder synced; every folder made on the way synced in its
// parent. The calls are recorded as the process makes them (support/disk_calls.h).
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
          EXPECT_NE(Find(events, 0, i, "sync " + from), std::string::npos) << what << ": unsynced before " << e;
        }
      }
      if (!changed.empty()) {
        EXPECT_NE(Find(events, i + 1, answer, "sync " + FolderOf(changed)), std::string::npos)
            << what << ": no sync of the folder after " << e << " before the answer";
      }
    }
    for (size_t i = answer + 1; i < events.size(); ++i) ADD_FAILURE() << what << ": after the answer: " << events[i];
    return moves;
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

TEST_F(DurableCreatesTest, AMemoryAttachmentIsSyncedBeforeItsAnswer) {
  const int64_t id = EntryId(user_id_, "with a file");
  auto [type, body] = Multipart({{"files", "a.txt", "text/plain", "attached"}});
  auto r = Recorded([&] { return Call("POST", "/api/agent/memories/" + std::to_string(id) + "/attachments", user_, body, type); });
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string url = Parse(r)["attachments"][0]["file_url"];
  EXPECT_TRUE(Placed(ExpectDurable("attachment"), static_dir_ + url.substr(std::string("/static").size()), true)) << url;
}

TEST_F(DurableCreatesTest, AnInstalledSkillIsSyncedBeforeItsAnswer) {
  const std::string archive = BuildZip({{"tool/SKILL.md", "---\nname: tool\n---\n"}, {"tool/sub/x.txt", "x"}});
  auto [type, body] = Multipart({{"file", "tool.zip", "application/zip", archive}});
  auto r = Recorded([&] { return Call("POST", "/api/agent/skills/global/upload", user_, body, type); });
  ASSERT_EQ(r.status, 200) << r.body;
  const auto moves = ExpectDurable("skill");
  EXPECT_TRUE(Placed(moves, static_dir_ + "/agent/skills/tool", true));
}

}  // namespace
}  // namespace orv::test
