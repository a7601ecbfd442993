/*
 * Runs the application's server inside the test process and checks what it answers over HTTP, what
 * it keeps on disk, and how it starts, refuses to start and stops. The ServerTest cases talk to
 * the server of their fixture and look behind it through its Database and static folder. The
 * settings and lifecycle tests build servers with app::NewServer instead; they first point
 * LOCALAPPDATA at a temporary folder and write the settings file there, because NewServer already
 * reads it. The last test needs no server and calls the front-end handler directly with a
 * recording writer.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "app/handlers.h"
#include "config/paths.h"
#include "modules/agent/profiles/profiles.h"
#include "platform/json/json.h"
#include "support/recording_writer.h"
#include "support/test_server.h"

namespace orv::test {
namespace {

// GoogleTest builds a new fixture object for each TEST_F, so every test gets its own server, and
// files or links it leaves in the static folder do not reach the next one.
class ServerTest : public ::testing::Test {
 protected:
  TestServer server;
};

TEST_F(ServerTest, HealthAnswersExactBytesAsPlainText) {
  auto r = Get(server.URL("/health"));
  EXPECT_EQ(r.status, 200);
  // Compared byte for byte, with no newline at the end, unlike the JSON errors checked further
  // down.
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ServerTest, OptionsAnswers204BeforeRouting) {
  // A real route, an unknown API path and a front-end path must answer alike, which shows that the
  // method is handled before the path is looked at.
  for (const char* path : {"/health", "/api/nothing/at/all", "/whatever"}) {
    auto r = Fetch({"OPTIONS", server.URL(path), {{"Origin", server.URL("")}}, "", 5000});
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"),
              "Authorization, Content-Type, X-Vantrel-Remote-Authorization, X-Vantrel-Meeting-Voice");
    // The caller's own origin is sent back rather than a wildcard, so the value depends on the
    // request.
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), server.URL(""));
  }
}

TEST_F(ServerTest, ForeignOriginsAndHostsAreRefused) {
  auto foreign_origin = Get(server.URL("/health"), {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign_origin.status, 403);
  // A refusal carries no permission header either, so a browser would not let the foreign page
  // read the answer.
  EXPECT_EQ(foreign_origin.Header("Access-Control-Allow-Origin"), "");

  // A foreign name can be made to resolve to the loopback address, and a page loaded that way may
  // send no Origin at all. The Host header still carries the foreign name, so it is checked on its
  // own.
  auto rebinding = Get(server.URL("/health"), {{"Host", "evil.example:" + std::to_string(server.port())}});
  EXPECT_EQ(rebinding.status, 403);

  auto localhost = Get(server.URL("/health"), {{"Host", "localhost:" + std::to_string(server.port())}});
  EXPECT_EQ(localhost.status, 200);
}

TEST_F(ServerTest, UnknownApiPathIsNotFoundInJson) {
  // The last two entries mark the edge: the bare prefix, with or without its slash, belongs to the
  // API and must not fall through to the front-end page.
  for (const char* path : {"/api/nothing", "/api/agent/nothing", "/api/", "/api"}) {
    auto r = Get(server.URL(path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(json::GetString(json::Parse(r.body).value_or(Json()), "detail"), "Not Found") << path;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(ServerTest, FrontEndServesIndexForClientRoutesAndFilesByName) {
  auto index = Get(server.URL("/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<title>OrvaneAI</title>"), std::string::npos);

  // A path that is no file but may be a route inside the web page gets the index itself, so that
  // reloading such a page works.
  auto client_route = Get(server.URL("/settings/profile"));
  EXPECT_EQ(client_route.status, 200);
  EXPECT_EQ(client_route.body, index.body);

  // Both ends of a byte range are included, so 0-14 asks for 15 bytes, and a partial answer has
  // status 206.
  auto by_name = Get(server.URL("/index.html"), {{"Range", "bytes=0-14"}});
  EXPECT_EQ(by_name.status, 206);
  EXPECT_EQ(by_name.body, index.body.substr(0, 15));

  EXPECT_EQ(Get(server.URL("/favicon.ico")).status, 200);
  // Under /assets a missing file stays a 404. With the index as fallback, a browser would receive
  // HTML where it expects a script.
  EXPECT_EQ(Get(server.URL("/assets/missing.js")).status, 404);
}

TEST_F(ServerTest, StaticFolderHidesSettingsDatabaseAndPrivateFolders) {
  std::filesystem::create_directories(server.StaticDir() + "/uploads/2026");
  {
    // The temporary stream is closed at the end of its statement, so the bytes are in the file
    // before the request is made.
    std::ofstream(server.StaticDir() + "/uploads/2026/a.txt") << "hello";
  }
  auto file = Get(server.URL("/static/uploads/2026/a.txt"));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "hello");

  std::filesystem::create_directories(server.StaticDir() + "/agent/workspaces/1");
  std::filesystem::create_directories(server.StaticDir() + "/feishu/token_cache");
  {
    std::ofstream(server.StaticDir() + "/agent/workspaces/1/x.txt") << "private";
    std::ofstream(server.StaticDir() + "/feishu/token_cache/app.json") << "{}";
  }
  // Besides the plain names, the list tries other letter case, the database's side files, a path
  // that climbs out of uploads with two dots, and folders with and without a closing slash.
  for (const char* path :
       {"/static/conf/default.ini", "/static/CONF/default.ini", "/static/sqlite.db", "/static/SQLite.db-wal",
        "/static/sqlite.db-shm", "/static/uploads/../conf/default.ini", "/static/agent/workspaces/1/x.txt",
        "/static/Feishu/Token_Cache/app.json", "/static/uploads/", "/static/uploads/2026"}) {
    auto r = Get(server.URL(path));
    EXPECT_EQ(r.status, 404) << path;
    // Blocked files and folders get the same text, so the answer does not tell which of the two
    // the path named.
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

TEST_F(ServerTest, LinksInTheStaticFolderDoNotLeadToBlockedPlaces) {
  namespace fs = std::filesystem;
  const std::string dir = server.StaticDir();
  fs::create_directories(dir + "/uploads");
  fs::create_directories(dir + "/feishu/token_cache");
  fs::create_directories(dir + "/agent/workspaces/1");
  {
    std::ofstream(dir + "/uploads/a.txt") << "hello";
    std::ofstream(dir + "/feishu/token_cache/app.json") << "{}";
    std::ofstream(dir + "/agent/workspaces/1/x.txt") << "private";
  }
  // The request paths name nothing blocked by themselves; the decision has to rest on where the
  // link leads. For example uploads/work/1/x.txt ends in agent/workspaces/1/x.txt. The last case
  // shows that a link as such is not refused: its target lies in an allowed place and is served.
  struct Case {
    std::string link;    // below the static folder
    std::string target;  // absolute
    std::string request;
    int status;
  } cases[] = {
      {"uploads/settings", dir + "/conf", "/static/uploads/settings/default.ini", 404},
      {"uploads/default.ini", dir + "/conf/default.ini", "/static/uploads/default.ini", 404},
      {"photo.png", dir + "/sqlite.db", "/static/photo.png", 404},
      {"uploads/db", dir, "/static/uploads/db/sqlite.db", 404},
      {"uploads/wal", dir + "/sqlite.db-wal", "/static/uploads/wal", 404},
      {"uploads/token.json", dir + "/feishu/token_cache/app.json", "/static/uploads/token.json", 404},
      {"uploads/work", dir + "/agent/workspaces", "/static/uploads/work/1/x.txt", 404},
      {"uploads/fine.txt", dir + "/uploads/a.txt", "/static/uploads/fine.txt", 200},
  };
  for (const auto& c : cases) {
    // Links stay in place for the following cases, so each case needs its own link name;
    // create_symlink throws if the name is taken.
    fs::create_symlink(c.target, dir + "/" + c.link);
    auto r = Get(server.URL(c.request));
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, c.status == 200 ? "hello" : "404 page not found\n") << c.request;
  }
}

// A hard link is the file it shares under another name: no real path tells a link to the
// settings from an upload, so the static folder serves only files of one name.
TEST_F(ServerTest, AHardLinkInTheStaticFolderIsNotServed) {
  namespace fs = std::filesystem;
  const std::string dir = server.StaticDir();
  fs::create_directories(dir + "/uploads");
  std::ofstream(dir + "/uploads/a.txt") << "hello";
  // Hard links cannot cross file systems, so this folder and the static folder have to lie on the
  // same one.
  server.dir().Write("elsewhere.txt", "kept elsewhere");
  struct Case {
    std::string link;    // below the static folder
    std::string target;  // absolute
  } cases[] = {
      {"uploads/settings.txt", dir + "/conf/default.ini"},
      {"uploads/copy.txt", server.dir().path() + "/elsewhere.txt"},
  };
  for (const auto& c : cases) {
    fs::create_hard_link(c.target, dir + "/" + c.link);
    auto r = Get(server.URL("/static/" + c.link));
    EXPECT_EQ(r.status, 404) << c.link;
    EXPECT_EQ(r.body, "404 page not found\n") << c.link;
  }
  // This upload has a single name and is still served, so the refusals above come from the second
  // name and not from the folder.
  auto plain = Get(server.URL("/static/uploads/a.txt"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "hello");
}

TEST_F(ServerTest, DeepJsonOnTheOpenSignInRouteIsRefused) {
  // nested(3) gives three opening and then three closing brackets.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The surrounding object is a level of its own. With nested(kMaxDepth) as pad the body is
  // kMaxDepth + 1 deep and is refused; with one array fewer it is exactly at the limit, gets
  // parsed, and fails as an unknown user with 401.
  auto sign_in = [](const std::string& pad) { return R"({"username":"nobody","password":"pw","pad":)" + pad + "}"; };
  // Size is judged before depth: 100,000 bytes and 2,000,000 bytes are turned away with 413, while
  // 30,000 bytes are accepted for reading and fail in the parser with 400.
  struct Case {
    std::string name;
    std::string body;
    int status;
  } cases[] = {
      // Past what anyone may send before signing in: refused from the head.
      {"100,000 open arrays", std::string(100000, '['), 413},
      {"a million arrays, closed", nested(1000000), 413},
      {"30,000 open arrays", std::string(30000, '['), 400},
      {"one level past the limit", sign_in(nested(json::kMaxDepth)), 400},
      {"at the limit: read, then refused as a sign-in", sign_in(nested(json::kMaxDepth - 1)), 401},
  };
  for (const auto& c : cases) {
    auto r = PostJSON(server.URL("/api/auth/login"), c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "{\"detail\":\"请求参数错误\"}\n") << c.name;
    }
  }
  // The server shares this process, so a parser that ran out of stack would have ended the whole
  // test. This request also shows that it still answers afterwards.
  EXPECT_EQ(Get(server.URL("/health")).status, 200);
}

TEST_F(ServerTest, DatabaseIsPrivateAndInWalMode) {
  std::string db = server.StaticDir() + "/sqlite.db";
  struct stat st {};
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  // The mask leaves out the file type bits of st_mode; 0600 means that the owner alone may read
  // and write.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto mode = server.server().Database()->Query("PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value());
  ASSERT_EQ(mode->size(), 1u);
  EXPECT_EQ((*mode)[0].Text("journal_mode"), "wal");
}

TEST_F(ServerTest, LocalModeSeedsOneRuntimeRolePerProfile) {
  auto roles = server.server().Database()->Query(
      "SELECT role_id FROM agent_roles WHERE role_id LIKE 'runtime-%' ORDER BY role_id");
  ASSERT_TRUE(roles.has_value());
  // Compared with the size of the profile list, so a new profile needs no change here. Two empty
  // lists would match as well, which is why one known role is looked for below.
  EXPECT_EQ(roles->size(), agent::acp::Profiles().size());
  bool has_codex = false;
  for (const auto& row : *roles) has_codex |= row.Text("role_id") == "runtime-acp-codex";
  EXPECT_TRUE(has_codex);
}

TEST_F(ServerTest, SecondStartDoesNothing) {
  // The fixture's server is already running; a further Start reports success and leaves the
  // listener as it is.
  EXPECT_TRUE(server.server().Start().has_value());
  EXPECT_EQ(Get(server.URL("/health")).status, 200);
}

TEST_F(ServerTest, OpenAPIDocumentBuiltInOrFromFileNextToExecutable) {
  auto builtin = Get(server.URL("/openapi.json"));
  EXPECT_EQ(builtin.status, 200);
  EXPECT_EQ(builtin.Header("Content-Type"), "application/json; charset=utf-8");
  auto doc = json::Parse(builtin.body);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["openapi"], "3.1.0");
  EXPECT_EQ((*doc)["info"]["title"], "Vantrel API");
  EXPECT_TRUE((*doc)["paths"].contains("/health"));
  const Json& login = (*doc)["paths"]["/api/auth/login"]["post"];
  // In OpenAPI an empty security list on an operation lifts a requirement set for the whole
  // document, which differs from leaving the key out.
  EXPECT_EQ(login["security"], Json::array()) << "signing in needs no token";
  EXPECT_EQ(login["tags"][0], "认证");
  EXPECT_TRUE((*doc)["paths"]["/api/users"]["get"].contains("security"));

  // Routes refer to the schemas of the types they declare.
  auto ref = [&](const Json& content) { return content["application/json"]["schema"]["$ref"].get<std::string>(); };
  const Json& create = (*doc)["paths"]["/api/scheduled-tasks"]["post"];
  // A create's body is its own component: it requires the names an update does not.
  EXPECT_EQ(ref(create["requestBody"]["content"]), "#/components/schemas/base.model.ScheduledTaskBody_name_code");
  EXPECT_EQ(ref(create["responses"]["200"]["content"]), "#/components/schemas/base.model.ScheduledTask");
  EXPECT_EQ(ref(login["responses"]["200"]["content"]), "#/components/schemas/base.login.SignedIn");
  const Json& schemas = (*doc)["components"]["schemas"];
  const Json& body = schemas["base.model.ScheduledTaskBody_name_code"]["properties"];
  EXPECT_TRUE(body.contains("cron_expression"));
  EXPECT_FALSE(body.contains("id")) << "the store sets the id";
  const Json& task = schemas["base.model.ScheduledTask"]["properties"];
  EXPECT_EQ(task["id"]["type"], "integer");
  EXPECT_EQ(task["created_at"]["format"], "date-time");
  EXPECT_EQ(task["is_enabled"]["type"], "boolean");
  // OpenAPI 3.1 follows JSON Schema, where a value that may be null is a choice between its type
  // and the type null.
  EXPECT_EQ(task["last_run_at"]["anyOf"][1]["type"], "null");

  // A file put beside the executable is served verbatim while it is there, on this server as
  // on the next; removing it brings the built-in document back.
  std::string file = paths::Join(paths::BaseDir(), "openapi.json");
  {
    std::ofstream(file) << "not json {";
  }
  // The text is deliberately not valid JSON: it can come back unchanged only if the server does
  // not parse the file. Both answers are stored first and compared after the file is gone from the
  // folder of the test program.
  const std::string verbatim = Get(server.URL("/openapi.json")).body;
  std::string next_start;
  {
    TestServer next;
    next_start = Get(next.URL("/openapi.json")).body;
  }
  std::filesystem::remove(file);
  EXPECT_EQ(verbatim, "not json {");
  EXPECT_EQ(next_start, "not json {");
  EXPECT_EQ(Get(server.URL("/openapi.json")).body, builtin.body);
}

TEST(ServerSettings, EmptyHostAndZeroPortKeepTheSettingsFile) {
  TempDir dir;
  ScopedEnv env("LOCALAPPDATA", dir.path().c_str());
  dir.Write("TobrinAI/static/conf/default.ini", "[sys]\nhost = 127.0.0.2\nport = 9123\n");
  // An empty host and port 0 mean that the caller has no wish of its own, so both values come from
  // the settings file. The second server below passes real values, and these win over the same
  // file.
  auto server = app::NewServer("", 0, true);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  EXPECT_EQ((*server)->Addr(), "127.0.0.2:9123");
  server->reset();  // the data folder is one server's at a time
  auto overridden = app::NewServer("127.0.0.1", 9000, true);
  ASSERT_TRUE(overridden.has_value()) << overridden.error().message;
  EXPECT_EQ((*overridden)->Addr(), "127.0.0.1:9000");
}

// A module's work starts with Start and stops in Shutdown while the database is still open; a
// start that cannot listen stops it again, and a later Start starts it anew.
// A socket listening on a loopback port, as another program holding it.
class HeldPort {
 public:
  // Takes the port on loopback. If the socket cannot be made, bind fails on the bad descriptor,
  // held_ stays false and Release has nothing to close, so a test has to ask Held before it relies
  // on the port.
  explicit HeldPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
  }
  ~HeldPort() { Release(); }
  // Tells how the constructor ended; it stays true after Release.
  bool Held() const { return held_; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    // Release runs again from the destructor. The -1 turns that second call into a no-op;
    // otherwise it could close a descriptor that has since been given to something else.
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

TEST(ServerLifecycle, ModulesStopBeforeTheDatabaseClosesAndAFailedListenStopsThem) {
  TempDir dir;
  ScopedEnv env("LOCALAPPDATA", dir.path().c_str());
  ScopedEnv cache("XDG_CACHE_HOME", dir.Join("cache").c_str());
  dir.Write("TobrinAI/static/conf/default.ini",
            "[sys]\nlocal_agent_warmup = off\nlan_mdns = off\nlan_peer_host = 127.0.0.1\n");
  const int port = FreePort();
  auto made = app::NewServer("127.0.0.1", port, true);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  app::Server& server = **made;
  std::vector<std::string> seen;
  // Added before the first Start, so that start covers it. The callbacks refer to seen and server,
  // which must still exist when stop runs. The query inside stop records whether the database
  // could still be used at that moment.
  server.Lifecycles().Add({.name = "probe",
                           .start = [&seen]() -> Result<> {
                             seen.push_back("start");
                             return Ok();
                           },
                           .stop = [&seen, &server] {
                             seen.push_back(server.Database()->Query("SELECT 1") ? "stop, database open"
                                                                                : "stop, database closed");
                           }});

  // The port is taken after NewServer has returned, because NewServer itself refuses a port in
  // use, as the next test shows. That way the failure comes from listening, after the modules have
  // started.
  HeldPort holder(port);  // taken by another program between the check of the start and the listen
  ASSERT_TRUE(holder.Held());
  EXPECT_FALSE(server.Start());
  // The failed Start has already called stop by the time it returns, and with the database still
  // open, which is what makes another Start on the same object possible.
  EXPECT_EQ(seen, (std::vector<std::string>{"start", "stop, database open"}));

  holder.Release();
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))));
  // The list keeps the two entries of the failed start and gains one more pair, so start and stop
  // ran once per attempt.
  EXPECT_EQ(seen, (std::vector<std::string>{"start", "stop, database open", "start", "stop, database open"}));
  // Once Shutdown has returned, the database refuses queries; together with the list this proves
  // the order of the two steps.
  EXPECT_FALSE(server.Database()->Query("SELECT 1"));
}

// What a start cannot listen on, or the signing key file it cannot make, stops it before the
// database is opened: nothing of the data folder changes, and the message says why.
TEST(ServerLifecycle, AStartThatCannotListenOrMakeItsKeyRefusesBeforeTheDatabase) {
  const int port = FreePort();
  // Held through all cases, but it matters to the first alone: the others pass port 0.
  HeldPort holder(port);
  ASSERT_TRUE(holder.Held());
  const std::string keep = "[sys]\nlocal_agent_warmup = off\nlan_mdns = off\n";
  struct Case {
    const char* name;
    std::string settings;
    int port;
    // Optional change to the data folder, run after the case's settings are written; a null
    // function means there is none.
    std::function<void(TempDir&)> make;
    std::string says;
  } cases[] = {
      {"the port in use", keep + "lan_peer_host = 127.0.0.1\n", port, nullptr,
       "listen tcp 127.0.0.1:" + std::to_string(port)},
      {"a LAN host not on this machine", keep + "lan_peer_host = 192.0.2.7\n", 0, nullptr,
       "lan_peer_host in the settings file"},
      {"the signing key a link to nowhere", keep + "lan_peer_host = 127.0.0.1\n", 0,
       [](TempDir& d) { std::filesystem::create_symlink(d.Join("gone.key"), d.Join("TobrinAI/static/conf/token.key")); },
       "is a link to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv env("LOCALAPPDATA", dir.path().c_str());
    ScopedEnv cache("XDG_CACHE_HOME", dir.Join("cache").c_str());
    // The first server needs settings it can start with; those of the case replace them once the
    // folder has been prepared.
    dir.Write("TobrinAI/static/conf/default.ini", keep + "lan_peer_host = 127.0.0.1\n");
    {
      // A database that an earlier start left after a crash: its -wal and -shm beside it.
      auto first = app::NewServer("127.0.0.1", 0, true);
      ASSERT_TRUE(first.has_value()) << first.error().message;
      const std::string db = (*first)->Settings().Sys.DB;
      // Copied while the first server still has the database open, because a clean close folds the
      // log into the main file and removes the side files. After Shutdown the copies are moved
      // back over what it left.
      for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::copy_file(db + suffix, dir.Join("crashed") + suffix);
      ASSERT_TRUE((*first)->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))));
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::rename(dir.Join("crashed") + suffix, db + suffix);
      // Without the key a start would have to make one, and the link of the third case needs this
      // very path to be free.
      std::filesystem::remove(dir.Join("TobrinAI/static/conf/token.key"));
      std::filesystem::remove(dir.Join("TobrinAI/.stopped-cleanly"));
    }
    dir.Write("TobrinAI/static/conf/default.ini", c.settings);
    if (c.make) c.make(dir);
    std::map<std::string, std::string> before;
    // Folders and links to nowhere are recorded with an empty text. If a start wrote its key
    // through the link, the entry would turn into a regular file with content and the maps would
    // differ.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Join("TobrinAI")))
      before[e.path().string()] = e.is_regular_file() ? ReadFile(e.path().string()) : "";
    auto refused = app::NewServer("127.0.0.1", c.port, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find(c.says), std::string::npos) << refused.error().message;
    std::map<std::string, std::string> after;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Join("TobrinAI")))
      after[e.path().string()] = e.is_regular_file() ? ReadFile(e.path().string()) : "";
    // SQLite recovers a leftover log when it opens the database, which changes or removes these
    // files. Equal maps therefore also show that the database was not opened.
    EXPECT_EQ(after, before);
  }
}

TEST(ServerSettings, ManagedPortIsZeroWhenTheSettingsFileExists) {
  TempDir dir;
  ScopedEnv env("LOCALAPPDATA", dir.path().c_str());
  // Without a settings file a fixed port is returned. Once the file exists the result is 0, even
  // though this one names no port, and NewServer takes 0 as a request to use the settings.
  EXPECT_EQ(app::ManagedServerPort(), 8006);
  dir.Write("TobrinAI/static/conf/default.ini", "[sys]\n");
  EXPECT_EQ(app::ManagedServerPort(), 0);
}

TEST(FrontendHandler, WithoutAnIndexEveryOtherPathAnswersStatusOk) {
  // A tree without files has no index to fall back on, so a client route gets the same short text
  // as the health check, while API paths keep their JSON 404.
  assets::FrontendTree empty;
  auto handler = app::FrontendHandler(empty);
  for (auto [path, status, body] : std::vector<std::tuple<std::string, int, std::string>>{
           {"/settings", 200, "{\"status\":\"ok\"}"}, {"/api/x", 404, "{\"detail\":\"Not Found\"}\n"}}) {
    // Made anew in each round, so that the status and body of one case cannot leak into the next.
    RecordingWriter w;
    http::Request r;
    r.method = "GET";
    r.path = path;
    handler(w, r);
    EXPECT_EQ(w.status, status) << path;
    EXPECT_EQ(w.body, body) << path;
  }
}

}  // namespace
}  // namespace orv::test
