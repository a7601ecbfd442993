// The orvane-server executable started on a data folder that an earlier start made and that has
// since lost or damaged a part it cannot start without (a key, the database, the settings file):
// it stops at once, names the file, and leaves the folder as it found it.
#include <build_settings.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "app/server.h"
#include "platform/db/db.h"
#include "platform/process/process.h"
#include "support/programs.h"
#include "support/test_support.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

// Every file under the folder with its content, by path relative to it.
std::map<std::string, std::string> Contents(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = ReadFile(e.path().string());
  return out;
}

// A data folder under home as a first start of the server leaves it.
void MakeInstall(const TempDir& home) {
  const std::string data = home.Join("local/" + std::string(build::kDataFolderName));
  home.Write("local/" + std::string(build::kDataFolderName) + "/static/conf/default.ini",
             "[sys]\nhost = 127.0.0.1\nport = " + std::to_string(FreePort()) +
                 "\nlocal_agent_warmup = off\nlan_mdns = off\nlan_peer_host = 127.0.0.1\n");
  ScopedEnv local("LOCALAPPDATA", home.Join("local").c_str());
  ScopedEnv cache("XDG_CACHE_HOME", home.Join("cache").c_str());
  auto server = app::NewServer("127.0.0.1", 0, true);
  ASSERT_TRUE(server) << server.error().message;
  ASSERT_TRUE((*server)->Start());
  ASSERT_TRUE((*server)->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))));
  server->reset();
  for (const char* made : {"static/sqlite.db", "static/conf/token.key", "static/conf/secret.key"})
    ASSERT_TRUE(fs::exists(data + "/" + made)) << made;
}

// The -wal another install's database would leave after a crash: every page of that database
// written to it (a VACUUM with no checkpoint), taken while its connection is still open.
std::string AnotherInstallsWal() {
  TempDir other;
  MakeInstall(other);
  const std::string db = other.Join("local/" + std::string(build::kDataFolderName) + "/static/sqlite.db");
  auto handle = db::Database::Open(db + "?_pragma=journal_mode(WAL)&_pragma=wal_autocheckpoint(0)");
  EXPECT_TRUE(handle) << handle.error().message;
  if (!handle) return "";
  EXPECT_TRUE((*handle)->Exec("VACUUM"));
  std::string wal = ReadFile(db + "-wal");
  (*handle)->Close();
  EXPECT_GT(wal.size(), 4096u);
  return wal;
}

// Runs SQL on the database of a data folder, as another program would.
void Change(const std::string& data, const std::string& sql) {
  auto handle = db::Database::Open(data + "/static/sqlite.db");
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_TRUE((*handle)->Exec(sql)) << sql;
  (*handle)->Close();
}

class DamagedDataFolder : public ::testing::Test {
 protected:
  void SetUp() override { MakeInstall(home_); }

  std::string Local() const { return home_.Join("local"); }
  std::string Data() const { return Local() + "/" + build::kDataFolderName; }

  // The executable on the data folder, given at most 5 s.
  process::Output Start() {
    process::Options options = Opts({ORV_SERVER_BINARY, {}});
    options.env = {"HOME=" + home_.path(), "LOCALAPPDATA=" + Local(), "XDG_CONFIG_HOME=" + home_.Join("config"),
                   "XDG_CACHE_HOME=" + home_.Join("cache")};
    options.merge_stderr = true;
    auto ran = process::Run(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)), options);
    EXPECT_TRUE(ran) << ran.error().message;
    return ran ? *ran : process::Output{};
  }

  // A start in this process on the data folder, stopped once it listens; answers what it logged
  // on the error stream.
  std::string StartAndStop() {
    ScopedEnv local("LOCALAPPDATA", Local().c_str());
    ScopedEnv cache("XDG_CACHE_HOME", home_.Join("cache").c_str());
    ::testing::internal::CaptureStderr();
    auto server = app::NewServer("127.0.0.1", 0, true);
    const bool started = server && (*server)->Start();
    if (server) (void)(*server)->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(started) << (server ? "" : server.error().message) << log;
    return log;
  }

  // The executable refuses to start, naming the file.
  void ExpectRefusalNaming(const std::string& file) {
    process::Output ran = Start();
    EXPECT_NE(ran.status.code, 0) << ran.output;
    EXPECT_NE(ran.output.find(file), std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.find("listening"), std::string::npos) << ran.output;
  }

  std::string TokenKey() const { return Data() + "/static/conf/token.key"; }

  TempDir home_;
};

TEST_F(DamagedDataFolder, AStartRefusesWhatItCannotTrustAndNamesTheFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string& data)> damage;
    std::string named;  // the file the output names, below the data folder
  };
  const Case cases[] = {
      {"an emptied database", [](const std::string& d) { fs::resize_file(d + "/static/sqlite.db", 0); },
       "static/sqlite.db"},
      {"a missing database", [](const std::string& d) { fs::remove(d + "/static/sqlite.db"); }, "static/sqlite.db"},
      {"a missing data key", [](const std::string& d) { fs::remove(d + "/static/conf/secret.key"); },
       "static/conf/secret.key"},
      {"both keys missing",
       [](const std::string& d) {
         fs::remove(d + "/static/conf/secret.key");
         fs::remove(d + "/static/conf/token.key");
       },
       "static/conf/secret.key"},
      {"a data key of garbage", [](const std::string& d) { WriteFile(d + "/static/conf/secret.key", "garbage"); },
       "static/conf/secret.key"},
      {"an empty data key", [](const std::string& d) { fs::resize_file(d + "/static/conf/secret.key", 0); },
       "static/conf/secret.key"},
      {"another data key",
       [](const std::string& d) { WriteFile(d + "/static/conf/secret.key", std::string(32, 'k')); },
       "static/conf/secret.key"},
      {"another signing key", [](const std::string& d) { WriteFile(d + "/static/conf/token.key", std::string(32, 'k')); },
       "static/conf/token.key"},
      {"a garbage database", [](const std::string& d) { WriteFile(d + "/static/sqlite.db", std::string(8192, 'g')); },
       "static/sqlite.db"},
      {"a truncated database", [](const std::string& d) { fs::resize_file(d + "/static/sqlite.db", 60); },
       "static/sqlite.db"},
      {"another install's -wal beside the database",
       [wal = AnotherInstallsWal()](const std::string& d) { WriteFile(d + "/static/sqlite.db-wal", wal); },
       "static/sqlite.db-wal"},
      {"an empty SQLite database in place of the install's",
       [](const std::string& d) {
         fs::remove(d + "/static/sqlite.db");
         Change(d, "PRAGMA user_version = 1");
       },
       "static/sqlite.db"},
      {"a LAN identity whose certificate is not its key's",
       [](const std::string& d) { Change(d, "UPDATE lan_node_identities SET cert_pem = 'not a certificate'"); },
       "static/sqlite.db"},
      {"a settings file of noise",
       [](const std::string& d) {
         std::string noise;
         uint32_t state = 11;
         for (int i = 0; i < 3000; ++i) noise.push_back(static_cast<char>((state = state * 1103515245u + 12345u) >> 24));
         WriteFile(d + "/static/conf/default.ini", noise);
       },
       "static/conf/default.ini"},
  };
  const std::string installed = home_.Join("installed");
  fs::copy(Data(), installed, fs::copy_options::recursive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Data());
    fs::copy(installed, Data(), fs::copy_options::recursive);
    c.damage(Data());
    const auto before = Contents(Data());
    process::Output ran = Start();
    EXPECT_NE(ran.status.code, 0) << ran.output;
    EXPECT_EQ(ran.status.signal, 0) << "it ends by itself, without waiting for the 5 s limit: " << ran.output;
    EXPECT_NE(ran.output.find(Data() + "/" + c.named), std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.find("listening"), std::string::npos) << ran.output;
    const auto after = Contents(Data());
    for (const auto& [path, content] : before) {
      auto now = after.find(path);
      EXPECT_TRUE(now != after.end() && now->second == content) << path << " changed or went";
    }
    for (const auto& [path, content] : after) EXPECT_TRUE(before.contains(path)) << path << " was made";
  }
}

// A removed signing key file is made anew, which signs every user out: the start says so, naming
// the file, and the database is tied to the new key from then on.
TEST_F(DamagedDataFolder, ANewSigningKeyIsSaidAndTakesThePlaceOfTheRemovedOne) {
  const std::string removed = ReadFile(TokenKey());
  fs::remove(TokenKey());
  const std::string log = StartAndStop();
  EXPECT_NE(log.find("warning: token signing key " + TokenKey() + " was missing"), std::string::npos) << log;
  ASSERT_TRUE(fs::exists(TokenKey()));
  EXPECT_NE(ReadFile(TokenKey()), removed);

  EXPECT_EQ(StartAndStop().find("token signing key"), std::string::npos) << "the new key is the database's";
  WriteFile(TokenKey(), removed);
  ExpectRefusalNaming(TokenKey());
}

// A database from before the tie takes the key in place without a word (an upgrade never stops),
// and is tied to that key from then on.
TEST_F(DamagedDataFolder, ADatabaseWithoutTheTieTakesTheKeyInPlace) {
  Change(Data(), "DELETE FROM system_configs WHERE \"key\" = 'token_signing_key'");
  const std::string installed = ReadFile(TokenKey());
  WriteFile(TokenKey(), std::string(32, 'k'));
  EXPECT_EQ(StartAndStop().find("token signing key"), std::string::npos);
  WriteFile(TokenKey(), installed);
  ExpectRefusalNaming(TokenKey());
}

}  // namespace
}  // namespace orv::test
