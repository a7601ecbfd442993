// The Word export through a real server: the templates and their owner rule, the export answer
// with the stand-in office suite (tests/fakes/fake_soffice), the pictures of the caller's
// workspaces, and one export through LibreOffice and pandoc when they are installed.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "fakes/fake_soffice_settings.h"
#include "fakes/web_host.h"
#include "modules/agent/md2word/internal.h"
#include "modules/agent/md2word/templates.h"
#include "modules/agent/md2word/tools.h"
#include "modules/agent/model/session.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/process/process.h"
#include "support/backoffice_fixture.h"
#include "support/programs.h"
#include "support/wait.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using agent::model::Session;

constexpr const char* kTemplates = "/api/agent/md2word/templates";
constexpr const char* kExport = "/api/agent/md2word/export";

std::string FakeIni(const std::string& timeout = "30") {
  return std::string("office_program = ") + ORV_FAKE_SOFFICE + "\noffice_convert_timeout_seconds = " + timeout + "\n";
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Every way an answer's HTML can name something for the office program to fetch or read:
// pictures, style sheets, frames, objects and links on a web host (also as 0.0.0.0 and
// without a scheme), and a picture of another user's workspace by file: address, by absolute
// path and through a <base>.
std::string VectorHtml(const fakes::WebHost& host, const std::string& secret) {
  const std::string h = "http://" + host.Address();
  const std::string secret_dir = secret.substr(0, secret.rfind('/'));
  return "<link rel=\"stylesheet\" href=\"" + h + "/sheet.css\">"
         "<style>@import url(\"" + h + "/import.css\"); p { background: url(" + h + "/bg.png) }</style>"
         "<base href=\"file://" + secret_dir + "/\">"
         "<p>remote <img src=\"" + h + "/img.png\" alt=\"remote\"></p>"
         "<p><img src=\"http://0.0.0.0:" + host.Port() + "/zero.png\"><img src=\"//" + host.Address() + "/proto.png\"></p>"
         "<p><img srcset=\"" + h + "/set.png 2x\" alt=\"set\"></p>"
         "<p style=\"background-image: url('" + h + "/inline.png')\">styled</p>"
         "<table background=\"" + h + "/tbg.png\"><tr><td>t</td></tr></table>"
         "<p><a href=\"" + h + "/link\">link</a></p>"
         "<iframe src=\"" + h + "/frame.html\"></iframe>"
         "<object data=\"" + h + "/obj.png\" type=\"image/png\"></object>"
         "<embed src=\"" + h + "/embed.png\"><script src=\"" + h + "/s.js\"></script>"
         "<svg width=\"10\" height=\"10\"><image href=\"" + h + "/svg.png\" width=\"10\" height=\"10\"/></svg>"
         "<p><img src=\"file://" + secret + "\" alt=\"by file\"><img src=\"" + secret + "\"><img src=\"secret.png\"></p>";
}

// The same in Markdown: pictures and raw HTML, which pandoc turns into HTML as written.
std::string VectorMarkdown(const fakes::WebHost& host, const std::string& secret) {
  const std::string h = "http://" + host.Address();
  return "![md](" + h + "/md.png)\n\n<img src=\"" + h + "/raw.png\">\n\n<base href=\"" + h + "/\">\n\n"
         "![rel](rel.png)\n\n![file](file://" + secret + ")\n\n![abs](" + secret + ")\n";
}

// A template whose style sheet names the host.
std::string VectorCss(const fakes::WebHost& host) {
  const std::string h = "http://" + host.Address();
  return "@import url(" + h + "/template.css);\nbody { background: url(" + h + "/template.png); line-height: 1.5 }\n";
}

class Md2wordTest : public BackofficeTest {
 protected:
  explicit Md2wordTest(const std::string& ini = FakeIni()) : BackofficeTest(ini) {}

  // The server's private folder, which holds the exports' work folders.
  std::string ExportsDir() { return server_.DataDir() + "/cache/tmp"; }
  // Work folders left in it.
  size_t WorkFolders() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(ExportsDir(), ec); !ec && it != fs::directory_iterator(); ++it)
      n += it->path().filename().string().starts_with("md2word-");
    return n;
  }
  // A workspace file of the user's session (made on first use).
  std::string SessionWithFile(int64_t user_id, const std::string& id, const std::string& rel, const std::string& bytes) {
    auto known = db::Query(DB(), agent::model::SessionModel()).Where("session_id = ?", {db::V(id)}).Exists();
    if (!known || !*known) {
      Session s;
      s.session_id = id;
      s.user_id = user_id;
      s.name = id;
      s.workspace_dir = id;
      EXPECT_TRUE(db::Insert(DB(), agent::model::SessionModel(), s));
    }
    const std::string path = server_.StaticDir() + "/agent/workspaces/" + id + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  HttpResponse Export(const Json& body, const std::string& token = "") {
    return Call("POST", kExport, token.empty() ? user_ : token, body);
  }
  static std::string Item(const std::string& path) { return std::string(kTemplates) + "/" + path; }
};

TEST_F(Md2wordTest, BuiltinTemplateAndDefaultMark) {
  Json list = Parse(Call("GET", kTemplates, user_));
  ASSERT_EQ(list.size(), 1u);
  const Json builtin = list[0];
  EXPECT_EQ(builtin["name"], "默认正式文档");
  EXPECT_EQ(builtin["is_default"], true);
  EXPECT_EQ(builtin["is_system"], true);
  EXPECT_TRUE(builtin["owner_id"].is_null());
  EXPECT_NE(builtin["css"].get<std::string>().find("font-family: \"宋体\";"), std::string::npos);

  auto r = Call("POST", kTemplates, admin_, Json{{"name", "mine"}, {"css", "p{}"}, {"is_default", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json mine = Parse(r);
  EXPECT_EQ(mine["owner_id"], admin_id_);
  list = Parse(Call("GET", kTemplates, user_));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], mine["id"]) << "the new default comes first";
  EXPECT_EQ(list[1]["is_default"], false);

  const std::string builtin_path = Item(std::to_string(builtin["id"].get<int64_t>()));
  const std::string mine_path = Item(std::to_string(mine["id"].get<int64_t>()));
  // The path id is read as its leading digits.
  r = Call("PUT", mine_path + "abc", admin_, Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r)["name"], "mine") << "an empty update keeps the record";
  EXPECT_EQ(Detail(Call("PUT", Item("abc"), user_, Json::object())), "模板不存在");
  EXPECT_EQ(Call("PUT", mine_path, admin_, std::string("[1")).status, 400);

  EXPECT_EQ(Detail(Call("DELETE", mine_path, admin_)), "默认模板不能删除");
  // Clearing the only default leaves none; the next list makes a fresh built-in copy.
  ASSERT_EQ(Call("PUT", mine_path, admin_, Json{{"is_default", false}}).status, 200);
  list = Parse(Call("GET", kTemplates, user_));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["is_system"], true);
  EXPECT_NE(list[0]["id"], builtin["id"]);
  EXPECT_EQ(Parse(Call("DELETE", mine_path, admin_)), Json({{"message", "模板已删除"}}));
  EXPECT_EQ(Detail(Call("DELETE", mine_path, admin_)), "模板不存在");
  EXPECT_EQ(Parse(Call("DELETE", builtin_path, admin_)), Json({{"message", "模板已删除"}}))
      << "a system template that is no longer the default can go";
}

TEST_F(Md2wordTest, OnlyOwnerOrAdministratorChangesATemplate) {
  const int64_t other_id = InsertUser("other", "secret123");
  const std::string other = Token(other_id, "other");
  const Json mine = Parse(Call("POST", kTemplates, user_, Json{{"name", "mine"}}));
  const std::string mine_path = Item(std::to_string(mine["id"].get<int64_t>()));
  const Json builtin = Parse(Call("GET", kTemplates, user_))[0];
  const std::string builtin_path = Item(std::to_string(builtin["id"].get<int64_t>()));

  EXPECT_EQ(Parse(Call("GET", kTemplates, other)).size(), 2u) << "listing stays shared";
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", mine_path}, {"DELETE", mine_path}, {"PUT", builtin_path}}) {
    auto r = Call(method, path, other, Json{{"name", "taken"}});
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_EQ(Detail(r), "无权修改该模板");
  }
  EXPECT_EQ(Call("PUT", builtin_path, user_, Json{{"name", "x"}}).status, 403) << "the built-in one: administrators";
  EXPECT_EQ(Call("PUT", builtin_path, admin_, Json{{"description", "d"}}).status, 200);
  EXPECT_EQ(Call("PUT", mine_path, admin_, Json{{"name", "renamed"}}).status, 200);
  EXPECT_EQ(Call("DELETE", mine_path, user_).status, 200);
}

TEST_F(Md2wordTest, ExportAnswersTheFileAndLeavesNothing) {
  FakeOfficeSetting log(server_.DataDir(), "FAKE_SOFFICE_LOG", (server_.DataDir() + "/soffice.log"));
  SessionWithFile(user_id_, "S1", "img/a.png", "\x89PNG fake");
  auto r = Export({{"title", "周报 1"},
                   {"html", "<h1>T</h1><p><img src=\"/api/agent/sessions/S1/workspace/files/img/a.png\"></p>"},
                   {"template_id", 999}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-disposition"), "attachment; filename*=UTF-8''%E5%91%A8%E6%8A%A5%201.docx");
  EXPECT_EQ(r.Header("content-type"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_TRUE(r.body.starts_with("PK"));
  EXPECT_EQ(WorkFolders(), 0u);
  // The picture reached the office suite inside the HTML, and the .docx was patched.
  const std::string input = ReadFile(server_.DataDir() + "/soffice.log.input");
  EXPECT_NE(input.find("src=\"data:image/png;base64,"), std::string::npos);
  EXPECT_NE(input.find("text-indent: 2em"), std::string::npos) << "the default template applies for an unknown id";
  TempDir out;
  std::ofstream(out.path() + "/a.docx", std::ios::binary) << r.body;
  auto xml = agent::md2word::ReadZipEntry(out.path() + "/a.docx", "word/document.xml");
  ASSERT_TRUE(xml && *xml);
  EXPECT_NE((*xml)->find("<w:gridCol w:w=\"4505\"/>"), std::string::npos) << **xml;
  EXPECT_NE((*xml)->find("w:left=\"1417\""), std::string::npos);
  EXPECT_NE((*xml)->find("<w:pStyle w:val=\"Normal\"/>"), std::string::npos) << "TextBody paragraphs become Normal";

  r = Export({{"title", "a/b:c?"}, {"markdown", "# Title"}, {"format", " PDF "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/pdf");
  EXPECT_EQ(r.Header("content-disposition"), "attachment; filename*=UTF-8''a_b_c.pdf");
  EXPECT_TRUE(r.body.starts_with("%PDF"));
  EXPECT_EQ(WorkFolders(), 0u);

  r = Export({{"title", " .. "}, {"html", "<p>x</p>"}});
  EXPECT_EQ(r.Header("content-disposition"), "attachment; filename*=UTF-8''document.docx");
  r = Call("POST", kExport, user_, std::string("{\"title\": 5}"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Detail(r), "请求体格式错误: 字段 \"title\" 应为 string") << r.body;
  EXPECT_EQ(Call("POST", kExport, "", Json{{"html", "x"}}).status, 401);
}

TEST_F(Md2wordTest, FormatOtherThanWordOrPdfIsTheClientsMistake) {
  for (const char* format : {"doc", "docx", "odt", "html", "word pdf", "pdf\n1"}) {
    auto r = Export({{"html", "<p>x</p>"}, {"format", format}});
    EXPECT_EQ(r.status, 400) << format << ": " << r.body;
    EXPECT_EQ(Detail(r), "format 只支持 word 或 pdf") << format;
  }
  EXPECT_EQ(WorkFolders(), 0u);
  for (const char* format : {"", " Word ", "PDF"}) EXPECT_EQ(Export({{"html", "<p>x</p>"}, {"format", format}}).status, 200) << format;
}

TEST_F(Md2wordTest, EngineOtherThanWpsIsUnavailable) {
  for (const char* engine : {"WPS", " wps", "word"}) {
    ScopedEnv env("MD2WORD_EXPORT_ENGINE", engine);
    auto r = Export({{"html", "<p>x</p>"}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, json::Dump(Json{{"detail", std::string("Unsupported export engine: ") + engine}}) + "\n");
  }
}

TEST_F(Md2wordTest, FailedConversionsLeaveNoWorkFolder) {
  struct Case {
    const char* mode;
    std::string detail;
  } cases[] = {
      {"fail", "WPS 另存为 docx 失败：Error: source file could not be loaded"},
      {"empty", "WPS 另存为 docx 失败：no output file"},
  };
  for (const auto& c : cases) {
    FakeOfficeSetting mode(server_.DataDir(), "FAKE_SOFFICE_MODE", c.mode);
    auto r = Export({{"html", "<p>x</p>"}});
    EXPECT_EQ(r.status, 500) << c.mode;
    EXPECT_EQ(Detail(r), c.detail);
    EXPECT_EQ(WorkFolders(), 0u) << c.mode;
  }
}

TEST_F(Md2wordTest, ConversionsRunOneAtATime) {
  const std::string log_path = server_.DataDir() + "/serial.log";
  FakeOfficeSetting log(server_.DataDir(), "FAKE_SOFFICE_LOG", log_path);
  std::vector<std::thread> exports;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    exports.emplace_back([&] {
      if (Export({{"html", "<p>x</p>"}}).status == 200) ++ok;
    });
  }
  for (auto& t : exports) t.join();
  EXPECT_EQ(ok.load(), 2);
  std::istringstream lines(ReadFile(log_path));
  std::vector<std::pair<std::string, long long>> events;
  std::string kind;
  long long at = 0;
  while (lines >> kind >> at) events.emplace_back(kind, at);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].first, "start");
  EXPECT_EQ(events[1].first, "end") << "the second conversion starts only after the first has ended";
  EXPECT_LE(events[1].second, events[2].second);
}

TEST_F(Md2wordTest, DeepHtmlIsRefusedAndTheServerGoesOn) {
  const std::string refused = "HTML 嵌套层数超过 512 层，无法导出";
  struct Case {
    std::string name, html;
    int status;
  } cases[] = {
      {"25,000 nested around one word", Repeat("<div>", 25000) + "word" + Repeat("</div>", 25000), 400},
      {"20,000 never closed", Repeat("<div>", 20000) + "word", 400},
      {"1,100 nested bold", Repeat("<b>", 1100) + "word" + Repeat("</b>", 1100), 400},
      {"500 nested", Repeat("<div>", 500) + "word" + Repeat("</div>", 500), 200},
  };
  for (const auto& c : cases) {
    auto r = Export({{"html", c.html}});
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(Detail(r), refused) << c.name;
    }
  }
  EXPECT_EQ(Export({{"html", "<p>after</p>"}}).status, 200) << "the server still answers";
  EXPECT_EQ(WorkFolders(), 0u);
}

TEST_F(Md2wordTest, NoAddressReachesTheOfficeProgram) {
  const std::string log = server_.DataDir() + "/soffice.log";
  FakeOfficeSetting env(server_.DataDir(), "FAKE_SOFFICE_LOG", log);
  fakes::WebHost host;
  const int64_t other_id = InsertUser("other", "secret123");
  const std::string secret = SessionWithFile(other_id, "S2", "secret.png", fakes::WebHost::Picture());
  SessionWithFile(user_id_, "S1", "mine.png", fakes::WebHost::Picture());
  const Json tmpl = Parse(Call("POST", kTemplates, user_, Json{{"name", "t"}, {"css", VectorCss(host)}}));

  const Json exports[] = {
      {{"html", VectorHtml(host, secret) + "<p><img src=\"mine.png\" alt=\"mine\"></p>"}, {"session_id", "S1"},
       {"template_id", tmpl["id"]}},
      {{"markdown", VectorMarkdown(host, secret)}, {"session_id", "S1"}},
  };
  for (const Json& body : exports) {
    ASSERT_EQ(Export(body).status, 200);
    const std::string html = ReadFile(log + ".input");
    for (const std::string& named : {host.Address(), std::string("0.0.0.0"), std::string("file:"), secret,
                                     std::string("secret.png"), std::string("@import"), std::string("url("),
                                     std::string("<base"), std::string("<link"), std::string("<iframe"),
                                     std::string("<object"), std::string("<embed"), std::string("<script")}) {
      EXPECT_EQ(html.find(named), std::string::npos) << named << " in\n" << html;
    }
  }
  EXPECT_NE(ReadFile(log + ".input").find("rel"), std::string::npos) << "a Markdown picture stays as its alt text";
  // The one picture that stays: the caller's own, inside the HTML.
  ASSERT_EQ(Export({{"html", "<p><img src=\"mine.png\"></p>"}, {"session_id", "S1"}}).status, 200);
  EXPECT_NE(ReadFile(log + ".input").find("src=\"data:image/png;base64,"), std::string::npos);
  EXPECT_TRUE(host.Requests().empty());
}

TEST_F(Md2wordTest, OfficeProgramRunsWithoutNetworkAndLinks) {
  const std::string log = server_.DataDir() + "/soffice.log";
  FakeOfficeSetting env(server_.DataDir(), "FAKE_SOFFICE_LOG", log);
  // A profile the suite saved before: our settings win over its own, its others stay.
  const std::string xcu = server_.DataDir() + "/cache/office-profile/user/registrymodifications.xcu";
  fs::create_directories(fs::path(xcu).parent_path());
  const std::string first_run = "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"FirstRun\" "
                                "oor:op=\"fuse\"><value>false</value></prop></item>";
  std::ofstream(xcu) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\">\n"
                     << "<item oor:path=\"/org.openoffice.Office.Writer/Content/Update\"><prop oor:name=\"Link\" "
                        "oor:op=\"fuse\"><value>0</value></prop></item>\n"
                     << first_run << "\n</oor:items>\n";
  ASSERT_EQ(Export({{"html", "<p>x</p>"}}).status, 200);

  std::istringstream ran(ReadFile(log + ".env"));
  std::string network, proxy;
  ran >> network >> proxy;
  std::error_code ec;
  const std::string own = fs::read_symlink("/proc/self/ns/net", ec).string();
  if (agent::md2word::ConvertersHaveOwnNetwork()) {
    EXPECT_NE(network, own) << "a network namespace of its own";
  }
  EXPECT_EQ(proxy, "http://127.0.0.1:9") << "and proxies that lead nowhere";

  const std::string profile = ReadFile(xcu);
  EXPECT_NE(profile.find(first_run), std::string::npos) << profile;
  for (const std::string_view setting :
       {"<item oor:path=\"/org.openoffice.Office.Writer/Content/Update\"><prop oor:name=\"Link\" oor:op=\"fuse\">"
        "<value>2</value></prop></item>",
        "<item oor:path=\"/org.openoffice.Office.Common/Security/Scripting\"><prop oor:name=\"BlockUntrustedRefererLinks\" "
        "oor:op=\"fuse\"><value>true</value></prop></item>",
        "<item oor:path=\"/org.openoffice.Inet/Settings\"><prop oor:name=\"ooInetProxyType\" oor:op=\"fuse\">"
        "<value>1</value></prop></item>",
        // No drawing self-tests at every start, as after an upgrade.
        "<item oor:path=\"/org.openoffice.Setup/Product\"><prop oor:name=\"ooSetupLastVersion\" oor:op=\"fuse\">"
        "<value>999.0</value></prop></item>"}) {
    EXPECT_NE(profile.find(setting), std::string::npos) << setting;
  }
  EXPECT_EQ(profile.find("<value>0</value>"), std::string::npos) << "the saved link setting is replaced";
  ASSERT_EQ(Export({{"html", "<p>x</p>"}}).status, 200);
  EXPECT_EQ(ReadFile(xcu), profile) << "written once, not again and again";
}

class Md2wordTimeLimitTest : public Md2wordTest {
 protected:
  Md2wordTimeLimitTest() : Md2wordTest(FakeIni("1")) {}
};

TEST_F(Md2wordTimeLimitTest, HungConverterIsKilled) {
  FakeOfficeSetting mode(server_.DataDir(), "FAKE_SOFFICE_MODE", "hang");
  auto r = Export({{"html", "<p>x</p>"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Detail(r), "WPS 另存为 docx 失败：timed out after 1s");
  EXPECT_EQ(WorkFolders(), 0u);
  // The next conversion runs (a quick one: the limit is short), so the job lock was given back.
  FakeOfficeSetting next(server_.DataDir(), "FAKE_SOFFICE_MODE", "empty");
  EXPECT_EQ(Detail(Export({{"html", "<p>x</p>"}})), "WPS 另存为 docx 失败：no output file");
}

TEST_F(Md2wordTest, PicturesOnlyFromTheCallersWorkspaces) {
  const int64_t other_id = InsertUser("other", "secret123");
  SessionWithFile(user_id_, "S1", "docs/pic.png", "p1");
  SessionWithFile(user_id_, "S1", "pic.png", "p0");
  SessionWithFile(user_id_, "S1", "a b.png", "sp");
  SessionWithFile(other_id, "S2", "x.png", "other");
  fs::create_directories(server_.StaticDir() + "/agent/workspaces/S1/dir.png");
  TempDir outside;
  std::ofstream(outside.path() + "/secret.png") << "secret";
  fs::create_symlink(outside.path() + "/secret.png", server_.StaticDir() + "/agent/workspaces/S1/link.png");

  const auto& ctx = server_.server().Context();
  agent::md2word::ImageRequest req{"S1", "docs\\report.md", user_id_};
  const std::string ws = fs::canonical(server_.StaticDir() + "/agent/workspaces/S1").string();
  struct Case {
    std::string src, want;
  } cases[] = {
      {"pic.png", ws + "/docs/pic.png"},
      {"/pic.png", ws + "/pic.png"},
      {"https://example.com/api/agent/public/sessions/S1/workspace/files/docs/pic.png", ws + "/docs/pic.png"},
      {"/api/agent/sessions/S1/workspace/files/a+b.png", ws + "/a b.png"},
      {"/api/agent/sessions/S2/workspace/files/x.png", ""},
      {"../../S2/x.png", ""},
      {"pic.png?x=1", ""},
      {"data:image/png;base64,AAAA", ""},
      {"/dir.png", ""},
      {"/link.png", ""},
      {"/notes.txt", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::md2word::ResolveExportImagePath(ctx, c.src, req), c.want) << c.src;
  EXPECT_EQ(agent::md2word::ResolveExportImagePath(ctx, "pic.png", {"S2", "", user_id_}), "")
      << "a relative source in another user's session";

  auto [html, assets] = agent::md2word::RewriteExportImages(
      ctx, "<img src=\"pic.png\"><img SRC = 'pic.png'><img src=\"/pic.png\"><img src=\"gone.png\">", req);
  EXPECT_EQ(html, "<img src=\"images/image_1.png\"><img src='images/image_1.png'><img src=\"images/image_2.png\">"
                  "<img src=\"gone.png\">");
  std::map<std::string, std::string> asset_paths;
  for (const auto& [name, file] : assets) asset_paths[name] = file.Path();
  EXPECT_EQ(asset_paths, (std::map<std::string, std::string>{{"images/image_1.png", ws + "/docs/pic.png"},
                                                             {"images/image_2.png", ws + "/pic.png"}}));
}

// A picture is read from the folder the path rule found it in: a folder on its way that became
// a link since then leads nowhere, and the export fails without reading what the link names.
TEST_F(Md2wordTest, APictureBehindALinkSwappedInIsNotRead) {
  const std::string log = server_.DataDir() + "/soffice.log";
  FakeOfficeSetting env(server_.DataDir(), "FAKE_SOFFICE_LOG", log);
  SessionWithFile(user_id_, "S1", "docs/pic.png", "mine");
  const auto& ctx = server_.server().Context();
  auto found = agent::md2word::ResolveExportImage(ctx, "docs/pic.png", {"S1", "", user_id_});
  ASSERT_TRUE(found);
  TempDir outside;
  std::ofstream(outside.path() + "/pic.png") << "SECRET-OF-ANOTHER";
  fs::remove_all(found->folder->path() + "/docs");
  fs::create_directory_symlink(outside.path(), found->folder->path() + "/docs");

  agent::md2word::OfficeTools tools;
  tools.soffice = ORV_FAKE_SOFFICE;
  tools.profile_dir = server_.DataDir() + "/cache/office-profile";
  tools.temp_dir = ExportsDir();
  agent::md2word::ExportInput in{"t", "", "<p><img src=\"images/image_1.png\"></p>", "", "word",
                                 {{"images/image_1.png", *found}}, ExportsDir(), "wps"};
  auto result = agent::md2word::ExportMarkdownDocument(in, tools);
  EXPECT_FALSE(result);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(log + ".input", ec)) << "the office program got nothing";
  EXPECT_EQ(WorkFolders(), 0u);
}

size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The real LibreOffice and pandoc behind a server of their own (slow: few tests).
class Md2wordRealOfficeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!process::LookPath("soffice") || !process::LookPath("pandoc")) GTEST_SKIP() << "LibreOffice or pandoc is not installed";
    real_ = std::make_unique<TestServer>(std::string("admin_initial_password = x\noffice_convert_timeout_seconds = 300\n"));
    user_id_ = AddUser("writer");
    token_ = *auth::CreateToken(real_->server().Settings().Sys.SecretKey, static_cast<uint64_t>(user_id_), "writer",
                                std::chrono::hours(1));
  }

  int64_t AddUser(const std::string& name) {
    identity::User u;
    u.username = name;
    u.password_hash = "x";
    EXPECT_TRUE(db::Insert(*real_->server().Database(), identity::UserModel(), u));
    return u.id;
  }
  // A file in the workspace of the user's session (made on first use); its path.
  std::string SessionFile(int64_t user_id, const std::string& id, const std::string& rel, const std::string& bytes) {
    auto& db = *real_->server().Database();
    auto known = db::Query(db, agent::model::SessionModel()).Where("session_id = ?", {db::V(id)}).Exists();
    if (!known || !*known) {
      Session s;
      s.session_id = id;
      s.user_id = user_id;
      s.workspace_dir = id;
      EXPECT_TRUE(db::Insert(db, agent::model::SessionModel(), s));
    }
    const std::string path = real_->StaticDir() + "/agent/workspaces/" + id + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  HttpResponse Post(const std::string& path, const Json& body) {
    HttpRequest req;
    req.method = "POST";
    req.url = real_->URL(path);
    req.timeout_ms = 600000;
    req.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
    req.body = json::Dump(body);
    return Fetch(req);
  }
  HttpResponse Export(const Json& body) { return Post(kExport, body); }
  // An entry of the .docx an answer carries ("" when it has none).
  std::string Entry(const HttpResponse& r, const std::string& name) {
    TempDir out;
    std::ofstream(out.path() + "/a.docx", std::ios::binary) << r.body;
    auto entry = agent::md2word::ReadZipEntry(out.path() + "/a.docx", name);
    EXPECT_TRUE(entry) << name;
    return entry ? entry->value_or("") : "";
  }

  std::unique_ptr<TestServer> real_;
  int64_t user_id_ = 0;
  std::string token_;
};

// The whole road through LibreOffice and pandoc.
TEST_F(Md2wordRealOfficeTest, RealOfficeSuiteExport) {
  const std::string png = fakes::WebHost::Picture();
  SessionFile(user_id_, "S1", "chart.png", png);

  const std::string markdown = "# Heading\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n\n![c](chart.png)\n\nArea $x^2$ here.\n\n$$x^2$$\n";
  auto post = [&](const std::string& format) {
    const std::string html = "<h1>Heading</h1><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td>"
                             "<td>2</td></tr></tbody></table><p><img src=\"chart.png\"></p><p>Area $x^2$ here.</p><p>$$x^2$$</p>";
    return Export(Json{{"title", "周报 1"}, {"markdown", markdown}, {"html", html}, {"session_id", "S1"},
                       {"format", format}});
  };
  auto r = post("word");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-disposition"), "attachment; filename*=UTF-8''%E5%91%A8%E6%8A%A5%201.docx");
  const std::string doc = Entry(r, "word/document.xml");
  EXPECT_NE(doc.find("<m:oMathPara"), std::string::npos) << "the display formula as Office Math";
  EXPECT_EQ(doc.find("MD2WORDMATH"), std::string::npos) << "no placeholder left, the inline one included";
  EXPECT_NE(doc.find("<w:gridCol w:w=\"4505\"/><w:gridCol w:w=\"4505\"/>"), std::string::npos);
  EXPECT_NE(doc.find("w:top=\"1417\" w:right=\"1417\" w:bottom=\"1417\" w:left=\"1417\""), std::string::npos);
  EXPECT_EQ(Entry(r, "word/media/image1.png"), png) << "the picture is inside the document";

  r = post("pdf");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.starts_with("%PDF"));
  // The work folders went with their exports, and none was ever made where files are served.
  std::error_code ec;
  const std::string served = real_->StaticDir() + "/exports/md2word";
  EXPECT_TRUE(!fs::exists(served, ec) || fs::is_empty(served, ec));
  for (const auto& entry : fs::directory_iterator(real_->DataDir() + "/cache/tmp", ec))
    EXPECT_FALSE(entry.is_directory()) << entry.path() << " outlived its export";
}

// Formulas become Word equations whether the answer comes as Markdown alone (pandoc's math
// spans) or as the HTML the front end rendered with KaTeX, and the PDF keeps them.
TEST_F(Md2wordRealOfficeTest, FormulasOfMarkdownAndKatexBecomeEquations) {
  const std::string markdown = "Energy $E = mc^2$ and\n\n$$\\int_0^1 x^2 dx$$\n";
  const std::string katex =
      "<p>Energy <span class=\"katex\"><span class=\"katex-mathml\">E = mc^2</span><span class=\"katex-html\">"
      "<span class=\"base\">E=mc2</span></span></span> and</p>"
      "<p><span class=\"katex-display\"><span class=\"katex\"><span class=\"katex-mathml\">\\int_0^1 x^2 dx</span>"
      "</span></span></p>";
  for (const Json& body : {Json{{"markdown", markdown}}, Json{{"markdown", markdown}, {"html", katex}}}) {
    auto r = Export(body);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string doc = Entry(r, "word/document.xml");
    EXPECT_EQ(Count(doc, "<m:oMath>"), 2u) << body.dump();
    EXPECT_EQ(Count(doc, "<m:oMathPara>"), 1u) << body.dump();
    EXPECT_EQ(doc.find("MD2WORDMATH"), std::string::npos);
  }

  auto pdftotext = process::LookPath("pdftotext");
  if (!pdftotext) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
  auto r = Export(Json{{"markdown", markdown}, {"format", "pdf"}});
  ASSERT_EQ(r.status, 200) << r.body;
  TempDir out;
  std::ofstream(out.path() + "/a.pdf", std::ios::binary) << r.body;
  process::Options options = Opts({});
  options.program = *pdftotext;
  options.args = {out.path() + "/a.pdf", "-"};
  auto text = process::Run(Context::WithTimeout(Context::Background(), std::chrono::seconds(60)), options);
  ASSERT_TRUE(text && text->status.Success());
  EXPECT_NE(text->output.find("Energy"), std::string::npos) << text->output;
  EXPECT_NE(text->output.find("mc"), std::string::npos) << "the inline formula: " << text->output;
  EXPECT_NE(text->output.find("∫"), std::string::npos) << "the display formula: " << text->output;
}

// Each way an answer can name something outside, through the real office suite and pandoc:
// nothing is fetched from the web host, nothing of another user's workspace is embedded, and
// the document links to nothing outside.
TEST_F(Md2wordRealOfficeTest, NothingFetchedNothingEmbedded) {
  fakes::WebHost host;
  const std::string secret = SessionFile(AddUser("other"), "S2", "secret.png", fakes::WebHost::Picture());
  SessionFile(user_id_, "S1", "notes.md", "x");
  auto tmpl = Post(kTemplates, Json{{"name", "t"}, {"css", VectorCss(host)}});
  ASSERT_EQ(tmpl.status, 200) << tmpl.body;
  const Json html{{"html", VectorHtml(host, secret)}, {"session_id", "S1"}, {"template_id", json::Parse(tmpl.body)->at("id")}};
  const Json markdown{{"markdown", VectorMarkdown(host, secret)}, {"session_id", "S1"}};

  for (const Json& body : {html, markdown}) {
    auto r = Export(body);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string rels = Entry(r, "word/_rels/document.xml.rels");
    EXPECT_EQ(rels.find("External"), std::string::npos) << rels;
    EXPECT_EQ(rels.find("media/"), std::string::npos) << "no picture in the document: " << rels;
    EXPECT_EQ(Entry(r, "word/document.xml").find(secret), std::string::npos);
  }
  Json pdf = html;
  pdf["format"] = "pdf";
  auto r = Export(pdf);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("/Subtype/Image"), std::string::npos) << "no picture in the PDF";
  EXPECT_EQ(r.body.find("/Subtype /Image"), std::string::npos);
  EXPECT_TRUE(host.Requests().empty()) << host.Requests().front();
}

// The id of the stand-in office suite's process once it has started (0 when it does not).
int StartedSoffice(const std::string& log) {
  int pid = 0;
  WaitUntil([&] {
    pid = std::atoi(ReadFile(log + ".pid").c_str());
    return pid > 0;
  });
  return pid;
}

// Ended and reaped: no process of that id is left, not even a zombie.
bool Gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class Md2wordDeadlineTest : public Md2wordTest {
 protected:
  // Three seconds: the export reaches the office program well within them even on a busy machine.
  Md2wordDeadlineTest() : Md2wordTest(FakeIni("30") + "office_export_timeout_seconds = 3\n") {}
};

// One deadline for the whole export, shorter here than a converter's own time limit.
TEST_F(Md2wordDeadlineTest, TheExportEndsAtItsDeadline) {
  const std::string log = server_.DataDir() + "/soffice.log";
  FakeOfficeSetting env(server_.DataDir(), "FAKE_SOFFICE_LOG", log);
  FakeOfficeSetting mode(server_.DataDir(), "FAKE_SOFFICE_MODE", "hang");
  const auto start = std::chrono::steady_clock::now();
  auto r = Export({{"html", "<p>x</p>"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "not the converter's 30 s";
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Detail(r), "导出超时：超过 3 秒");
  const int pid = StartedSoffice(log);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitUntil([&] { return Gone(pid); }, std::chrono::seconds(5))) << "no converter left";
  EXPECT_EQ(WorkFolders(), 0u);
}

// The office program writes its temporaries (the document's text) into the server's private
// folder, gets none of the server's keys, and another user who registers /proc as knowledge
// reads nothing of it.
TEST_F(Md2wordTest, TheOfficeProgramKeepsItsTemporariesPrivateAndItsProcessFolderSealed) {
  const std::string key = "sk-given-to-the-server-only-2b7e";
  ScopedEnv server_key("OPENAI_API_KEY", key.c_str());
  const std::string log = server_.DataDir() + "/soffice.log";
  FakeOfficeSetting env(server_.DataDir(), "FAKE_SOFFICE_LOG", log);
  FakeOfficeSetting mode(server_.DataDir(), "FAKE_SOFFICE_MODE", "hang");
  std::thread client([&] { (void)Export({{"html", "<p>x</p>"}}); });
  const int pid = StartedSoffice(log);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ReadFile(log + ".tmpdir"), "TMPDIR=" + server_.DataDir() + "/cache/tmp KEY=none\n");

  const std::string other = Token(InsertUser("other", "secret456"), "other");
  auto registered = Call("POST", "/api/agent/knowledge-base/folders", other, Json{{"name", "proc"}, {"path", "/proc"}});
  if (registered.status == 200) {
    const std::string id = std::to_string(json::Parse(registered.body)->at("id").get<int64_t>());
    for (const std::string& file : std::vector<std::string>{"environ", "cmdline", "task/" + std::to_string(pid) + "/environ"}) {
      auto read = Call("GET", "/api/agent/knowledge-base/file-content?folder_id=" + id + "&path=" +
                                  std::to_string(pid) + "/" + file, other);
      EXPECT_GE(read.status, 400) << file << ": " << read.body.substr(0, 200);
      EXPECT_EQ(read.body.find("soffice"), std::string::npos) << file;
      EXPECT_EQ(read.body.find(key), std::string::npos) << file;
    }
  }
  ::kill(pid, SIGKILL);
  client.join();
}

// An export follows its request: the client leaving, or the server stopping, ends the running
// converter and the export with it, long before the converter's own 30 s.
TEST_F(Md2wordTest, AnExportEndsWithItsClient) {
  const std::string log = server_.DataDir() + "/soffice.log";
  FakeOfficeSetting env(server_.DataDir(), "FAKE_SOFFICE_LOG", log);
  FakeOfficeSetting mode(server_.DataDir(), "FAKE_SOFFICE_MODE", "hang");
  HttpRequest req;
  req.method = "POST";
  req.url = server_.URL(kExport);
  req.headers = {{"Authorization", "Bearer " + user_}, {"Content-Type", "application/json"}};
  req.body = json::Dump(Json{{"html", "<p>x</p>"}});
  req.timeout_ms = 1500;  // then the client hangs up
  (void)Fetch(req);
  const int pid = StartedSoffice(log);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitUntil([&] { return Gone(pid); }, std::chrono::seconds(5)));
  EXPECT_TRUE(WaitUntil([&] { return WorkFolders() == 0; }, std::chrono::seconds(5)));
  FakeOfficeSetting quick(server_.DataDir(), "FAKE_SOFFICE_MODE", "ok");
  EXPECT_EQ(Export({{"html", "<p>after</p>"}}).status, 200) << "the job lock was given back";
}

TEST_F(Md2wordTest, AnExportEndsWhenTheServerStops) {
  const std::string log = server_.DataDir() + "/soffice.log";
  FakeOfficeSetting env(server_.DataDir(), "FAKE_SOFFICE_LOG", log);
  FakeOfficeSetting mode(server_.DataDir(), "FAKE_SOFFICE_MODE", "hang");
  std::thread client([&] { (void)Export({{"html", "<p>x</p>"}}); });
  const int pid = StartedSoffice(log);
  const auto start = std::chrono::steady_clock::now();
  server_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  client.join();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Gone(pid)) << "the stopped server left its converter running";
  EXPECT_EQ(WorkFolders(), 0u) << "the work folder is removed";
}

// pandoc on the PATH behind a script that notes the arguments of each run in <folder>/runs.
class CountingPandoc {
 public:
  explicit CountingPandoc(const std::string& real)
      : path_("PATH", (dir_.path() + ":" + std::getenv("PATH")).c_str()) {
    const std::string script = dir_.path() + "/pandoc";
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << dir_.path() << "/runs'\nexec '" << real << "' \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string Runs() const { return ReadFile(dir_.path() + "/runs"); }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

// A Markdown answer already past the document's limits is refused before pandoc converts it
// (seconds for a long answer), with the words of the finished document's refusal; one whose
// blocks may hide in what only the conversion reads is converted and judged on the result.
TEST_F(Md2wordTest, MarkdownPastTheLimitsIsRefusedBeforeItIsConverted) {
  auto real = process::LookPath("pandoc");
  if (!real) GTEST_SKIP() << "pandoc is not installed";
  CountingPandoc pandoc(*real);
  std::string paragraphs, long_text;
  for (int i = 0; i < 10001; ++i) paragraphs += "Paragraph " + std::to_string(i) + "\n\n";
  for (int i = 0; i < 6000; ++i) long_text += Repeat("word ", 150) + "\n\n";
  const std::string blocks = "导出的文档段落超过 10000 个，无法导出";
  const std::string size = "导出的文档（图片除外）超过 4 MB 的上限，无法导出";
  struct Case {
    std::string name, markdown;
    int status;
    std::string detail;
    bool converted;
  } cases[] = {
      {"10,001 paragraphs", paragraphs, 400, blocks, false},
      {"4.5 MB of text", long_text, 400, size, false},
      {"10,001 paragraphs after raw HTML", "<div>x</div>\n\n" + paragraphs, 400, blocks, true},
      {"10,001 paragraphs in a fence", "```\n" + paragraphs + "```\n", 200, "", true},
  };
  for (const auto& c : cases) {
    const size_t runs_before = Count(pandoc.Runs(), "\n");
    auto r = Export({{"markdown", c.markdown}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
    if (c.status == 400) {
      EXPECT_EQ(Detail(r), c.detail) << c.name;
    }
    EXPECT_EQ(Count(pandoc.Runs(), "\n") > runs_before, c.converted) << c.name;
  }
  EXPECT_EQ(WorkFolders(), 0u);
}

// Text between dollar signs that holds a blank line is prose: it stays text in the document,
// takes no formula number, never reaches pandoc as a formula, and the picture in it (a
// Markdown picture on a web host) is fetched by nobody.
TEST_F(Md2wordTest, TextWithABlankLineBetweenDollarsIsNoFormula) {
  auto real = process::LookPath("pandoc");
  if (!real) GTEST_SKIP() << "pandoc is not installed";
  CountingPandoc pandoc(*real);
  const std::string log = server_.DataDir() + "/soffice.log";
  FakeOfficeSetting env(server_.DataDir(), "FAKE_SOFFICE_LOG", log);
  fakes::WebHost host;
  const std::string markdown = "$$a\n\n![x](http://" + host.Address() + "/p.png)\n\nb$$\n\nand $y^2$\n";
  auto r = Export({{"markdown", markdown}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string html = ReadFile(log + ".input");
  EXPECT_NE(html.find("$$a"), std::string::npos) << html;
  EXPECT_NE(html.find("MD2WORDMATHINLINE0001"), std::string::npos) << "the one formula is the first: " << html;
  EXPECT_EQ(html.find("MD2WORDMATHBLOCK"), std::string::npos) << html;
  const std::string runs = pandoc.Runs();
  EXPECT_EQ(Count(runs, "\n"), 2u) << "the HTML, then the formula: " << runs;
  EXPECT_EQ(Count(runs, "-f native -t docx"), 1u) << runs;
  EXPECT_TRUE(host.Requests().empty());
}

// Many formulas of one answer come back as equations in the order of the answer.
TEST_F(Md2wordRealOfficeTest, ManyFormulasComeBackInOrder) {
  std::string markdown;
  for (int i = 1; i <= 30; ++i) {
    const std::string power = "x^{" + std::to_string(100 + i) + "}";
    markdown += i % 5 == 0 ? "$$" + power + "$$\n\n" : "Term $" + power + "$ here.\n\n";
  }
  auto r = Export(Json{{"markdown", markdown}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string doc = Entry(r, "word/document.xml");
  EXPECT_EQ(doc.find("MD2WORDMATH"), std::string::npos);
  EXPECT_EQ(Count(doc, "<m:oMathPara>"), 6u);
  size_t at = 0;
  for (int i = 1; i <= 30; ++i) {
    const size_t found = doc.find("<m:t>" + std::to_string(100 + i) + "</m:t>", at);
    ASSERT_NE(found, std::string::npos) << "formula " << i;
    at = found;
  }
}

// The text of each paragraph of document.xml that holds any: its w:t elements joined (the
// formulas' m:t apart).
std::vector<std::string> DocumentParagraphs(std::string_view xml) {
  std::vector<std::string> paragraphs;
  for (size_t at = xml.find("<w:p"); at != std::string_view::npos; at = xml.find("<w:p", at + 1)) {
    if (xml[at + 4] != '>' && xml[at + 4] != ' ') continue;
    const std::string_view paragraph = xml.substr(at, xml.find("</w:p>", at) - at);
    std::string text;
    for (size_t t = paragraph.find("<w:t"); t != std::string_view::npos; t = paragraph.find("<w:t", t + 1)) {
      if (paragraph[t + 4] != '>' && paragraph[t + 4] != ' ') continue;
      const size_t from = paragraph.find('>', t) + 1;
      text += paragraph.substr(from, paragraph.find("</w:t>", from) - from);
    }
    if (!text.empty()) paragraphs.push_back(std::move(text));
  }
  return paragraphs;
}

// An answer of one long line reaches the office program as several paragraphs (its import
// takes time with the square of one paragraph's length): the words come back whole and in
// order, the formulas among them as equations.
TEST_F(Md2wordRealOfficeTest, ALongParagraphArrivesAsSeveralWithItsTextWhole) {
  std::string markdown;
  std::vector<std::string> words;
  for (int i = 0; i < 8000; ++i) {
    words.push_back("w" + std::to_string(i));
    markdown += words.back() + " ";
    if (i % 1000 == 500) markdown += "$x^{" + std::to_string(100 + i / 1000) + "}$ ";
  }
  auto r = Export(Json{{"markdown", markdown}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string doc = Entry(r, "word/document.xml");
  const auto paragraphs = DocumentParagraphs(doc);
  EXPECT_GE(paragraphs.size(), markdown.size() / agent::md2word::kMaxParagraphTextBytes);
  EXPECT_EQ(str::Fields(str::Join(paragraphs, " ")), words);
  EXPECT_EQ(doc.find("MD2WORDMATH"), std::string::npos);
  size_t at = 0;
  for (int i = 0; i < 8; ++i) {
    const size_t found = doc.find("<m:t>" + std::to_string(100 + i) + "</m:t>", at);
    ASSERT_NE(found, std::string::npos) << "formula " << i;
    at = found;
  }
}

// Setting or clearing the default decides every other user's export: a plain user may not, on
// a create or on an update of a template of his own, while an administrator may; everything
// else of his own template he still changes.
TEST_F(Md2wordTest, OnlyAnAdministratorMovesTheDefault) {
  const Json builtin = Parse(Call("GET", kTemplates, user_))[0];
  const Json mine = Parse(Call("POST", kTemplates, user_, Json{{"name", "mine"}, {"css", "p { color: red }"}}));
  const std::string mine_path = Item(std::to_string(mine["id"].get<int64_t>()));
  struct Case {
    std::string name, method, path;
    Json body;
    int user_status;
  } cases[] = {
      {"create as the default", "POST", kTemplates, Json{{"name", "d"}, {"is_default", true}}, 403},
      {"make one's own the default", "PUT", mine_path, Json{{"is_default", true}}, 403},
      {"create, not the default", "POST", kTemplates, Json{{"name", "n"}, {"is_default", false}}, 200},
      {"'false' on one's own, no default", "PUT", mine_path, Json{{"is_default", false}, {"name", "m2"}}, 200},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, user_, c.body);
    EXPECT_EQ(r.status, c.user_status) << c.name << ": " << r.body;
    if (c.user_status == 403) {
      EXPECT_EQ(Detail(r), "只有管理员可以设置或取消默认模板") << c.name;
    }
    Json list = Parse(Call("GET", kTemplates, user_));
    EXPECT_EQ(list[0]["id"], builtin["id"]) << c.name << ": the built-in one stays the default";
    EXPECT_EQ(list[0]["is_default"], true) << c.name;
  }
  // The administrator moves it, and a plain user cannot clear it from his template then.
  ASSERT_EQ(Call("PUT", mine_path, admin_, Json{{"is_default", true}}).status, 200);
  EXPECT_EQ(Call("PUT", mine_path, user_, Json{{"is_default", false}}).status, 403);
  EXPECT_EQ(Call("PUT", mine_path, user_, Json{{"name", "renamed"}}).status, 200) << "the rest stays his";
  EXPECT_EQ(Parse(Call("GET", kTemplates, user_))[0]["id"], mine["id"]);
  EXPECT_EQ(Call("POST", kTemplates, admin_, Json{{"name", "a"}, {"is_default", true}}).status, 200);
}

// Racing writers of the default mark leave one default: 256 creates of a default at once, then
// updates that make existing templates the default at once, then first lists of an empty table.
TEST_F(Md2wordTest, TheDefaultStaysOneUnderRacingWriters) {
  auto defaults = [&] {
    auto rows = DB().Query("SELECT COUNT(*) AS n FROM agent_word_templates WHERE is_default = 1 AND is_deleted = 0");
    return rows && !rows->empty() ? rows->front().Int("n") : -1;
  };
  auto all_at_once = [](int n, const std::function<int(int)>& send) {
    std::vector<std::future<int>> sent;
    for (int i = 0; i < n; ++i) sent.push_back(std::async(std::launch::async, send, i));
    int ok = 0;
    for (auto& f : sent) ok += f.get() == 200;
    return ok;
  };
  int made = all_at_once(256, [&](int i) {
    return Call("POST", kTemplates, admin_, Json{{"name", "d" + std::to_string(i)}, {"is_default", true}}).status;
  });
  EXPECT_EQ(made, 256);
  EXPECT_EQ(defaults(), 1);

  auto rows = DB().Query("SELECT id FROM agent_word_templates ORDER BY id LIMIT 32");
  ASSERT_TRUE(rows);
  int moved = all_at_once(static_cast<int>(rows->size()), [&](int i) {
    return Call("PUT", Item(std::to_string((*rows)[i].Int("id"))), admin_, Json{{"is_default", true}}).status;
  });
  EXPECT_EQ(moved, static_cast<int>(rows->size()));
  EXPECT_EQ(defaults(), 1);

  ASSERT_TRUE(DB().Exec("UPDATE agent_word_templates SET is_default = 0"));
  int listed = all_at_once(32, [&](int) { return Call("GET", kTemplates, user_).status; });
  EXPECT_EQ(listed, 32);
  EXPECT_EQ(defaults(), 1) << "first lists of a table without a default make one built-in default";
}

// A title with a NUL byte is refused before any conversion, naming no path of the machine.
TEST_F(Md2wordTest, ATitleWithNulIsRefusedFirst) {
  const std::string log = server_.DataDir() + "/soffice.log";
  FakeOfficeSetting env(server_.DataDir(), "FAKE_SOFFICE_LOG", log);
  auto r = Export({{"title", std::string("a\0b", 3)}, {"html", "<p>x</p>"}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Detail(r), "title 不能包含 NUL 字符");
  EXPECT_EQ(r.body.find(server_.DataDir()), std::string::npos);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(log, ec)) << "the office program never ran";
  EXPECT_EQ(WorkFolders(), 0u);
}

// A no-break space of the answer reaches the office program as the character; only the fixed
// markup writes "&nbsp;".
TEST_F(Md2wordTest, ANoBreakSpaceOfTheTextStaysTheCharacter) {
  const std::string log = server_.DataDir() + "/soffice.log";
  FakeOfficeSetting env(server_.DataDir(), "FAKE_SOFFICE_LOG", log);
  ASSERT_EQ(Export({{"html", "<p>a&nbsp;b\u00a0c</p><hr>"}}).status, 200);
  const std::string html = ReadFile(log + ".input");
  EXPECT_NE(html.find("a\u00a0b\u00a0c</p>"), std::string::npos) << html;
  EXPECT_NE(html.find("\">&nbsp;</p>"), std::string::npos) << "the rule's own entity: " << html;
}

std::string UnclosedFormatting(int n) {
  std::string out = "<p>";
  for (int i = 0; i < n; ++i) out += "<b class=" + std::to_string(i) + ">";
  return out + "</p>";
}

// HTML that the parser opens again block after block is refused before it is parsed; the same
// number of paragraphs with their formatting closed goes through.
TEST_F(Md2wordTest, FormattingOpenedAgainInEveryBlockIsRefused) {
  const std::string refused = "HTML 中未闭合的格式标签会在其后每个段落重新打开，估计超过 32 MB 的上限，无法导出";
  const auto start = std::chrono::steady_clock::now();
  auto r = Export({{"html", UnclosedFormatting(500) + Repeat("<p>x</p>", 6000)}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Detail(r), refused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "refused before the parse";
  EXPECT_EQ(WorkFolders(), 0u);
  r = Export({{"html", "<p><b>closed</b></p>" + Repeat("<p>x</p>", 6000)}});
  EXPECT_EQ(r.status, 200) << r.body;
  r = Export({{"html", UnclosedFormatting(3) + Repeat("<p>x</p>", 2000)}});
  EXPECT_EQ(r.status, 200) << "a few stray unclosed tags: " << r.body;
}

// A template's sheet and each declaration copied into paragraphs are bounded where the template
// is stored and where an export reads it, and the copies of the paragraph style over all
// paragraphs are estimated before the document is written.
TEST_F(Md2wordTest, ATemplatesParagraphStyleIsBounded) {
  const std::string long_family = "p { font-family: " + std::string(2000, 'a') + "; }";
  const std::string long_sheet = ".unused { color: red }\n" + Repeat(".x { color: red }\n", 20000);
  struct Case {
    std::string name, css, detail;
  } refused[] = {
      {"a long declaration of p", long_family, "模板 CSS 中 p 的 font-family 声明超过 1 KB 的上限（它会复制到每个段落）"},
      {"a long declaration of body", "body { color: " + std::string(2000, 'c') + " }",
       "模板 CSS 中 body 的 color 声明超过 1 KB 的上限（它会复制到每个段落）"},
      {"a long sheet", long_sheet, "模板 CSS 超过 256 KB 的上限"},
  };
  const Json mine = Parse(Call("POST", kTemplates, user_, Json{{"name", "mine"}, {"css", "p { color: red }"}}));
  const std::string mine_path = Item(std::to_string(mine["id"].get<int64_t>()));
  for (const auto& c : refused) {
    auto r = Call("POST", kTemplates, user_, Json{{"name", "t"}, {"css", c.css}});
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(Detail(r), c.detail) << c.name;
    r = Call("PUT", mine_path, user_, Json{{"css", c.css}});
    EXPECT_EQ(r.status, 400) << c.name;
  }
  EXPECT_EQ(Call("POST", kTemplates, user_, Json{{"name", "t"}, {"css", ".nothing { font-family: " +
                                                                                std::string(2000, 'a') + " }"}})
                .status,
            200)
      << "a long declaration that no paragraph takes";

  // Stored before the limits: the export that reads it refuses it.
  agent::md2word::AgentWordTemplate old;
  old.name = "old";
  old.css = long_family;
  ASSERT_TRUE(db::Insert(DB(), agent::md2word::WordTemplateModel(), old));
  auto r = Export({{"html", "<p>x</p>"}, {"template_id", old.id}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Detail(r), refused[0].detail);

  // Eleven declarations of almost 1 KB each, in every one of 2,000 paragraphs: 22 MB.
  std::string wide = "p {";
  for (const char* key : {"font-family", "font-size", "font-weight", "line-height", "text-indent", "text-align",
                          "margin", "margin-top", "margin-right", "margin-bottom", "margin-left"}) {
    wide += std::string(" ") + key + ": " + std::string(1000, 'w') + ";";
  }
  wide += " }";
  const Json wide_template = Parse(Call("POST", kTemplates, user_, Json{{"name", "wide"}, {"css", wide}}));
  ASSERT_TRUE(wide_template.contains("id")) << wide_template.dump();
  r = Export({{"html", Repeat("<p>x", 2000)}, {"template_id", wide_template["id"]}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Detail(r), "模板段落样式复制到每个段落后估计超过 4 MB 的上限，无法导出");
  EXPECT_EQ(WorkFolders(), 0u);
  EXPECT_EQ(Export({{"html", Repeat("<p>x", 100)}, {"template_id", wide_template["id"]}}).status, 200);
}

// pandoc on the PATH as a stand-in script (the body given), that notes its process id.
class StandInPandoc {
 public:
  explicit StandInPandoc(const std::string& body) : path_("PATH", (dir_.path() + ":" + std::getenv("PATH")).c_str()) {
    const std::string script = dir_.path() + "/pandoc";
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << dir_.path() << "/pid'\ncat > /dev/null\n" << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  int Pid() const { return std::atoi(ReadFile(dir_.path() + "/pid").c_str()); }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

// The Markdown converter's output is bounded in proportion to the Markdown: one that writes
// without end is killed with its group and the export refused; and it runs with an address
// space of its own.
TEST_F(Md2wordTest, TheMarkdownConverterIsBounded) {
  {
    StandInPandoc flood("exec yes '<p>xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx</p>'");
    auto r = Export({{"markdown", "# x"}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Detail(r), "Markdown 转换出的 HTML 超过 64 KB 的上限（按 Markdown 长度计，最多 32 MB），无法导出");
    const int pid = flood.Pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitUntil([&] { return Gone(pid); }, std::chrono::seconds(2))) << "the converter was ended";
    EXPECT_EQ(WorkFolders(), 0u);
  }
  const std::string log = server_.DataDir() + "/soffice.log";
  FakeOfficeSetting env(server_.DataDir(), "FAKE_SOFFICE_LOG", log);
  StandInPandoc limited("echo \"<p>limit $(ulimit -v)</p>\"");
  ASSERT_EQ(Export({{"markdown", "# x"}}).status, 200);
  EXPECT_NE(ReadFile(log + ".input").find("limit 1048576<"), std::string::npos) << "1 GiB in KiB";
}

// An export waiting for the office program, which another export holds, follows its request:
// its client hanging up ends the wait and removes its work, while the other goes on.
TEST_F(Md2wordTest, AWaitForTheOfficeProgramEndsWithItsClient) {
  const std::string log = server_.DataDir() + "/soffice.log";
  FakeOfficeSetting env(server_.DataDir(), "FAKE_SOFFICE_LOG", log);
  FakeOfficeSetting mode(server_.DataDir(), "FAKE_SOFFICE_MODE", "hang");
  auto post = [&](int timeout_ms) {
    HttpRequest req;
    req.method = "POST";
    req.url = server_.URL(kExport);
    req.headers = {{"Authorization", "Bearer " + user_}, {"Content-Type", "application/json"}};
    req.body = json::Dump(Json{{"html", "<p>x</p>"}});
    req.timeout_ms = timeout_ms;
    (void)Fetch(req);
  };
  std::thread holder([&] { post(6000); });
  const int pid = StartedSoffice(log);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(WorkFolders(), 1u);
  post(1000);  // waits behind the holder, then hangs up
  EXPECT_TRUE(WaitUntil([&] { return WorkFolders() == 1; }, std::chrono::seconds(2)))
      << "the waiting export ended with its client";
  EXPECT_FALSE(Gone(pid)) << "the holder's conversion goes on";
  holder.join();
  EXPECT_TRUE(WaitUntil([&] { return Gone(pid); }, std::chrono::seconds(5)));
  EXPECT_EQ(Count(ReadFile(log), "start"), 1u) << "the waiting export never started the office program";
}

// One user's conversions take one slot at a time: another user's export runs beside a hung one
// and is answered while it still hangs; the same user's next export waits behind his own.
TEST_F(Md2wordTest, OneUsersConversionNeverHoldsAnothers) {
  const std::string log = server_.DataDir() + "/soffice.log";
  FakeOfficeSetting env(server_.DataDir(), "FAKE_SOFFICE_LOG", log);
  const std::string other = Token(InsertUser("other", "secret123"), "other");
  auto post = [&](const std::string& token, int timeout_ms) {
    HttpRequest req;
    req.method = "POST";
    req.url = server_.URL(kExport);
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    req.body = json::Dump(Json{{"html", "<p>x</p>"}});
    req.timeout_ms = timeout_ms;
    return Fetch(req);
  };
  auto hang = std::make_unique<FakeOfficeSetting>(server_.DataDir(), "FAKE_SOFFICE_MODE", "hang");
  std::thread holder([&] { (void)post(user_, 8000); });
  const int pid = StartedSoffice(log);
  ASSERT_GT(pid, 0);
  hang.reset();  // the conversions after it are quick ones

  EXPECT_EQ(post(other, 6000).status, 200) << "another user's export";
  EXPECT_FALSE(Gone(pid)) << "answered while the first user's conversion still runs";
  EXPECT_EQ(post(user_, 1000).status, 0) << "the same user's next export waits behind his own";
  EXPECT_EQ(Count(ReadFile(log), "start"), 2u);
  holder.join();
  EXPECT_TRUE(WaitUntil([&] { return Gone(pid) && WorkFolders() == 0; }, std::chrono::seconds(5)));
}

// Shapes that cost the parser or the office program far more than their size are refused with
// 400 before the office program runs; the same shapes within their bounds are converted.
TEST_F(Md2wordTest, CostlyShapesAreRefusedBeforeTheOfficeProgram) {
  const std::string log = server_.DataDir() + "/soffice.log";
  FakeOfficeSetting env(server_.DataDir(), "FAKE_SOFFICE_LOG", log);
  auto tag_of = [](int attributes) {
    std::string tag = "<span";
    for (int i = 0; i < attributes; ++i) tag += " a" + std::to_string(i);
    return tag + ">x</span>";
  };
  auto nested_tables = [](int n) { return Repeat("<table><tr><td>", n) + "x" + Repeat("</td></tr></table>", n); };
  struct Case {
    std::string name, html;
    int status;
    std::string detail;
  } cases[] = {
      {"60,000 attributes", tag_of(60000), 400, "HTML 元素的属性超过 256 个，无法导出"},
      {"170 nested tables", nested_tables(170), 400, "HTML 表格嵌套超过 32 层，无法导出"},
      {"a million cells", "<table><tr>" + Repeat("<td>x", 1000000), 400, "HTML 解析所需内存超过 256 MB 的上限，无法导出"},
      {"a text of 5 MB", "<p>" + Repeat("plain ", 850000) + "</p>", 400, "导出的文档（图片除外）超过 4 MB 的上限，无法导出"},
      {"a text of 3 MB", "<p>" + Repeat("plain ", 500000) + "</p>", 200, ""},
      {"10,001 paragraphs", Repeat("<p>x</p>", 10001), 400, "导出的文档段落超过 10000 个，无法导出"},
      {"9,000 paragraphs", Repeat("<p>x</p>", 9000), 200, ""},
      {"256 attributes", tag_of(256), 200, ""},
      {"32 nested tables", nested_tables(32), 200, ""},
      {"600 cells each with an unclosed b", "<table><tr>" + Repeat("<td><b>x</td>", 600) + "</tr></table>", 200, ""},
  };
  for (const auto& c : cases) {
    std::remove(log.c_str());
    auto r = Export({{"html", c.html}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
    if (c.status == 400) {
      EXPECT_EQ(Detail(r), c.detail) << c.name;
      EXPECT_EQ(ReadFile(log), "") << c.name << ": the office program never ran";
    }
  }
  EXPECT_EQ(WorkFolders(), 0u);
}

}  // namespace
}  // namespace orv::test
