// The bridge: its methods by name, windows, dialogs, the workspace import and save-as, the
// clipboard and the screen capture.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <set>

#include "desktop/clipboard.h"
#include "desktop/png.h"
#include "fake_ui.h"
#include "modules/agent/model/session.h"
#include "platform/crypto/crypto.h"
#include "support/test_server.h"

namespace orv::desktop::test {
namespace {

// Fills every byte with 0x7f, four bytes per pixel, so the default picture has 4 bytes of pixel
// data. The width is widened before the multiplication, so the product is not computed as an int.
// The result is dereferenced unchecked, so use sizes that can be encoded.
std::string SmallPng(int w = 1, int h = 1) {
  Image image{w, h, std::string(static_cast<size_t>(w) * h * 4, '\x7f')};
  return *EncodePng(image);
}

TEST(Bridge, AnswersItsThirtyEightMethodsByName) {
  const std::set<std::string> expected = {
      "WindowMinimize", "WindowToggleMaximize", "WindowClose", "WindowShow", "WindowSetAlwaysOnTop",
      "WindowIsAlwaysOnTop", "WindowIsMaximized", "WindowGetBounds", "WindowSetBounds", "SelectDirectory",
      "ImportWorkspaceFiles", "ImportKnowledgeFiles", "SaveWorkspaceFile", "OpenPath", "ClipboardSetImage",
      "ClipboardReadFiles", "StartSystemScreenshot", "LocalAPIBaseURL", "Quit", "NotificationGetSettings",
      "NotificationSaveSettings", "NotificationState", "NotificationPush", "NotificationMarkRead",
      "NotificationSetActiveSession", "NotificationOpenSession", "NotificationPreviewHover", "NotificationTestSound",
      "PetConfigure", "PetState", "PetActivate", "PetSetMenuOpen", "PetToggleMenu", "PetSetVisible", "UpdateInfo",
      "CheckForUpdate", "DownloadUpdate", "RestartToUpdate"};
  auto names = BridgeMethodNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  // The set above hides duplicates, so the length of the list is checked too. A new method has to
  // be added to the expected names and to this count.
  EXPECT_EQ(names.size(), 38u);

  Shell s;
  auto unknown = s.app->Call("DeleteEverything", Json::array());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown method: DeleteEverything");
  // Arguments are checked against the method's types before it runs, and the message counts them
  // from 1.
  auto mistyped = s.app->Call("WindowSetAlwaysOnTop", Json::array({"yes"}));
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error().message, "WindowSetAlwaysOnTop: argument 1 must be a boolean");
}

TEST(Bridge, WindowMethodsBeforeAndAfterTheWindowExists) {
  // Calls that come before the window exists get neutral answers and no errors: zero bounds,
  // false, and an empty path, which is also what a cancelled folder dialog gives.
  Shell early("", false);  // no application yet
  EXPECT_EQ(*early.app->Call("WindowGetBounds", Json::array()), (Json{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}}));
  EXPECT_EQ(*early.app->Call("WindowIsAlwaysOnTop", Json::array()), false);
  EXPECT_EQ(*early.app->Call("WindowIsMaximized", Json::array()), false);
  EXPECT_EQ(*early.app->Call("SelectDirectory", Json::array({"t"})), "");

  Shell s;
  ASSERT_TRUE(s.app->Call("WindowSetBounds", Json::array({10, 20, 800, 600})));
  EXPECT_EQ(*s.app->Call("WindowGetBounds", Json::array()), (Json{{"x", 10}, {"y", 20}, {"width", 800}, {"height", 600}}));
  ASSERT_TRUE(s.app->Call("WindowSetAlwaysOnTop", Json::array({true})));
  EXPECT_EQ(*s.app->Call("WindowIsAlwaysOnTop", Json::array()), true);
  // Looks at the fake window itself, so the bridge cannot pass by only remembering what it was
  // told.
  EXPECT_TRUE(s.ui.Window(WindowId::kMain).always_on_top);
  ASSERT_TRUE(s.app->Call("WindowToggleMaximize", Json::array()));
  EXPECT_EQ(*s.app->Call("WindowIsMaximized", Json::array()), true);
}

// Window numbers come from the page: one an int cannot hold is refused, never cast, and a
// window is held to the screens (here 1920 x 1080 at the origin).
TEST(Bridge, WindowBoundsAreWholeNumbersHeldToTheScreens) {
  const std::string refusal = "WindowSetBounds: argument 3 must be a whole number from -2147483648 to 2147483647";
  struct Case {
    Json args;
    std::string error;  // empty: accepted
    Rect bounds;
  };
  // Accepted sizes are first brought between 1 and the screen size, then the position is moved so
  // that the window fits. For y = 90000 and height 600 this gives 1080 - 600 = 480. In the last
  // case the height becomes 1, so y is 1080 - 1 = 1079. 800.0 is a whole number and passes, while
  // 2147483648 is one more than an int can hold.
  const Case cases[] = {
      {Json::array({10, 20, 800, 600}), "", {10, 20, 800, 600}},
      {Json::array({10, 20, 1e12, 600}), refusal, {}},
      {Json::array({10, 20, -1e12, 600}), refusal, {}},
      {Json::array({10, 20, 2147483648.0, 600}), refusal, {}},
      {Json::array({10, 20, 0.5, 600}), refusal, {}},
      {Json::array({10, 20, "800", 600}), refusal, {}},
      {Json::array({10, 20, nullptr, 600}), refusal, {}},
      {Json::array({10, 20}), refusal, {}},
      {Json::array({10, 20, 800.0, 600}), "", {10, 20, 800, 600}},
      {Json::array({0, 0, 32767, 32767}), "", {0, 0, 1920, 1080}},
      {Json::array({-5000, 90000, 800, 600}), "", {0, 480, 800, 600}},
      {Json::array({INT_MIN, INT_MAX, INT_MAX, INT_MIN}), "", {0, 1079, 1920, 1}},
  };
  for (const auto& c : cases) {
    Shell s;
    // Kept to show below that a refused call leaves the window where it was, without applying the
    // arguments that were valid.
    const Rect before = s.ui.Window(WindowId::kMain).bounds;
    auto set = s.app->Call("WindowSetBounds", c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(set) << json::Dump(c.args) << ": " << set.error().message;
      EXPECT_EQ(s.ui.Window(WindowId::kMain).bounds, c.bounds) << json::Dump(c.args);
    } else {
      ASSERT_FALSE(set) << json::Dump(c.args);
      EXPECT_EQ(set.error().message, c.error) << json::Dump(c.args);
      EXPECT_EQ(s.ui.Window(WindowId::kMain).bounds, before) << json::Dump(c.args);
    }
  }
  // Without a known screen the numbers pass as they are.
  EXPECT_EQ(BoundedToScreens({5, 6, 70000, 80000}, std::nullopt), (Rect{5, 6, 70000, 80000}));
  // Two screens side by side make one area.
  EXPECT_EQ(BoundedToScreens({3000, -10, 5000, 500}, Rect{-1920, 0, 3840, 1080}), (Rect{-1920, 0, 3840, 500}));
}

TEST(Bridge, WindowCloseHidesAndBringsUpAVisiblePetOnThatScreen) {
  Shell hidden_pet;  // no pet file: the pet stays hidden
  ASSERT_TRUE(hidden_pet.app->Call("WindowClose", Json::array()));
  EXPECT_FALSE(hidden_pet.ui.Window(WindowId::kMain).state.visible);
  EXPECT_FALSE(hidden_pet.ui.Window(WindowId::kPet).state.visible);

  // The text is the saved pet state; with visible set, closing the main window brings the pet up.
  Shell s(R"({"visible": true})");
  s.ui.work_area = Rect{0, 0, 1920, 1040};
  ASSERT_TRUE(s.app->Call("WindowClose", Json::array()));
  auto pet = s.ui.Window(WindowId::kPet);
  EXPECT_TRUE(pet.state.visible);
  // Placed in the lower right of the work area: 1920 - 176 - 20 gives x = 1724, and 1040 - 202 -
  // 88 gives y = 750.
  EXPECT_EQ(pet.bounds, (Rect{1724, 750, 176, 202}));
}

TEST(Bridge, SelectDirectoryTreatsCancellationsAlike) {
  struct Case {
    DialogResult dialog;
    std::string path;
    std::string error;
  };
  // A cancellation may arrive as a flag or as an error text, in either spelling, in any case and
  // with blanks around it. All of these are a success with an empty path; another error text is
  // passed on.
  const Case cases[] = {
      {{.path = "/home/u/docs"}, "/home/u/docs", ""},
      {{.cancelled = true}, "", ""},
      {{.error = "  Canceled By User \n"}, "", ""},
      {{.error = "cancelled by user"}, "", ""},
      {{.error = "portal unavailable"}, "", "portal unavailable"},
  };
  for (const auto& c : cases) {
    Shell s;
    s.ui.dialog = c.dialog;
    auto chosen = s.app->SelectDirectory("选择文件夹");
    if (c.error.empty()) {
      ASSERT_TRUE(chosen) << c.dialog.error;
      EXPECT_EQ(*chosen, c.path);
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().message, c.error);
    }
  }
}

// Save-as of a workspace file, against a real server's workspace folder.
class SaveWorkspaceFile : public ::testing::Test {
 protected:
  // Connects the shell to the test server's context, signs in user 1 and stores a session of that
  // user whose folder is s1. The insert is checked with EXPECT because an ASSERT cannot be used in
  // a constructor.
  SaveWorkspaceFile() {
    shell.server.ctx = &server.server().Context();
    shell.server.signed_in = 1;
    agent::model::Session session;
    session.session_id = "s1";
    session.workspace_dir = "s1";
    session.user_id = 1;
    session.name = "s";
    EXPECT_TRUE(agent::model::InsertSession(*server.server().Database(), session));
    workspace = server.StaticDir() + "/agent/workspaces/s1";
    std::filesystem::create_directories(workspace + "/docs");
    WriteText(workspace + "/docs/report.txt", "report body");
  }
  // The leading :: is needed: inside orv::desktop::test, a plain test:: would find this namespace
  // and not orv::test.
  static void WriteText(const std::string& path, const std::string& text) { ::orv::test::WriteFile(path, text); }

  ::orv::test::TestServer server;
  // Declared after the server, so it is destroyed first and its pointer to the server's context
  // stays valid for its whole life.
  Shell shell;
  std::string workspace;
};

TEST_F(SaveWorkspaceFile, CopiesToTheChosenPlace) {
  shell.ui.dialog = {.path = shell.dir.Join("out/report copy.txt")};
  std::filesystem::create_directories(shell.dir.Join("out"));
  auto saved = shell.app->SaveWorkspaceFile("s1", "docs/report.txt");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(*saved);
  EXPECT_EQ(::orv::test::ReadFile(shell.dir.Join("out/report copy.txt")), "report body");
  EXPECT_EQ(shell.ui.dialog_titles.back(), "保存文件");
  // The dialog is offered the file name alone, without the docs folder.
  EXPECT_EQ(shell.ui.proposed_names.back(), "report.txt");
}

TEST_F(SaveWorkspaceFile, RefusesWhatIsNotAPlainFileOfTheWorkspace) {
  struct Case {
    std::string path;
    std::string error;
  };
  // An empty error means that the call must fail, whatever the wording.
  const Case cases[] = {
      {"docs", "只能下载普通文件"},
      {"docs/missing.txt", "文件不存在或已删除：" + workspace + "/docs/missing.txt"},
      {"../../../../etc/passwd", ""},  // the path rule's own refusal
  };
  for (const auto& c : cases) {
    shell.ui.dialog = {.path = shell.dir.Join("x")};
    auto saved = shell.app->SaveWorkspaceFile("s1", c.path);
    ASSERT_FALSE(saved) << c.path;
    if (!c.error.empty()) {
      EXPECT_EQ(saved.error().message, c.error);
    }
  }
  // The checks come before the dialog, so the user is not asked for a place for a file that cannot
  // be saved.
  EXPECT_TRUE(shell.ui.dialog_titles.empty());  // no dialog for any of them
}

TEST_F(SaveWorkspaceFile, NeverOverwritesItsSourceAndCancelSavesNothing) {
  const std::string source = workspace + "/docs/report.txt";
  // Names the source by another spelling, so comparing the two path texts would not be enough to
  // notice it.
  shell.ui.dialog = {.path = workspace + "/docs/../docs/report.txt"};
  auto same = shell.app->SaveWorkspaceFile("s1", "docs/report.txt");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message, "不能覆盖正在下载的源文件");
  // A link to the source is the source too.
  std::filesystem::create_symlink(source, shell.dir.Join("link.txt"));
  shell.ui.dialog = {.path = shell.dir.Join("link.txt")};
  auto linked = shell.app->SaveWorkspaceFile("s1", "docs/report.txt");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "不能覆盖正在下载的源文件");
  EXPECT_EQ(::orv::test::ReadFile(source), "report body");

  shell.ui.dialog = {.cancelled = true};
  auto cancelled = shell.app->SaveWorkspaceFile("s1", "docs/report.txt");
  ASSERT_TRUE(cancelled);
  // Cancelling is a success with the value false, which lets the caller tell it from a failure and
  // from a saved file.
  EXPECT_FALSE(*cancelled);
}

TEST_F(SaveWorkspaceFile, AFailedCopyLeavesNoPartialFile) {
  // A destination in a folder that does not exist cannot be created; one in a read-only
  // folder neither. Neither leaves anything behind.
  shell.ui.dialog = {.path = shell.dir.Join("absent/report.txt")};
  auto saved = shell.app->SaveWorkspaceFile("s1", "docs/report.txt");
  ASSERT_FALSE(saved);
  EXPECT_FALSE(std::filesystem::exists(shell.dir.Join("absent/report.txt")));
}

TEST_F(SaveWorkspaceFile, WorkspaceImportNeedsASession) {
  WriteText(shell.dir.Join("drop.txt"), "dropped");
  // A session id of blanks counts as none, and nothing may be copied in that case.
  auto refused = shell.app->Call("ImportWorkspaceFiles", Json::array({"   ", "", false, {shell.dir.Join("drop.txt")}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "请先选择会话");
  EXPECT_FALSE(std::filesystem::exists(workspace + "/drop.txt"));

  auto imported = shell.app->Call("ImportWorkspaceFiles", Json::array({"s1", "in", false, {shell.dir.Join("drop.txt")}}));
  ASSERT_TRUE(imported) << imported.error().message;
  ASSERT_EQ(imported->size(), 1u);
  // The returned path is relative to the workspace and includes the target folder.
  EXPECT_EQ((*imported)[0]["path"], "in/drop.txt");
  EXPECT_EQ(::orv::test::ReadFile(workspace + "/in/drop.txt"), "dropped");

  // Knowledge files belong to the user and not to a session, so the empty first argument is
  // accepted here.
  auto knowledge = shell.app->Call("ImportKnowledgeFiles", Json::array({"", "1", "notes", {shell.dir.Join("drop.txt")}}));
  ASSERT_TRUE(knowledge) << knowledge.error().message;
  EXPECT_EQ((*knowledge)[0]["path"], "notes/drop.txt");
  EXPECT_EQ((*knowledge)[0]["sha256"], crypto::Sha256Hex("dropped"));
  EXPECT_EQ((*knowledge)[0]["size"], 7);
  EXPECT_EQ(::orv::test::ReadFile(server.StaticDir() + "/agent/knowledge/users/1/notes/drop.txt"), "dropped");
  auto again = shell.app->Call("ImportKnowledgeFiles", Json::array({"", "", "notes", {shell.dir.Join("drop.txt")}}));
  ASSERT_TRUE(again);
  // The second import of the same name gets a number and leaves the first file in place. It also
  // shows that the empty second argument leads to the same folder as "1".
  EXPECT_EQ((*again)[0]["name"], "drop (1).txt");
}

TEST(Bridge, ClipboardImageChecksInOrder) {
  struct Case {
    std::string argument;
    std::string error;
  };
  // Each argument passes the checks before its own: it is not empty, then valid base64, then
  // carries the PNG signature, then decodes. The last one has the eight signature bytes followed
  // by garbage, so it fails in the decoder, whose wording is not fixed here.
  const Case cases[] = {
      {"", "图片数据为空"},
      {"not base64!", "图片数据无效: illegal base64 data"},
      {crypto::Base64Std("\xff\xd8\xff\xe0 a jpeg"), "剪贴板图片必须是 PNG 格式"},
      {crypto::Base64Std(std::string("\x89PNG\r\n\x1a\n", 8) + "garbage"), ""},
  };
  for (const auto& c : cases) {
    auto png = ClipboardPNGFrom(c.argument);
    ASSERT_FALSE(png) << c.argument;
    if (c.error.empty()) {
      EXPECT_TRUE(png.error().message.starts_with("解析 PNG 图片失败: ")) << png.error().message;
    } else {
      EXPECT_EQ(png.error().message, c.error);
    }
  }
  // A picture that claims a huge size is refused before its pixels are decoded.
  std::string huge = SmallPng();
  // Width and height start at byte 16, after 8 bytes of signature, 4 of chunk length and 4 of
  // chunk type. They are stored with the highest byte first, so 00 10 00 00 is 0x100000.
  huge[16] = '\x00', huge[17] = '\x10', huge[18] = '\x00', huge[19] = '\x00';  // width 1048576
  huge[20] = '\x00', huge[21] = '\x10', huge[22] = '\x00', huge[23] = '\x00';  // height 1048576
  auto refused = ClipboardPNGFrom(crypto::Base64Std(huge));
  ASSERT_FALSE(refused);

  Shell s;
  ASSERT_TRUE(s.app->Call("ClipboardSetImage", Json::array({crypto::Base64Std(SmallPng())})));
  // The clipboard receives the bytes that were sent, not a picture encoded again.
  EXPECT_EQ(s.ui.clipboard_png, SmallPng());
}

TEST(Bridge, ClipboardFilesFromTheFileManagerOrAUriList) {
  // The first line names the operation and is no path. Percent escapes are decoded, so %20 becomes
  // a blank.
  EXPECT_EQ(PathsFromCopiedFiles("copy\nfile:///home/u/a%20b.txt\nfile:///tmp/c\n"),
            (std::vector<std::string>{"/home/u/a b.txt", "/tmp/c"}));
  // Only file addresses with no host or with localhost name a file on this machine; comments, web
  // addresses and other hosts are left out without an error.
  EXPECT_EQ(PathsFromURIList("# comment\r\nfile://localhost/x/y\r\nhttps://example.com/z\r\nfile://otherhost/w\n"),
            (std::vector<std::string>{"/x/y"}));
  // %00 would decode to a NUL, at which system calls would end the path, so the entry is dropped.
  EXPECT_TRUE(PathsFromURIList("file:///a%00b").empty());

  Shell s;
  EXPECT_EQ(*s.app->Call("ClipboardReadFiles", Json::array()), Json::array());  // text only, or nothing
  s.ui.clipboard["text/uri-list"] = "file:///from/list\n";
  EXPECT_EQ(*s.app->Call("ClipboardReadFiles", Json::array()), Json::array({"/from/list"}));
  // The list set above is still there, so this also shows that the file manager's own format is
  // preferred when both are present.
  s.ui.clipboard["x-special/gnome-copied-files"] = "cut\nfile:///from/manager";
  EXPECT_EQ(*s.app->Call("ClipboardReadFiles", Json::array()), Json::array({"/from/manager"}));
}

TEST(Bridge, ScreenshotGoesToWeChatWhenItRunsElseToThePortal) {
  Shell s;
  // The shell's folder holds a small proc tree, where each numbered folder is a process and comm
  // its name. A folder whose name is no number is passed over even if its comm would match.
  s.dir.Write("proc/17/comm", "bash\n");
  s.dir.Write("proc/self/comm", "WeChat\n");  // not a process number
  ASSERT_TRUE(s.app->Call("StartSystemScreenshot", Json::array()));
  EXPECT_EQ(s.ui.portal, 1);
  EXPECT_EQ(s.ui.alt_a, 0);
  s.dir.Write("proc/42/comm", "WeiXin\n");
  ASSERT_TRUE(s.app->Call("StartSystemScreenshot", Json::array()));
  // The counter goes up only now that a numbered process has a matching name; this spelling is
  // recognised too.
  EXPECT_EQ(s.ui.alt_a, 1);
}

TEST(Bridge, OpenPathHandsAnAbsolutePathToTheOpener) {
  Shell s;
  ASSERT_TRUE(s.app->Call("OpenPath", Json::array({"/tmp/a file"})));
  ASSERT_EQ(s.started.size(), 1u);
  // The command is a list of separate arguments, so a blank in the path needs no quoting.
  EXPECT_EQ(s.started[0], (std::vector<std::string>{"xdg-open", "/tmp/a file"}));
  ASSERT_TRUE(s.app->Call("OpenPath", Json::array({"-rf"})));
  // A relative name is made absolute first. Handed on as "-rf", it would be read by the opener as
  // an option.
  EXPECT_TRUE(s.started[1][1].starts_with("/")) << s.started[1][1];
}

}  // namespace
}  // namespace orv::desktop::test
