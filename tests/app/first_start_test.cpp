// What a fresh data folder gets at its first start, seen as a client and as the machine's owner
// see it: private key and password files, and settings that stop the start when they must.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/auth/auth.h"
#include "platform/json/json.h"
#include "support/test_server.h"

namespace orv::test {
namespace {

// Keeps only the permission bits, dropping the file type, so results compare directly with values
// like 0600. A path that can't be read gives 0, which matches none of the modes expected below, so
// a missing file fails the check.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Strips line ends only, however many there are, and leaves spaces alone: "abc\n\n" becomes "abc".
// Text without a final newline comes back unchanged.
std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Hands back the whole response, so a caller can check the status and also take the access token
// from the body.
HttpResponse SignIn(const TestServer& s, const std::string& password) {
  return PostJSON(s.URL("/api/auth/login"), json::Dump(Json{{"username", "admin"}, {"password", password}}));
}

// Asks for the signed-in account, which makes the status a test of the token: 200 when the server
// accepts it, 401 when it doesn't.
HttpResponse Me(const TestServer& s, const std::string& token) {
  return Get(s.URL("/api/auth/me"), {{"Authorization", "Bearer " + token}});
}

// Signs a token outside the server with a key of the caller's choice, for account 1 named admin
// and valid for an hour. Whether the server takes it then depends on the key alone.
std::string AdminToken(std::string_view key) {
  return auth::CreateToken(key, 1, "admin", std::chrono::hours(1)).value();
}

TEST(FirstStart, KeyAndPasswordFilesArePrivateAndKeptAcrossRestarts) {
  ::testing::internal::CaptureStdout();
  // The password notice is written while the server is being made, so the capture has to begin
  // before this line.
  TestServer server;
  const std::string first_log = ::testing::internal::GetCapturedStdout();
  const std::string conf = server.StaticDir() + "/conf";
  const std::string key_file = conf + "/token.key";
  const std::string password_file = conf + "/admin_initial_password.txt";

  // The newline right after the path is part of the match: the line ends there and points to the
  // file without showing the password.
  EXPECT_NE(first_log.find("admin account created; initial password in " + password_file + "\n"), std::string::npos)
      << first_log;
  // Both files lie below the folder served under /static, so private modes are not enough; a
  // request for either must also answer 404.
  for (const auto& path : {key_file, password_file}) {
    EXPECT_EQ(Mode(path), 0600u) << path;
    EXPECT_EQ(Get(server.URL("/static/conf/" + std::filesystem::path(path).filename().string())).status, 404) << path;
  }
  const std::string key = ReadFile(key_file);
  const std::string password = Trimmed(ReadFile(password_file));
  // Measured without trimming, so the key file holds exactly 32 bytes and no line end. The
  // password is trimmed first, since its file may end in a newline.
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(password.size(), 16u);
  EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  EXPECT_EQ(server.server().Settings().Sys.SecretKey, key);
  auto signed_in = SignIn(server, password);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const std::string token = json::GetString(*json::Parse(signed_in.body), "access_token");

  // The next start reads both files again: the password and earlier tokens still work, and the
  // log says nothing more about the password.
  server.Stop();
  ::testing::internal::CaptureStdout();
  auto again = app::NewServer("127.0.0.1", 0, true);
  const std::string second_log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_TRUE((*again)->Start());
  EXPECT_EQ(second_log.find("admin account created"), std::string::npos) << second_log;
  // A start that made a new key or password would change these files, and with them end earlier
  // sign-ins.
  EXPECT_EQ(ReadFile(key_file), key);
  EXPECT_EQ(Trimmed(ReadFile(password_file)), password);
  EXPECT_EQ(Me(server, token).status, 200);
  EXPECT_EQ(SignIn(server, password).status, 200);
  (void)(*again)->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
}

// Users' chats, workspaces and keys lie below the data folder: one that others could enter is
// closed at the start.
// The data folder is one server's while it runs: a second start on it stops at once, naming the
// running server's process and port, and makes nothing; once the first has stopped, a start
// takes the folder again.
TEST(FirstStart, ASecondServerOnTheFolderInUseStopsNamingTheFirst) {
  TestServer server;
  const std::string lock = server.DataDir() + "/server.lock";
  const std::string held = ReadFile(lock);
  // Both servers of this test run in the test's own process, so the pid in the lock file is its
  // own. The second start must therefore be refused even though the holder has the same pid.
  EXPECT_EQ(held, "pid " + std::to_string(::getpid()) + "\nport " + std::to_string(server.port()) + "\n");
  // The refusal comes from making the server, before any Start.
  auto second = app::NewServer("127.0.0.1", 0, true);
  ASSERT_FALSE(second);
  // The match stops at the semicolon, which leaves the advice after it free to change.
  EXPECT_NE(second.error().message.find("data folder " + server.DataDir() +
                                        " is in use by another OrvaneAI server (process " +
                                        std::to_string(::getpid()) + ", port " + std::to_string(server.port()) + ";"),
            std::string::npos)
      << second.error().message;
  // The refused start must leave the holder's pid and port in place, and the first server must go
  // on answering.
  EXPECT_EQ(ReadFile(lock), held);
  EXPECT_EQ(Get(server.URL("/health")).status, 200);

  server.Stop();
  auto again = app::NewServer("127.0.0.1", 0, true);
  ASSERT_TRUE(again) << again.error().message;
  (void)(*again)->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
}

TEST(FirstStart, TheDataFolderIsTheAccountsAlone) {
  TempDir dir;
  // Set before the server is made and, being declared earlier, restored only after it is
  // destroyed.
  ScopedEnv data("LOCALAPPDATA", dir.path().c_str());
  ScopedEnv cache("XDG_CACHE_HOME", dir.Join("cache").c_str());
  const std::string folder = dir.Join("TobrinAI");
  dir.Write("TobrinAI/static/conf/default.ini",
            "[sys]\nlocal_agent_warmup = off\nlan_mdns = off\nlan_peer_host = 127.0.0.1\n");
  // Modes are set outright because those of newly made files depend on the umask. The folder
  // starts open to others, so the test shows an existing folder being closed, not just a new one
  // made private.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder + "/static/conf/default.ini").c_str(), 0644), 0);
  auto server = app::NewServer("127.0.0.1", 0, true);
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(folder + "/static/conf/default.ini"), 0644u) << "what it holds keeps its mode";
}

TEST(FirstStart, OnlyTheFolderKeyOrTheConfiguredKeySignsTokens) {
  const std::string old_builtin = "orvane-local-secret-key-2024";
  // Each case tries two tokens on one server: one signed with the old built-in key, one with the
  // key the server should use. In the last case both keys are the same, so both answer 200. The
  // key file is expected only where no secret_key is configured.
  struct Case {
    const char* name;
    std::string ini;
    std::string key;  // empty: the key file of the data folder
    long old_builtin_status, own_key_status;
    bool key_file;
  } cases[] = {
      {"fresh data folder", "", "", 401, 200, true},
      {"configured secret_key", "secret_key = configured-key\n", "configured-key", 401, 200, false},
      {"the old built-in key configured on purpose", "secret_key = " + old_builtin + "\n", old_builtin, 200, 200, false},
  };
  for (const auto& c : cases) {
    TestServer server(c.ini);
    const std::string key_file = server.StaticDir() + "/conf/token.key";
    EXPECT_EQ(std::filesystem::exists(key_file), c.key_file) << c.name;
    // Read after the server is up, since the start is what creates the file.
    const std::string own_key = c.key.empty() ? ReadFile(key_file) : c.key;
    EXPECT_EQ(Me(server, AdminToken(old_builtin)).status, c.old_builtin_status) << c.name;
    EXPECT_EQ(Me(server, AdminToken(own_key)).status, c.own_key_status) << c.name;
  }
}

TEST(FirstStart, AConfiguredAdminPasswordIsUsedAndWrittenNowhere) {
  TestServer server("admin_initial_password = Configured9\n");
  EXPECT_EQ(SignIn(server, "Configured9").status, 200);
  // With the password taken from the settings, the file that a fresh folder otherwise gets must
  // not appear.
  EXPECT_FALSE(std::filesystem::exists(server.StaticDir() + "/conf/admin_initial_password.txt"));
}

TEST(FirstStart, PortsOutsideTheRangeStopTheStartNamingTheSettingsFile) {
  // 0 and 65536 sit just outside either end of the allowed range, -1 checks a sign, and 70000 lies
  // well beyond 16 bits.
  struct Case {
    std::string port_line;
    std::string error;  // empty: the server starts
  } cases[] = {
      {"port = 0", "port 0 is outside 1 to 65535"},
      {"port = -1", "port -1 is outside 1 to 65535"},
      {"port = 65536", "port 65536 is outside 1 to 65535"},
      {"port = 70000", "port 70000 is outside 1 to 65535"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ScopedEnv env("LOCALAPPDATA", dir.path().c_str());
    const std::string ini = dir.Join("TobrinAI/static/conf/default.ini");
    dir.Write("TobrinAI/static/conf/default.ini", "[sys]\nhost = 127.0.0.1\n" + c.port_line + "\n");
    auto server = app::NewServer("127.0.0.1", app::ManagedServerPort(), true);
    ASSERT_FALSE(server) << c.port_line;
    EXPECT_EQ(server.error().message, "settings file " + ini + " line 3: " + c.error);
  }
}

TEST(FirstStart, ALineThatCannotBeReadIsLoggedAndTheStartGoesOn) {
  ::testing::internal::CaptureStdout();
  TestServer server("this line has no equals sign\n");
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("settings file " + server.StaticDir() +
                     "/conf/default.ini line 4: not a section header or \"key = value\"; line ignored\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(Get(server.URL("/health")).status, 200);
}

}  // namespace
}  // namespace orv::test
