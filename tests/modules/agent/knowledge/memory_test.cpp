// The personal memory file, the registered folders, what the system prompt learns of both, and
// showing a folder on the desktop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "modules/agent/knowledge/knowledge.h"
#include "modules/agent/knowledge/knowledge_fixture.h"
#include "modules/agent/runtime/zede/prompt.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;
namespace kb = agent::knowledge;

// Changes a user's memory file and registered folders through the routes, then checks the answers,
// the files on disk and the prompt text built from them. Several tests write the memory file
// directly with an ofstream; that makes no parent folders, so the user's folder must exist by
// then, and the temporary stream closes at the end of its statement, so the next request reads the
// full content.
class KnowledgeMemoryTest : public KnowledgeTest {
 protected:
  std::string MemoryFile(int64_t id) const { return UserDir(id) + "/记忆.md"; }
  // An error is recorded as a failure before it turns into "", so a test that expects an empty
  // prompt cannot pass because the call failed.
  std::string Prompt(int64_t user_id) {
    auto p = kb::UserMemoryPrompt(DB(), user_id);
    EXPECT_TRUE(p) << p.error().message;
    return p.value_or("");
  }
};

TEST_F(KnowledgeMemoryTest, TheMemoryFileIsMadeOnceAndNeverRewritten) {
  EXPECT_FALSE(fs::exists(MemoryFile(user_id_)));
  KbOk(user_, "GET", "folders");
  EXPECT_EQ(ReadFile(MemoryFile(user_id_)), "# 用户记忆\n");
  struct stat st {};
  ASSERT_EQ(::stat(MemoryFile(user_id_).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner writes, everyone
  // reads.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::ofstream(MemoryFile(user_id_)) << "# 用户记忆\n- 称呼: 小林\n";
  KbOk(user_, "GET", "file-list");
  // The direct call must leave an existing file alone just as the request above does.
  ASSERT_TRUE(kb::EnsureUserMemory(user_id_));
  EXPECT_EQ(ReadFile(MemoryFile(user_id_)), "# 用户记忆\n- 称呼: 小林\n");

  const std::string prompt = Prompt(user_id_);
  EXPECT_EQ(prompt.substr(0, prompt.find('\n')), "用户知识库中的记忆文件: " + MemoryFile(user_id_));
  // The file's content ends in a line feed and the block adds its own, hence the empty line before
  // the closing tag.
  EXPECT_NE(prompt.find("\n<user-memory>\n# 用户记忆\n- 称呼: 小林\n\n</user-memory>\n"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("总字数不得超过 5000 字。"), std::string::npos);
}

TEST_F(KnowledgeMemoryTest, TurningPersonalMemoryOffEmptiesThePromptAndKeepsTheFile) {
  EXPECT_EQ(KbOk(user_, "GET", "personal-memory-config"), (Json{{"enabled", true}}));
  std::ofstream(MemoryFile(user_id_)) << "kept";
  EXPECT_EQ(KbOk(user_, "PUT", "personal-memory-config", Json{{"enabled", false}}), (Json{{"enabled", false}}));
  EXPECT_EQ(KbOk(user_, "GET", "personal-memory-config"), (Json{{"enabled", false}}));
  // The file still holds "kept" here, so the empty prompt comes from the setting and not from a
  // missing file.
  EXPECT_EQ(Prompt(user_id_), "");
  EXPECT_EQ(ReadFile(MemoryFile(user_id_)), "kept");

  // With the file gone, a request that still made it would show; an existing file would hide that.
  fs::remove(MemoryFile(user_id_));
  KbOk(user_, "GET", "folders");
  EXPECT_FALSE(fs::exists(MemoryFile(user_id_))) << "requests make no memory file while it is off";

  // Written while memory is off, so that turning it on is shown to keep what it finds instead of
  // starting a new file.
  std::ofstream(MemoryFile(user_id_)) << "kept";
  EXPECT_EQ(KbOk(user_, "PUT", "personal-memory-config", Json{{"enabled", true}}), (Json{{"enabled", true}}));
  EXPECT_EQ(ReadFile(MemoryFile(user_id_)), "kept");

  // Each body lacks a JSON boolean under "enabled": no text, no key, null, a string, an array.
  // They go through Call because Kb takes a Json value and could not send the empty body.
  for (const std::string body : {"", "{}", R"({"enabled":null})", R"({"enabled":"true"})", "[true]"}) {
    auto r = Call("PUT", std::string(kBase) + "/personal-memory-config", user_, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_TRUE(Detail(r).starts_with("请求参数错误")) << body << ": " << r.body;
  }
}

TEST_F(KnowledgeMemoryTest, RegisteredFoldersAreTheUsersOwn) {
  TempDir a, b;
  // The name is trimmed and the path normalized before they are stored, so "/." at the end still
  // gives the row that the plain path finds below.
  Json first = KbOk(user_, "POST", "folders", Json{{"name", " A "}, {"path", a.path() + "/."}});
  EXPECT_EQ(first["name"], "A");
  EXPECT_EQ(first["path"], a.path());
  EXPECT_EQ(first["user_id"], user_id_);
  Json renamed = KbOk(user_, "POST", "folders", Json{{"name", "A2"}, {"path", a.path()}});
  EXPECT_EQ(renamed["id"], first["id"]) << "the same path keeps its row";
  EXPECT_EQ(renamed["name"], "A2");
  KbOk(user_, "POST", "folders", Json{{"name", "B"}, {"path", b.path()}});
  EXPECT_EQ(Kb(other_, "POST", "folders", Json{{"name", "O"}, {"path", b.path()}}).status, 403)
      << "a folder another user registered stays theirs";

  Json listed = KbOk(user_, "GET", "folders");
  // Three accepted requests give two rows: the second one renamed the first row, and the refused
  // one of the other user added nothing.
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0]["name"], "A2");
  EXPECT_EQ(listed[1]["name"], "B");

  struct Case {
    std::string body, detail;
  };
  // In order: text that does not parse, a field of the wrong type, a name that is blank once
  // trimmed, no path, and a path that is not on disk.
  for (const auto& c : std::vector<Case>{{"not json", "请求参数错误"},
                                         {R"({"name":1,"path":"/tmp"})", "请求参数错误：字段 \"name\" 应为 string"},
                                         {R"({"name":" ","path":"/tmp"})", "文件夹名称或路径无效"},
                                         {R"({"name":"x"})", "文件夹名称或路径无效"},
                                         {R"({"name":"x","path":"/no/such/folder"})", "文件夹不存在"}}) {
    auto r = Call("POST", std::string(kBase) + "/folders", user_, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Detail(r), c.detail) << c.body;
  }

  const std::string first_id = std::to_string(first["id"].get<int64_t>());
  // Deleting an id that is not one's own still answers success, so only the count afterwards
  // proves that the row stayed.
  EXPECT_EQ(KbOk(other_, "DELETE", "folders/" + first_id), (Json{{"success", true}}));
  EXPECT_EQ(KbOk(user_, "GET", "folders").size(), 2u) << "another user's id deletes nothing";
  KbOk(user_, "DELETE", "folders/" + first_id);
  EXPECT_EQ(KbOk(user_, "GET", "folders").size(), 1u);
  EXPECT_TRUE(fs::is_directory(a.path())) << "the folder itself stays";
}

TEST_F(KnowledgeMemoryTest, TheSystemPromptNamesTheRootsMemoryAndFolders) {
  TempDir docs;
  KbOk(user_, "POST", "folders", Json{{"name", "Docs"}, {"path", docs.path()}});
  System("sys");
  auto session = AddSession(user_id_, "sys");
  const std::string prompt = agent::zede::BuildSystemPrompt(server_.server().Context(), session);
  EXPECT_NE(prompt.find("当前角色的知识库目录: " + RoleDir("sys")), std::string::npos) << prompt;
  // The system prompt puts its heading directly before the text of UserMemoryPrompt, which begins
  // with the file's path.
  EXPECT_NE(prompt.find("# 用户记忆\n用户知识库中的记忆文件: " + MemoryFile(user_id_)), std::string::npos);
  EXPECT_NE(prompt.find("- Docs: " + docs.path()), std::string::npos);

  EXPECT_EQ(kb::RoleRoot("sys"), RoleDir("sys"));
  // Joined as plain text, roles/../users/1 would be the folder of user 1; the id is refused with
  // an empty path instead.
  EXPECT_EQ(kb::RoleRoot("../users/1"), "") << "a malformed role id names no folder";
  EXPECT_EQ(kb::UserRoot(7), UserDir(7));
}

TEST_F(KnowledgeMemoryTest, OpeningAFolderStartsTheDesktopOpenerWithOneArgument) {
  TempDir bin;
  const std::string record = bin.Join("opened.txt");
  bin.Write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + record + ".tmp'\nmv '" + record + ".tmp' '" +
                            record + "'\n");
  ::chmod(bin.Join("xdg-open").c_str(), 0755);
  const char* old_path = std::getenv("PATH");
  // The folder of the script comes first so that it is found before an installed xdg-open; the
  // rest of PATH stays because the script needs mv.
  ScopedEnv path("PATH", (bin.path() + ":" + (old_path ? old_path : "/usr/bin:/bin")).c_str());

  // Form decoding turns %20 into a space and %3B into a semicolon, which gives the single folder
  // name "my docs; rm -rf".
  auto r = Call("POST", std::string(kBase) + "/open-folder", user_, "path=my%20docs%3B%20rm%20-rf&x=1",
                "application/x-www-form-urlencoded");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string folder = UserDir(user_id_) + "/my docs; rm -rf";
  EXPECT_EQ(Parse(r), json::SortedKeys(Json{{"success", true}, {"path", folder}}));
  EXPECT_TRUE(fs::is_directory(folder));
  // The answer may come before the opener has run, so the record is awaited for up to 200 x 20 ms,
  // or 4 seconds.
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A count of 1 shows that the path reached the opener whole, not split at its spaces or its
  // semicolon.
  EXPECT_EQ(ReadFile(record), "1\n" + folder + "\n");

  // The same route also reads multipart fields: the unknown role is noticed and answered with 404.
  auto [type, body] = Multipart({{"path", "", "", "sub"}, {"role_id", "", "", "no-such-role"}});
  EXPECT_EQ(Call("POST", std::string(kBase) + "/open-folder", user_, body, type).status, 404);
}

}  // namespace
}  // namespace orv::test
