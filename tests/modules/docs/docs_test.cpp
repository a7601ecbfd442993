/*
 * Checks the documentation module at two levels: the text helpers by direct calls, and the tree,
 * content, search and asset routes through a running server. The fixture fills a docs folder with
 * pages, a chapter, assets, hidden names and links that lead out of it, and the route tests look
 * for what is listed, found, served or refused. The last tests disturb that folder, with a chapter
 * swapped for a link during requests and with names that cannot be read as pages.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "modules/docs/docs.h"
#include "platform/json/json.h"
#include "support/swap_loop.h"
#include "support/test_server.h"
#include "support/test_support.h"

namespace orv::test {
namespace {

// A body that is not JSON becomes a null value, so the comparison that follows fails with a
// message and the test goes on.
Json Parse(const HttpResponse& r) {
  auto j = json::Parse(r.body);
  return j ? *j : Json();
}

TEST(DocsText, DisplayTitle) {
  // A leading number is dropped together with the separators after it. A name of digits alone is
  // kept, since nothing would remain, and a number after a letter is no prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"01-快速开始", "快速开始"}, {"2.3 进阶用法", "进阶用法"}, {"  07_、 常见问题 ", "常见问题"},
      {"0101", "0101"},          {"guide", "guide"},            {"v2-notes", "v2-notes"},
  };
  for (const auto& [name, title] : cases) EXPECT_EQ(docs::DisplayTitle(name), title) << name;
  // The first level-one heading wins even when it is indented, and "##" does not count. In the
  // next call neither line is a heading with text, so the title comes from the file name without
  // its number and extension.
  EXPECT_EQ(docs::MarkdownTitle("intro\n## 小节\n  #  总览  \n# 第二", "03-x.md"), "总览");
  EXPECT_EQ(docs::MarkdownTitle("#NoBlank\n# \n", "03-安装.md"), "安装");
}

TEST(DocsText, SnippetPositionsAreUtf16Units) {
  struct Case {
    std::string page, query;
    std::vector<int64_t> indexes;
  };
  // Matches ignore case and do not overlap: "aa" is found in "aaaa" at 0 and 2, not at 1. In the
  // mixed page the second match is at 7, after two characters, three letters and two characters
  // more.
  const std::vector<Case> cases = {
      {"abcABCabc", "ABC", {0, 3, 6}},
      {"aaaa", "aa", {0, 2}},
      {"😀key", "KEY", {2}},           // one character outside the BMP: two units
      {"中文key中文KEY", "key", {2, 7}},
      {"\xff" "key", "key", {1}},     // an invalid byte counts as one character
      {"short", "longer than page", {}},
      {"ÄÖÜ äöü", "äöü", {0, 4}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> got;
    for (const auto& s : docs::MatchSnippets(c.page, c.query)) got.push_back(s.index);
    EXPECT_EQ(got, c.indexes) << c.page;
  }
}

TEST(DocsText, SnippetWindow) {
  // The match starts at 51, after 50 letters and a line break. The snippet takes 45 units before
  // it and 75 after it, and the line breaks turn into blanks, which leaves 44 letters in front and
  // 74 behind. The index refers to the page and not to the snippet.
  std::string page = std::string(50, 'a') + "\nMATCH\n" + std::string(80, 'b');
  auto snippets = docs::MatchSnippets(page, "match");
  ASSERT_EQ(snippets.size(), 1u);
  EXPECT_EQ(snippets[0].text, std::string(44, 'a') + " MATCH " + std::string(74, 'b'));
  EXPECT_EQ(snippets[0].index, 51);
}

class DocsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = server_.StaticDir() + "/docs";
    // The same folder as root_, given relative to the server's temporary directory, which is how
    // Write takes its paths.
    const std::string r = "TobrinAI/static/docs/";
    server_.dir().Write(r + "01-快速开始.md", "# 快速开始\n\n欢迎使用。安装后打开设置。\n");
    server_.dir().Write(r + "02-进阶/a.md", "没有标题的页面，提到设置两次：设置。\n");
    server_.dir().Write(r + "02-进阶/assets/logo.png", "PNGDATA");
    server_.dir().Write(r + "02-进阶/assets/hidden.md", "资源里的设置\n");
    server_.dir().Write(r + ".draft.md", "# 草稿\n设置\n");
    server_.dir().Write(r + "logo.png", "img");
    server_.dir().Write(r + "guide.md", "# 指南\n只有正文 😀设置\n");
    server_.dir().Write(r + "03-升级.md", "没有标题\n");
    server_.dir().Write(r + ".hidden/x.md", "设置\n");
    server_.dir().Write("outside.md", "# 外面\n设置 secret\n");
    // Both links have names inside the docs folder but lead out of it, one straight to a page and
    // the other to the whole directory above.
    std::filesystem::create_symlink(server_.dir().path() + "/outside.md", root_ + "/link.md");
    std::filesystem::create_directory_symlink(server_.dir().path(), root_ + "/escape");
  }

  // Hides the free function of the same name inside the fixture. The qualified call is needed, as
  // an unqualified one would find this method again.
  HttpResponse Get(const std::string& path) { return test::Get(server_.URL(path)); }

  TestServer server_;
  std::string root_;
};

TEST_F(DocsTest, TreeListsChaptersAndPages) {
  Json tree = Parse(Get("/api/docs/tree"))["tree"];
  // Absent from the list are the names starting with a dot, the loose picture, the assets folder
  // and both links. The guide is titled by its file name although the page has a heading of its
  // own, so the tree takes titles from names alone.
  Json want = Json::parse(R"([
    {"is_dir":false,"name":"01-快速开始.md","path":"01-快速开始.md","title":"快速开始"},
    {"children":[{"is_dir":false,"name":"a.md","path":"02-进阶/a.md","title":"a"}],
     "is_dir":true,"name":"02-进阶","path":"02-进阶","title":"进阶"},
    {"is_dir":false,"name":"03-升级.md","path":"03-升级.md","title":"升级"},
    {"is_dir":false,"name":"guide.md","path":"guide.md","title":"guide"}
  ])");
  EXPECT_EQ(json::SortedKeys(tree), json::SortedKeys(want));
}

TEST_F(DocsTest, ContentIsConfinedToTheFolder) {
  // The extension may be left out of the request and is added in the answer.
  Json guide = Parse(Get("/api/docs/content?path=guide"));
  EXPECT_EQ(guide["path"], "guide.md");
  EXPECT_EQ(guide["title"], "指南");
  EXPECT_EQ(guide["content"], "# 指南\n只有正文 😀设置\n");
  // The escapes spell a path with backslashes, one of them at the front. They are taken as
  // separators and the leading one is dropped.
  EXPECT_EQ(Parse(Get("/api/docs/content?path=%5C02-%E8%BF%9B%E9%98%B6%5Ca.md"))["path"], "02-进阶/a.md");

  struct Case {
    std::string path;
    int status;
    std::string detail;
  };
  // The links are judged by where they lead and not by how they are named. The picture does not
  // exist and still gets 400, so the extension is checked before the file is looked up.
  const std::vector<Case> cases = {
      {"../outside.md", 400, "文档路径超出允许范围"},
      {"..%5Coutside", 400, "文档路径超出允许范围"},
      {"link.md", 400, "文档路径超出允许范围"},
      {"escape/outside.md", 400, "文档路径超出允许范围"},
      {"img.png", 400, "只支持读取 Markdown 文档"},
      {"nothing", 404, "文档不存在"},
  };
  for (const auto& c : cases) {
    auto r = Get("/api/docs/content?path=" + c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(Parse(r)["detail"], c.detail) << c.path;
  }
}

TEST_F(DocsTest, SearchFindsPagesTitlesAndSkipsWhatIsNotServed) {
  Json found = Parse(Get("/api/docs/search?q=%E8%AE%BE%E7%BD%AE"));  // 设置
  std::vector<std::string> paths;
  for (const auto& r : found["results"]) paths.push_back(r["path"]);
  // Search reaches two pages that the tree leaves out, the draft and the one under assets. The
  // page in the hidden folder and the ones behind the links stay out.
  EXPECT_EQ(paths, (std::vector<std::string>{".draft.md", "01-快速开始.md", "02-进阶/a.md",
                                             "02-进阶/assets/hidden.md", "guide.md"}));
  EXPECT_EQ(found["total"], 5);
  Json a = found["results"][2];
  EXPECT_EQ(a["match_count"], 2);
  // Ten characters stand before the first match. The match, two more characters and the colon
  // bring the second one to 15.
  EXPECT_EQ(a["snippets"][0]["index"], 10);
  EXPECT_EQ(a["snippets"][1]["index"], 15);
  EXPECT_EQ(a["snippet"], "没有标题的页面，提到设置两次：设置。");
  EXPECT_EQ(found["results"][4]["snippets"][0]["index"], 12);  // "😀" before it takes two units

  // A page whose title alone holds the query answers its title as the one snippet.
  Json by_title = Parse(Get("/api/docs/search?q=%E5%8D%87%E7%BA%A7+"))["results"];  // "升级 "
  ASSERT_EQ(by_title.size(), 1u);
  EXPECT_EQ(by_title[0]["path"], "03-升级.md");
  EXPECT_EQ(by_title[0]["match_count"], 1);
  EXPECT_EQ(by_title[0]["snippets"], Json::parse(R"([{"index":0,"text":"升级"}])"));

  // A query of blanks gives an empty result and no error.
  Json empty = Parse(Get("/api/docs/search?q=%20"));
  EXPECT_EQ(empty, Json::parse(R"({"results":[],"total":0})"));
}

TEST_F(DocsTest, AssetsAreServedFromInsideTheFolder) {
  auto logo = Get("/api/docs/assets/02-%E8%BF%9B%E9%98%B6/assets/logo.png");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.body, "PNGDATA");
  EXPECT_EQ(logo.Header("Content-Type"), "image/png");
  EXPECT_EQ(logo.Header("X-Content-Type-Options"), "nosniff");

  // A folder is answered like a missing file. Paths that leave the docs folder get a message of
  // their own, also when their slashes are escaped.
  EXPECT_EQ(Parse(Get("/api/docs/assets/02-%E8%BF%9B%E9%98%B6"))["detail"], "文档资源不存在");
  EXPECT_EQ(Parse(Get("/api/docs/assets/none.png"))["detail"], "文档资源不存在");
  EXPECT_EQ(Parse(Get("/api/docs/assets/escape/outside.md"))["detail"], "文档路径超出允许范围");
  EXPECT_EQ(Parse(Get("/api/docs/assets/..%2F..%2Foutside.md"))["detail"], "文档路径超出允许范围");
  EXPECT_EQ(Parse(Get("/api/docs/assets/"))["detail"], "文档路径不能为空");
}

TEST_F(DocsTest, NulInPathsAndQueriesIsRefused) {
  // This file really exists under the name that the first target would have if it were cut at the
  // NUL byte, so a truncated path would find something to open.
  server_.dir().Write("TobrinAI/static/docs/ch1/notes.txt", "not a page");
  struct Case {
    std::string target;
    std::string detail;
  } cases[] = {
      {"/api/docs/content?path=ch1/notes.txt%00.md", "文档路径无效"},
      {"/api/docs/content?path=guide%00", "文档路径无效"},
      {"/api/docs/content?path=%00", "文档路径无效"},
      {"/api/docs/assets/x%00.png", "文档路径无效"},
      {"/api/docs/assets/02-%E8%BF%9B%E9%98%B6/assets/logo.png%00.md", "文档路径无效"},
      {"/api/docs/search?q=%E8%AE%BE%00", "搜索关键词无效"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(Parse(r)["detail"], c.detail) << c.target;
  }
}

// A chapter folder swapped again and again for a link out of the docs folder while its page
// and asset are read and searched: each answer is the page inside or a refusal, never what
// the link leads to.
TEST_F(DocsTest, AFolderSwappedForALinkOutsideIsNeverRead) {
  server_.dir().Write("outside-docs/a.md", "# 外面\nsecret 设置\n");
  server_.dir().Write("outside-docs/assets/logo.png", "secret");
  // The link waits under another name beside the chapter. Its target has a page and an asset with
  // the same names, so a request that followed it would find files, and both contain the word that
  // is searched for below.
  std::filesystem::create_directory_symlink(server_.dir().Join("outside-docs"), root_ + "/chapter.link");
  const std::string chapter = root_ + "/02-进阶";
  const std::string targets[] = {"/api/docs/content?path=02-%E8%BF%9B%E9%98%B6/a.md",
                                 "/api/docs/assets/02-%E8%BF%9B%E9%98%B6/assets/logo.png",
                                 "/api/docs/search?q=%E8%AE%BE%E7%BD%AE"};
  // Counts the answers that contain the outside word. Refusals are expected while the folder is
  // swapped and are not counted.
  int outside = 0;
  {
    // The inner block limits the life of the swapping. It has to be over before the last check,
    // which expects the real chapter back in its place.
    test::SwapLoop swapping(chapter, root_ + "/chapter.link");
    for (int i = 0; i < 200; ++i)
      for (const auto& target : targets) outside += Get(target).body.find("secret") != std::string::npos;
  }
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(Parse(Get(targets[0]))["content"], "没有标题的页面，提到设置两次：设置。\n");
}

// A unix socket with a page's name: it lists like a page, and opening it fails.
void BindSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address field is a short fixed array. Being strictly shorter leaves room for the final
  // zero, which comes from the zeroed struct.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

TEST_F(DocsTest, FailuresAnswerWithoutTheMachinesPaths) {
  std::filesystem::create_directories(root_ + "/folder.md");
  // Socket paths are short: bind inside the folder by a relative name.
  auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back right after the bind.
  std::filesystem::current_path(root_);
  BindSocket("sock.md");
  std::filesystem::current_path(cwd);
  struct Case {
    std::string target;
    std::string detail;
  } cases[] = {
      {"/api/docs/content?path=folder.md", "read docs/folder.md: is a directory"},
      {"/api/docs/content?path=sock.md", "open sock.md: no such device or address"},
      {"/api/docs/assets/sock.md", "open sock.md: no such device or address"},
      {"/api/docs/search?q=x", "open sock.md: no such device or address"},
  };
  // Both names look like pages but cannot be read as one. The search fails as well, because it
  // opens the pages to look into them, and the details name the files relative to the docs folder.
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, 500) << c.target;
    EXPECT_EQ(Parse(r)["detail"], c.detail) << c.target;
    // The server's own directory must not appear anywhere in the answer, not just not in the
    // detail.
    EXPECT_EQ(r.body.find(server_.dir().path()), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace orv::test
