// Start-up and shutdown of the shell: the application's name, the window addresses and the
// bridge's origin, the LAN and toast callbacks, closing and quitting, and the real server.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/server.h"
#include "desktop/shell.h"
#include "fake_ui.h"
#include "support/test_server.h"

namespace orv::desktop::test {
namespace {

// Checks the desktop shell from its pure helpers, such as titles, addresses and origins, up to an
// app talking to a real server. The helper here builds a front-end tree whose single file is the
// index page, which the title and page tests read from memory. The callback tests pass a message
// or toast response to a handler and look at what the fake UI or the notification list holds
// afterwards. The last tests start a server on a loopback port and reach it over HTTP or through
// its data folder.
assets::FrontendTree Frontend(std::string_view index) {
  assets::FrontendTree tree;
  tree.files.emplace("index.html", index);
  tree.ok = true;
  return tree;
}

TEST(Shell, ReadsTheAppNameFromTheFirstTitle) {
  struct Case {
    std::string index;
    std::string name;
  };
  // Tags match in either case, entities are decoded and outer white space is trimmed: &#x4E2D; and
  // &#25991; become 中 and 文. The first title wins, and a title that is blank or carries attributes
  // gives the default name.
  const Case cases[] = {
      {"<html><head><title>OrvaneAI</title></head></html>", "OrvaneAI"},
      {"<HTML><TITLE>\n  Tom &amp; Jerry &#x4E2D;&#25991;\n</TITLE>", "Tom & Jerry 中文"},
      {"<title>   \n </title>", "OrvaneAI"},
      {"<title>A</title><title>B</title>", "A"},
      {"<title lang=\"en\">With attributes</title>", "OrvaneAI"},
      {"<p>no title at all</p>", "OrvaneAI"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAppName(Frontend(c.index)), c.name) << c.index;
  // A tree without an index page gives the default name as well.
  EXPECT_EQ(ReadAppName(assets::FrontendTree{}), "OrvaneAI");
}

TEST(Shell, WindowAddressesAndTheBridgeOrigin) {
  // An address of nothing but spaces counts as none, which gives paths relative to the shell's own
  // pages.
  WindowAddresses plain = WindowAddressesFor("  ");
  EXPECT_EQ(plain.main, "/");
  EXPECT_EQ(plain.preview, "/#/desktop/tray-notifications");
  EXPECT_EQ(plain.pet, "/#/desktop/pet");
  // The main address loses only its outer spaces and keeps its slashes. For the other two windows
  // the trailing slashes are dropped before the route is added, so that exactly one stands before
  // the #.
  WindowAddresses dev = WindowAddressesFor(" http://localhost:5173/// ");
  EXPECT_EQ(dev.main, "http://localhost:5173///");
  EXPECT_EQ(dev.preview, "http://localhost:5173/#/desktop/tray-notifications");
  EXPECT_EQ(dev.pet, "http://localhost:5173/#/desktop/pet");

  // The windows load the shell's own pages, never the API's port.
  EXPECT_EQ(WindowURL("/#/desktop/pet"), "orvane://app/#/desktop/pet");
  EXPECT_EQ(WindowURL("/"), "orvane://app/");
  EXPECT_EQ(WindowURL("http://localhost:5173/"), "http://localhost:5173/");

  struct Case {
    std::string url, origin;
  };
  // An origin is the lowercased scheme and host, plus the port unless it is the scheme's default:
  // 443 goes from https and 80 from http, while 8006 stays. An address with a user name, or of a
  // scheme without a host, gives an empty origin.
  const Case origins[] = {
      {"http://127.0.0.1:8006/#/x", "http://127.0.0.1:8006"},
      {"HTTPS://Example.COM:443/a?b", "https://example.com"},
      {"http://example.com:80", "http://example.com"},
      {"http://user@evil.example/", ""},
      {"file:///etc/passwd", ""},
      {"about:blank", ""},
      {"data:text/html,<p>", ""},
      {"javascript:alert(1)", ""},
      {"ORVANE://App/index.html#/x", "orvane://app"},
      {"orvane://evil/index.html", "orvane://evil"},
  };
  for (const auto& c : origins) EXPECT_EQ(OriginOf(c.url), c.origin) << c.url;
  // The bridge answers the shell's own pages: no port, so no program that takes the API's port
  // serves a page that reaches it.
  EXPECT_EQ(BridgeOrigin(""), "orvane://app");
  // With a development address the bridge's origin is that page's own, port included.
  EXPECT_EQ(BridgeOrigin("http://localhost:5173/"), "http://localhost:5173");
}

TEST(Shell, ItsSchemeServesOnlyTheEmbeddedFrontEnd) {
  assets::FrontendTree tree = Frontend("<title>OrvaneAI</title>");
  tree.files.emplace("assets/app.js", "console.log(1)");
  struct Case {
    std::string uri;
    std::string body;  // empty: nothing answers
    std::string type;
  };
  // The fragment and query play no part in the lookup. A path such as settings/profile that names
  // no file gets the index page, because the page does its own routing, while a missing script
  // gets nothing. Percent escapes are decoded first (%61 is "a"), and parent steps stop at the
  // root, so %2e%2e/%2e%2e/assets/app.js is still assets/app.js. Another host or scheme gets no
  // answer.
  const Case cases[] = {
      {"orvane://app/", "<title>OrvaneAI</title>", "text/html; charset=utf-8"},
      {"orvane://app/#/desktop/pet", "<title>OrvaneAI</title>", "text/html; charset=utf-8"},
      {"orvane://app/settings/profile?x=1", "<title>OrvaneAI</title>", "text/html; charset=utf-8"},
      {"orvane://app/assets/app.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"orvane://app/assets/%61pp.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"orvane://app/assets/missing.js", "", ""},
      {"orvane://app/../../etc/passwd", "<title>OrvaneAI</title>", "text/html; charset=utf-8"},
      {"orvane://app/%2e%2e/%2e%2e/assets/app.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"orvane://other/", "", ""},
      {"http://127.0.0.1:8006/", "", ""},
  };
  for (const auto& c : cases) {
    auto page = EmbeddedPage(tree, c.uri);
    // The missing pages end here, since there is no result whose bytes and type could be read.
    if (c.body.empty()) {
      EXPECT_FALSE(page) << c.uri;
      continue;
    }
    ASSERT_TRUE(page) << c.uri;
    EXPECT_EQ(page->bytes, c.body) << c.uri;
    EXPECT_EQ(page->type, c.type) << c.uri;
  }
}

// The shell's pages reach the API with the address the bridge gives: the server answers their
// origin and still refuses a page of any other.
TEST(Shell, TheApiAnswersTheShellsPagesOnly) {
  ::orv::test::TestServer server;
  struct Case {
    std::string origin;
    int status;
    std::string allowed;
  };
  // The server's own origin is put together at run time because its port is known only once it has
  // started. "null" is what browsers send for a page with an opaque origin, and it is refused like
  // a foreign one.
  const Case cases[] = {
      {"orvane://app", 200, "orvane://app"},
      {"http://127.0.0.1:" + std::to_string(server.port()), 200, "http://127.0.0.1:" + std::to_string(server.port())},
      {"orvane://evil", 403, ""},
      {"http://evil.example", 403, ""},
      {"null", 403, ""},
  };
  for (const auto& c : cases) {
    ::orv::test::HttpRequest req;
    req.url = server.URL("/health");
    req.headers.emplace_back("Origin", c.origin);
    auto res = ::orv::test::Fetch(req);
    EXPECT_EQ(res.status, c.status) << c.origin;
    // An allowed origin is echoed back exactly; for a refused one the header reads as empty.
    EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), c.allowed) << c.origin;
  }
}

TEST(Shell, OnlyAPersonsPrivateLanMessageNotifies) {
  struct Case {
    std::string type, role;
    bool notifies;
  };
  // Both fields must match, and the type is compared with its case, so "Private" does not notify.
  const Case cases[] = {{"private", "user", true},
                        {"group", "user", false},
                        {"private", "assistant", false},
                        {"Private", "user", false}};
  for (const auto& c : cases) {
    Shell s;
    // The message arrives while the main window exists but is hidden.
    s.ui.SetMain({.exists = true, .visible = false});
    LanMessage m{.message_id = "m1", .session_id = "s1", .conversation_type = c.type, .role = c.role,
                 .sender_name = "Bo", .sender_avatar = "/a.png", .content = "hello",
                 .timestamp = Time::FromUnix(1700000000, 500000000, 8 * 3600)};
    HandleLanMessage(*s.app, m);
    NotificationState state = s.notes().State();
    // This has to be an ASSERT, as the lines below index the first item.
    ASSERT_EQ(state.items.size(), c.notifies ? 1u : 0u) << c.type << "/" << c.role;
    if (!c.notifies) continue;
    EXPECT_EQ(state.items[0].sender_name, "Bo");
    EXPECT_EQ(state.items[0].sender_avatar, "/a.png");
    EXPECT_EQ(state.items[0].content, "hello");
    // 1700000000 is 22:13:20 UTC on 14 November 2023; the offset of eight hours moves it to
    // 06:13:20 the next day. The half second is written as .5, without trailing zeros.
    EXPECT_EQ(state.items[0].timestamp, "2023-11-15T06:13:20.5+08:00");
  }
}

TEST(Shell, AToastClickOpensItsSessionAndNothingElseDoes) {
  struct Case {
    std::optional<std::string> error;
    Json data;
    bool opens;
  };
  // The id must be a string that is not blank: spaces, a number or a missing key open nothing. An
  // error wins even over a good id.
  const Case cases[] = {
      {std::nullopt, Json{{"session_id", "s1"}}, true},
      {std::nullopt, Json{{"session_id", "   "}}, false},
      {std::nullopt, Json{{"session_id", 7}}, false},
      {std::nullopt, Json::object(), false},
      {std::string("dbus gone"), Json{{"session_id", "s1"}}, false},
  };
  for (const auto& c : cases) {
    Shell s;
    // The window starts hidden, so its being visible at the end can only come from the click.
    s.ui.SetMain({.exists = true, .visible = false});
    HandleToastResponse(*s.app, c.error, c.data);
    auto opened = s.ui.EventsNamed("desktop:open-chat-session");
    EXPECT_EQ(opened.size(), c.opens ? 1u : 0u) << json::Dump(c.data);
    EXPECT_EQ(s.ui.Window(WindowId::kMain).state.visible, c.opens);
  }
}

TEST(Shell, ClosingHidesUntilQuitAndQuitRunsOnce) {
  Shell s;
  // Until a quit is under way, asking to close the window returns false and hides it instead; the
  // tray stays and nothing quits.
  EXPECT_FALSE(s.app->AllowMainWindowClose());
  EXPECT_FALSE(s.ui.Window(WindowId::kMain).state.visible);
  EXPECT_TRUE(s.ui.tray);
  EXPECT_EQ(s.ui.quits, 0);

  s.app->WindowShow();
  ASSERT_TRUE(s.app->Call("Quit", Json::array()));
  EXPECT_FALSE(s.ui.Window(WindowId::kMain).state.visible);
  EXPECT_EQ(s.ui.quits, 1);
  // The first quit came through the bridge call and this one is direct, yet they share one guard,
  // so the count stays at 1.
  s.app->Quit();
  EXPECT_EQ(s.ui.quits, 1);
  // Once quitting has begun the same question is answered with true, or the window would hold up
  // the exit.
  EXPECT_TRUE(s.app->AllowMainWindowClose());

  s.app->Shutdown();
  // Shutdown may be called again; the server is still stopped a single time.
  s.app->Shutdown();
  EXPECT_FALSE(s.ui.tray);
  EXPECT_EQ(s.server.shutdowns, 1);
}

TEST(Shell, DroppedFilesReachThePageInOneEvent) {
  Shell s;
  s.app->FilesDropped({"/tmp/a b.txt", "/tmp/c.png"}, std::string("composer"));
  // Without a drop target the key is left out of the event, not sent as null.
  s.app->FilesDropped({"/tmp/d"}, std::nullopt);
  auto dropped = s.ui.EventsNamed("desktop:files-dropped");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].data, (Json{{"files", {"/tmp/a b.txt", "/tmp/c.png"}}, {"target_id", "composer"}}));
  EXPECT_FALSE(dropped[1].data.contains("target_id"));
}

TEST(Shell, TheLocalServerAnswersAtTheAddressTheBridgeGives) {
  ::orv::test::TestServer server;
  // Lends the running test server to the app. Start and Shutdown do nothing, because the test
  // server keeps its own lifetime and is destroyed after the app, being declared before it.
  struct Borrowed : ManagedServer {
    app::Server& s;
    explicit Borrowed(app::Server& server) : s(server) {}
    // The server gives host and port only, and the bridge's address needs the scheme too.
    std::string Addr() override { return "http://" + s.Addr(); }
    Result<> Shutdown(const ContextPtr&) override { return Ok(); }
    Result<> Start() override { return Ok(); }
    const contract::ModuleContext* Context() override { return &s.Context(); }
    int64_t SignedInUser() override { return 0; }
  } borrowed(server.server());
  DesktopOptions options;
  // The options hold a pointer to this scheduler, so it is declared before the app and outlives
  // it.
  ManualScheduler scheduler;
  ::orv::test::TempDir dir;
  options.scheduler = &scheduler;
  options.notification_settings_path = dir.Join("n.json");
  options.pet_settings_path = dir.Join("p.json");
  DesktopApp app(borrowed, options);
  auto base = app.Call("LocalAPIBaseURL", Json::array());
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, "http://127.0.0.1:" + std::to_string(server.port()));
  auto health = ::orv::test::Get(base->get<std::string>() + "/health");
  EXPECT_EQ(health.status, 200);
}

// The window's server is the same server: on a data folder that another one serves, it stops
// naming that server's process and port.
TEST(Shell, TheManagedServerOnAFolderInUseNamesTheRunningOne) {
  ::orv::test::TestServer server;
  // No folder is passed in: the second server has to arrive at the data folder the first one
  // holds. Both run in this process, so the process named in the error is this one.
  auto second = NewManagedServer();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("in use by another OrvaneAI server (process " + std::to_string(::getpid()) +
                                        ", port " + std::to_string(server.port()) + ";"),
            std::string::npos)
      << second.error().message;
}

}  // namespace
}  // namespace orv::desktop::test
