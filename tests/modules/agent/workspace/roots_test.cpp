// Workspace folders of session ids and rows, group access and dropped files, on the server's
// own module context.
#include <gtest/gtest.h>

#include <string>

#include "modules/agent/kit/prompt_sources.h"
#include "modules/agent/session/records_fixture.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/crypto/crypto.h"

namespace orv::test {
namespace {

namespace ws = agent::workspace;

// Calls the workspace functions directly with the running test server's module context, without
// going through its routes. Dir() turns a bare folder name into the full path expected below
// WorkspacesDir(). The tests follow an id or a row to its folder, a group's folders into a
// member's list, and local files into a workspace.
class WorkspaceRootTest : public SessionRoutesTest {
 protected:
  const orv::contract::ModuleContext& Ctx() { return server_.server().Context(); }
  std::string Dir(const std::string& name) { return ws::WorkspacesDir() + "/" + name; }
};

TEST_F(WorkspaceRootTest, SessionIdsFindTheirFolder) {
  EXPECT_EQ(ws::WorkspacesDir(), server_.StaticDir() + "/agent/workspaces");
  // Blank ids and ids with a slash or backslash cannot name one folder, so they share default.
  // Other ids are trimmed and used as they are, even when no such session exists.
  for (const std::string id : {"", "   ", "a/../b", "../x", "x\\y"}) {
    EXPECT_EQ(ws::WorkspaceRoot(Ctx(), id), Dir("default")) << id;
  }
  EXPECT_EQ(ws::WorkspaceRoot(Ctx(), " no-row "), Dir("no-row"));

  auto s = AddSession(user_id_, [](agent::model::Session& s) { s.workspace_dir = "20261215003000123"; });
  EXPECT_EQ(ws::WorkspaceRoot(Ctx(), s.session_id), Dir("20261215003000123"));
  // With the row gone, the second lookup can answer only from a name kept earlier.
  ASSERT_TRUE(DB().Exec("DELETE FROM agent_sessions WHERE session_id = ?", {db::V(s.session_id)}));
  EXPECT_EQ(ws::WorkspaceRoot(Ctx(), s.session_id), Dir("20261215003000123")) << "answered from the cache";

  agent::model::Session row;
  row.session_id = "row-id";
  // A workspace_dir that is no plain folder name gives way to the session id; when the id is no
  // plain name either, default is left.
  row.workspace_dir = "../bad";
  EXPECT_EQ(ws::WorkspaceRootForSession(Ctx(), row), Dir("row-id"));
  row.session_id = "a/b";
  EXPECT_EQ(ws::WorkspaceRootForSession(Ctx(), row), Dir("default"));
}

TEST_F(WorkspaceRootTest, GroupAccessReplacesOnlyTheGroupEntries) {
  auto member = AddSession(user_id_);
  auto group = AddSession(user_id_);
  TempDir shared;
  ASSERT_TRUE(ws::WriteFolders(ws::WorkspaceRoot(Ctx(), member.session_id),
                               Json::array({Json{{"name", "docs"}, {"path", "/d"}},
                                            Json{{"name", "old"}, {"path", "/o"}, {"source", "group"}}})));
  // Of these, " specs " is trimmed, the nameless one takes the last part of its path, pics, and
  // the one with a blank path is dropped.
  ASSERT_TRUE(ws::WriteFolders(ws::WorkspaceRoot(Ctx(), group.session_id),
                               Json::array({Json{{"name", " specs "}, {"path", shared.path()}},
                                            Json{{"name", ""}, {"path", shared.Join("pics")}},
                                            Json{{"name", "blank"}, {"path", "  "}}})));
  // The second run must not add to the first: entries marked group are taken out and put in anew,
  // so the count stays 1 + 3 = 4 instead of reaching 7.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(ws::SyncGroupAccess(Ctx(), member.session_id, group.session_id));
    Json list = ws::AddedFolders(Ctx(), member.session_id);
    ASSERT_EQ(list.size(), 4u) << list;
    EXPECT_EQ(list[0]["name"], "docs");
    EXPECT_EQ(list[1], json::SortedKeys(Json{{"name", "群公共工作区"},
                                             {"path", ws::WorkspaceRoot(Ctx(), group.session_id)},
                                             {"source", "group"}}));
    EXPECT_EQ(list[2]["name"], "群挂载 / specs");
    EXPECT_EQ(list[3]["name"], "群挂载 / pics");
  }
  // The prompt source the module added reads the same list.
  std::string block;
  for (const auto& source : Ctx().Service<agent::kit::PromptSources>().Ordered())
    if (source.name == "added_folders") block = source.block(member);
  EXPECT_EQ(block, ws::AddedFoldersBlock(ws::AddedFolders(Ctx(), member.session_id)));
  // Two empty blocks would also be equal; this line shows the block has content.
  EXPECT_NE(block.find("- 群挂载 / pics: "), std::string::npos) << block;
}

TEST_F(WorkspaceRootTest, DroppedFilesAreCopiedUnderUniqueNames) {
  auto s = AddSession(user_id_);
  TempDir desktop;
  desktop.Write("a.txt", "hello");
  desktop.Write("folder/x", "");
  // The second import finds in/a.txt taken and adds a number. The blank path is skipped, so two
  // given paths yield one file.
  for (const std::string expected : {"in/a.txt", "in/a (1).txt"}) {
    auto got = ws::ImportLocalFiles(Ctx(), s.session_id, "in", false, {"  ", desktop.Join("a.txt")});
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0]["path"], expected);
    EXPECT_EQ((*got)[0]["sha256"], crypto::Sha256Hex("hello"));
    EXPECT_EQ((*got)[0]["mime_type"], "text/plain; charset=utf-8");
  }
  auto folder = ws::ImportLocalFiles(Ctx(), s.session_id, "", false, {desktop.Join("folder")});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "暂不支持拖入文件夹: folder");
  // With the flag true the target is an absolute folder, which must be among the session's added
  // ones.
  auto outside = ws::ImportLocalFiles(Ctx(), s.session_id, "/etc", true, {desktop.Join("a.txt")});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "路径不在已授权文件夹内");
  // A dropped path is never read only up to a NUL byte in it.
  auto nul = ws::ImportLocalFiles(Ctx(), s.session_id, "", false, {desktop.Join("a.txt") + std::string("\0x", 2)});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "工作区路径越界");
}

}  // namespace
}  // namespace orv::test
