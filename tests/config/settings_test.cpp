/*
 * Checks the way from an INI text on disk to the settings the server runs with, at several levels:
 * the parser, the typed readers, the choice of the file, and the loading that joins them. Most
 * tests write a default.ini into a temporary conf folder, load it, and compare fields, error
 * messages or captured log output. A recurring split is between values that stop loading and
 * values that are logged and replaced by a default. The token key is made in the conf folder
 * during loading, so checks against the key file have to come after a load.
 */
#include "config/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "config/paths.h"
#include "config/start_settings.h"
#include "config/switch.h"
#include "support/test_support.h"

namespace orv::config {
namespace {

// Settings files in a temporary folder, with the data folder moved into it as well.
class SettingsTest : public ::testing::Test {
 protected:
  // Declared first because the two members below take their paths from it; it is also destroyed
  // last, after both of them.
  test::TempDir tmp;
  test::ScopedEnv local{"LOCALAPPDATA", tmp.path().c_str()};
  AppConfig cfg{tmp.Join("conf")};

  // Writes the text and loads it under the same name. A failed load is recorded as a test failure
  // and gives back empty Settings, so the caller can go on without reading a value that is not
  // there. An EXPECT is used because an ASSERT can only stand in a function that returns void.
  Settings LoadText(const std::string& text, const std::string& name = "default.ini") {
    tmp.Write("conf/" + name, text);
    auto r = cfg.Load(name);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : Settings{};
  }

  // Reads the key file at the moment of the call, so it has to follow the load that makes the key.
  std::string TokenKey() const { return test::ReadFile(cfg.TokenKeyPath()); }

  // Compares the fields with the built-in values, except for the one key named in skip, which the
  // caller checks itself. Any other text in skip leaves nothing out. The settings must come from
  // cfg, since the secret key is compared with the file in that folder.
  void ExpectDefaults(const SysSettings& s, const std::string& skip = "") const {
    if (skip != "name") {
      EXPECT_EQ(s.Name, "OrvaneAI API");
    }
    if (skip != "version") {
      EXPECT_EQ(s.Version, "1.0.0");
    }
    if (skip != "host") {
      EXPECT_EQ(s.Host, "0.0.0.0");
    }
    if (skip != "port") {
      EXPECT_EQ(s.Port, 8005);
    }
    if (skip != "reload") {
      EXPECT_FALSE(s.Reload);
    }
    if (skip != "db") {
      // The default database path is relative in the settings and ends up under the data folder,
      // which the fixture has moved into the temporary one.
      EXPECT_EQ(s.DB, paths::Join(paths::DataDir(), "static/sqlite.db"));
    }
    if (skip != "secret_key") {
      EXPECT_EQ(s.SecretKey, TokenKey());
    }
    if (skip != "access_token_expire_minutes") {
      // 43200 minutes are 30 days: 30 * 24 * 60.
      EXPECT_EQ(s.AccessTokenExpireMinutes, 43200);
    }
  }
};

// Goes through three ways of having no secret: no file, no such line, and a line holding only
// blanks. Each must give a 32-byte key that equals the content of the key file.
TEST_F(SettingsTest, WithoutASecretKeyTheFolderMakesItsOwn) {
  struct Case {
    const char* name;
    std::string text;
    bool file;  // false: no settings file at all
  } cases[] = {
      {"no settings file", "", false},
      {"no secret_key line", "[sys]\nport = 9000\n", true},
      {"blank secret_key", "[sys]\nsecret_key =   \n", true},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder and AppConfig. With the shared one, the key made by the first
    // case would be found by the next, and its creation would no longer be tested.
    test::TempDir dir;
    AppConfig folder(dir.Join("conf"));
    if (c.file) dir.Write("conf/default.ini", c.text);
    auto first = folder.Load("");
    ASSERT_TRUE(first) << c.name << ": " << first.error().message;
    EXPECT_EQ(first->Sys.SecretKey.size(), 32u) << c.name;
    EXPECT_EQ(first->Sys.SecretKey, test::ReadFile(folder.TokenKeyPath())) << c.name;
    struct stat st {};
    ASSERT_EQ(stat(folder.TokenKeyPath().c_str(), &st), 0) << c.name;
    // st_mode also carries the file type, so a regular file reads as 0100600; the mask leaves
    // 0600, meaning only the owner may read and write the key.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    // The second load finds the key file and takes it as it is. A new key at each start would make
    // tokens signed with the earlier one invalid.
    EXPECT_EQ(folder.Load("")->Sys.SecretKey, first->Sys.SecretKey) << c.name << ": kept for the next start";
  }
  // Two folders never share a key.
  test::TempDir a, b;
  EXPECT_NE(AppConfig(a.path()).Load("")->Sys.SecretKey, AppConfig(b.path()).Load("")->Sys.SecretKey);
}

TEST_F(SettingsTest, AConfiguredSecretKeyWinsAndNoKeyFileIsMade) {
  // The blank after the value is trimmed, so the secret is the four characters "mine".
  EXPECT_EQ(LoadText("[sys]\nsecret_key = mine \n").Sys.SecretKey, "mine");
  EXPECT_FALSE(std::filesystem::exists(cfg.TokenKeyPath()));
}

TEST_F(SettingsTest, AKeyFileOfTheWrongSizeFailsLoading) {
  tmp.Write("conf/token.key", "short");
  auto r = cfg.Load("");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(cfg.TokenKeyPath()), std::string::npos) << r.error().message;
  // The file of five bytes is still there after the failed load: a key of the wrong size is
  // reported, not replaced.
  EXPECT_EQ(TokenKey(), "short");
}

TEST_F(SettingsTest, MissingDefaultFileGivesDefaults) {
  // All four spellings lead to default.ini, which does not exist. The first round makes the token
  // key and the later ones read it back, so the comparison inside ExpectDefaults holds in each
  // round.
  for (std::string name : {"", "default", "default.ini", "  default  "}) {
    auto r = cfg.Load(name);
    ASSERT_TRUE(r.has_value()) << name;
    ExpectDefaults(r->Sys);
    // The built-in text is a [sys] section with the eight keys.
    EXPECT_EQ(r->Sys.Extra.size(), 8u);
    // Extra keeps the text as written in the settings, so the path is still relative here, while
    // the DB field already has the data folder in front of it.
    EXPECT_EQ(r->Sys.Extra.at("db"), "static/sqlite.db");
    EXPECT_EQ(r->Sys.Extra.at("port"), "8005");
  }
}

// A link to a settings file kept elsewhere, whose target is gone (a synced folder not there
// yet, a restore of the data folder alone): not a missing file, whose built-in settings would
// open the server to the network. A link to a file that exists is read through.
TEST_F(SettingsTest, ALinkToAMissingFileFailsNamingBoth) {
  const std::string file = tmp.Join("conf/default.ini");
  const std::string target = tmp.Join("elsewhere/settings.ini");
  std::filesystem::create_directories(tmp.Join("conf"));
  // The link is made while its target does not exist. A plain existence check follows links and
  // would report this as a missing file, which for default.ini means the built-in settings.
  std::filesystem::create_symlink(target, file);
  auto r = cfg.Load("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "settings file " + file + " is a link to " + target +
                                   ", which does not exist: restore that file, or put the settings file itself "
                                   "in place of the link");

  // Creating the target is enough to make the same link load, so the refusal above was about the
  // missing target and not about links as such.
  tmp.Write("elsewhere/settings.ini", "[sys]\nport = 9001\n");
  auto read = cfg.Load("");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->Sys.Port, 9001);
}

TEST_F(SettingsTest, EmptyFileGivesTheSameDefaults) {
  Settings s = LoadText("");
  ExpectDefaults(s.Sys);
  // This is where an empty file differs from a missing one. Both give the same defaults, but only
  // the missing file is replaced by the built-in text with its eight keys; here nothing was
  // parsed, so Extra is empty.
  EXPECT_TRUE(s.Sys.Extra.empty());
}

TEST_F(SettingsTest, OnlyPortSet) {
  Settings s = LoadText("[sys]\nport = 9000\n");
  EXPECT_EQ(s.Sys.Port, 9000);
  ExpectDefaults(s.Sys, "port");
}

TEST_F(SettingsTest, FurtherSysValuesWithDefaults) {
  // The empty key counts as not set and gives the caller's default, and b stands under [other], so
  // it is not visible through Sys.
  Settings s = LoadText("[sys]\nname_a = x\nempty =\nlimit = 42\nnegative = -3\nword = many\n[other]\nb = y\n");
  EXPECT_EQ(s.Sys.Setting("name_a", "d"), "x");
  EXPECT_EQ(s.Sys.Setting("empty", "d"), "d");
  EXPECT_EQ(s.Sys.Setting("b", "d"), "d");
  EXPECT_EQ(s.Sys.PositiveSetting("limit", 7), 42);
  // A value below 1, a word, a blank value and an absent key all give the fallback 7, so callers
  // of PositiveSetting need no check for zero or negative numbers.
  for (const char* key : {"negative", "word", "empty", "missing"}) EXPECT_EQ(s.Sys.PositiveSetting(key, 7), 7) << key;
}

TEST_F(SettingsTest, BadNumbersFallBack) {
  Settings s = LoadText("[sys]\nmax_connections = many\n");
  ExpectDefaults(s.Sys);
  // A connection limit that is no number falls back to 4096 and the load succeeds, unlike the keys
  // with a checked range, which stop it.
  EXPECT_EQ(s.Sys.MaxConnections(), 4096);
}

// A token lifetime or an upload limit below 1 (a token dead when handed out, an upload limit
// of nothing) or no whole number stops loading, naming the line; in range it is taken.
TEST_F(SettingsTest, ANumberWithARangeOutsideItStops) {
  const std::string at = "settings file " + tmp.Join("conf/default.ini") + " line 2: ";
  // The two keys have different upper ends: the lifetime must fit a signed 32-bit number, the
  // upload limit a signed 64-bit one. 2147483648 is the first value too large for the lifetime. A
  // number out of range and a text that is no whole number have separate messages.
  const std::pair<std::string, std::string> refused[] = {
      {"access_token_expire_minutes = 0", "access_token_expire_minutes 0 is outside 1 to 2147483647"},
      {"access_token_expire_minutes = -5", "access_token_expire_minutes -5 is outside 1 to 2147483647"},
      {"access_token_expire_minutes = 2147483648", "access_token_expire_minutes 2147483648 is outside 1 to 2147483647"},
      {"access_token_expire_minutes = 1.5",
       "access_token_expire_minutes \"1.5\" is not a whole number from 1 to 2147483647; fix the line or remove it"},
      {"access_token_expire_minutes =", "access_token_expire_minutes \"\" is not a whole number"},
      {"upload_max_file_bytes = 0", "upload_max_file_bytes 0 is outside 1 to 9223372036854775807"},
      {"upload_max_file_bytes = -1", "upload_max_file_bytes -1 is outside 1"},
      {"upload_max_file_bytes = lots", "upload_max_file_bytes \"lots\" is not a whole number from 1"},
  };
  for (const auto& [line, said] : refused) {
    tmp.Write("conf/default.ini", "[sys]\n" + line + "\n");
    auto r = cfg.Load("");
    ASSERT_FALSE(r) << line;
    // Only the beginning is compared, since some of the expected texts stop before the end of the
    // message.
    EXPECT_TRUE(r.error().message.starts_with(at + said)) << r.error().message;
  }
  // 1 is the smallest value accepted for both keys, and a leading plus sign is allowed.
  Settings s = LoadText("[sys]\naccess_token_expire_minutes = 1\nupload_max_file_bytes = +1\n");
  EXPECT_EQ(s.Sys.AccessTokenExpireMinutes, 1);
  EXPECT_EQ(s.Sys.PositiveSetting("upload_max_file_bytes", 7), 1);
}

TEST_F(SettingsTest, EveryKeyRead) {
  // The spacing around the equals sign varies on purpose, and both comment signs appear before the
  // header. Blanks at the ends of a value go away, while the one inside "My API" stays.
  Settings s = LoadText(
      "; comment\n# comment\n[sys]\n"
      "name =  My API \nversion=2.1\nhost = 127.0.0.1\nport=+8100\nreload = True\n"
      "db = data/app.db\nsecret_key = \"quoted\"\naccess_token_expire_minutes = 5\n"
      "admin_initial_password = s3cret \n");
  EXPECT_EQ(s.Sys.Name, "My API");
  EXPECT_EQ(s.Sys.Version, "2.1");
  EXPECT_EQ(s.Sys.Host, "127.0.0.1");
  EXPECT_EQ(s.Sys.Port, 8100);
  EXPECT_TRUE(s.Sys.Reload);
  EXPECT_EQ(s.Sys.DB, paths::DataDir() + "/data/app.db");
  EXPECT_EQ(s.Sys.SecretKey, "\"quoted\"");  // quotes are kept
  EXPECT_EQ(s.Sys.AccessTokenExpireMinutes, 5);
  EXPECT_EQ(s.Sys.Extra.at("admin_initial_password"), "s3cret");
  // Extra holds the keys that have a field of their own too, next to those, like the admin
  // password, that are only found there.
  EXPECT_EQ(s.Sys.Extra.at("name"), "My API");
}

// Section and key names are read in any case, as INI files are on Windows; a section the server
// does not read, and what stands in it, are passed over.
TEST_F(SettingsTest, NamesAreReadInAnyCaseAndOtherSectionsArePassedOver) {
  // [SYS] and [ sys ] are the same section, so keys from both blocks are collected together.
  // Lookups use lower case names whatever the spelling in the file.
  Settings s = LoadText(
      "[Other]\ncolour = blue\n"
      "[SYS]\nPort = 3333\nLAN_MDNS = off\n"
      "[ sys ]\n"  // the section name is trimmed
      "Lan_Peer_Host = 127.0.0.1\nreload = 1\n");
  EXPECT_EQ(s.Sys.Port, 3333);
  EXPECT_TRUE(s.Sys.Reload);
  EXPECT_FALSE(Switch(s.Sys, "lan_mdns", true));
  EXPECT_EQ(s.Sys.Setting("lan_peer_host"), "127.0.0.1");
  EXPECT_FALSE(s.Sys.Extra.contains("colour"));
}

// A setting written where it is not read would leave its default in force, and the defaults
// listen on every address and announce the server: each of these stops loading, naming the
// file and the line.
TEST_F(SettingsTest, ASettingWrittenWhereItIsNotReadStops) {
  // Ends just before the number, because the offending line differs from case to case.
  const std::string at = "settings file " + tmp.Join("conf/default.ini") + " line ";
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"no section header", "lan_mdns = off\nlan_peer_host = 127.0.0.1\n",
       at + "1: lan_mdns stands before any section header, where it is not read; move the line under [sys]"},
      {"another section", "[sys]\nport = 9000\n[lan]\nLAN_MDNS = off\n",
       at + "4: lan_mdns stands in section [lan], where it is not read"},
      {"a module's key in another section", "[sys]\n[admin]\nadmin_initial_password = x\n",
       at + "3: admin_initial_password stands in section [admin]"},
      {"a header with a comment after it", "[sys] ; main\nport = 9000\n",
       at + "1: \"[sys] ; main\" is no section header: a header stands alone on its line"},
      {"a second byte order mark", "\xEF\xBB\xBF\xEF\xBB\xBF[sys]\nlan_mdns = off\n",
       at + "1: begins with a byte order mark (U+FEFF)"},
      {"a colon", "[sys]\nlan_mdns: off\n",
       at + "2: \"lan_mdns: off\" is not \"key = value\" (an ASCII \"=\"); write it as lan_mdns = <value>"},
      {"no equals sign", "[sys]\nport = 9000\nLan_Mdns off\n", at + "3: \"Lan_Mdns off\" is not \"key = value\""},
      {"a full-width equals sign", "[sys]\nlan_peer_host \xEF\xBC\x9D 127.0.0.1\n", "write it as lan_peer_host = <value>"},
  };
  for (const auto& c : cases) {
    tmp.Write("conf/default.ini", c.text);
    ::testing::internal::CaptureStdout();
    auto r = cfg.Load("");
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r) << c.name;
    // A substring is enough, as several expected texts leave out the file name or the advice at
    // the end of the message.
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
  }
}

// A [sys] key the server does not read (a typo) and a key set twice are warnings naming the
// lines; the last of twice-set values applies.
TEST_F(SettingsTest, UnknownAndRepeatedKeysAreWarnings) {
  // These messages are looked for on stderr; the notes about ignored lines and replaced numbers
  // are checked on stdout in another test.
  const std::string at = "warning: settings file " + tmp.Join("conf/default.ini") + " line ";
  ::testing::internal::CaptureStderr();
  Settings s = LoadText("[sys]\nlan_mnds = off\nlan_peer_host = 127.0.0.1\nport = 9000\nfavourite = blue\n"
                        "PORT = 9001\n[other]\nlan_mnds = x\n");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.Sys.Port, 9001);
  EXPECT_NE(log.find(at + "2: [sys] key \"lan_mnds\" is not one this server reads; the line is ignored (did you mean "
                          "lan_mdns?)"),
            std::string::npos)
      << log;
  // The line end directly after "ignored" matters: it shows that no similar key is suggested when
  // none is close.
  EXPECT_NE(log.find(at + "5: [sys] key \"favourite\" is not one this server reads; the line is ignored\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(at + "6: port is set again (first on line 4)"), std::string::npos) << log;
  EXPECT_EQ(log.find("line 8"), std::string::npos) << "a section the server does not read is not checked: " << log;
}

// What a Windows editor writes: a byte order mark before the first line, CR LF line ends.
TEST_F(SettingsTest, AByteOrderMarkIsPassedOver) {
  // Without skipping the three mark bytes, the first line would not begin with a bracket and would
  // not be taken for a header.
  Settings s = LoadText("\xEF\xBB\xBF[sys]\r\nport = 9000\r\nlan_mdns = off\r\nlan_peer_host = 127.0.0.1\r\n");
  EXPECT_EQ(s.Sys.Port, 9000);
  EXPECT_FALSE(Switch(s.Sys, "lan_mdns", true));
  EXPECT_EQ(s.Sys.Setting("lan_peer_host"), "127.0.0.1");
  // A file holding only the mark counts as empty and gives the defaults.
  ExpectDefaults(LoadText("\xEF\xBB\xBF").Sys);
}

TEST_F(SettingsTest, CarriageReturnsAreDropped) {
  // If the carriage return stayed in the value, "9001" would be no number and "t" no switch, and
  // both lines would be refused.
  Settings s = LoadText("[sys]\r\nport = 9001\r\nreload = t\r\n");
  EXPECT_EQ(s.Sys.Port, 9001);
  EXPECT_TRUE(s.Sys.Reload);
}

// A path starting with a slash or with a drive letter is taken as it stands, with its backslashes;
// a relative one is put under the data folder. A blank value counts as not set and gives the
// default path, not the data folder itself.
TEST_F(SettingsTest, DatabasePath) {
  EXPECT_EQ(LoadText("[sys]\ndb = /data/app.db\n").Sys.DB, "/data/app.db");
  EXPECT_EQ(LoadText("[sys]\ndb = D:\\data\\app.db\n").Sys.DB, "D:\\data\\app.db");
  EXPECT_EQ(LoadText("[sys]\ndb = data/app.db\n").Sys.DB, paths::DataDir() + "/data/app.db");
  EXPECT_EQ(LoadText("[sys]\ndb =   \n").Sys.DB, paths::DataDir() + "/static/sqlite.db");
}

TEST_F(SettingsTest, OtherNames) {
  Settings s = LoadText("[sys]\nport = 7000\n", "prod.ini");
  EXPECT_EQ(s.Sys.Port, 7000);
  // The name without an extension finds the same prod.ini that was written under its full name.
  EXPECT_EQ(cfg.Load("prod")->Sys.Port, 7000);

  // Only the default file may be missing. A file asked for by another name is an error, since
  // built-in settings in its place would hide a mistyped name.
  auto missing = cfg.Load("staging");
  ASSERT_FALSE(missing.has_value());
  std::string path = tmp.Join("conf/staging.ini");
  EXPECT_EQ(missing.error().message,
            "read config " + path + ": open " + path + ": no such file or directory");
  EXPECT_FALSE(missing.error().IsHTTP());

  // An existing default file is read, not the built-in text.
  EXPECT_EQ(LoadText("[sys]\nhost = ::1\n", "default.ini").Sys.Host, "::1");
}

TEST_F(SettingsTest, UnreadableFileFails) {
  // Writing a file below it makes dir.ini a folder. It exists, so the failure comes from reading
  // and carries a different message from the one for a missing file.
  tmp.Write("conf/dir.ini/inner", "");
  auto r = cfg.Load("dir");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "read " + tmp.Join("conf/dir.ini") + ": is a directory");
}

TEST_F(SettingsTest, LongLines) {
  // "name = " takes 7 characters, so 65535 - 7 more make a line of 65535, the longest accepted.
  // One more gives 65536, which is 64 KiB, and is refused.
  std::string ok = "[sys]\nname = " + std::string(65535 - 7, 'x') + "\nport = 9000\n";
  auto good = LoadText(ok);
  EXPECT_EQ(good.Sys.Port, 9000);
  EXPECT_EQ(good.Sys.Name.size(), 65535u - 7);

  tmp.Write("conf/default.ini", "[sys]\nname = " + std::string(65536 - 7, 'x') + "\nport = 9000\n");
  auto bad = cfg.Load("default");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "settings file " + tmp.Join("conf/default.ini") + " line 2: longer than 64 KiB");
  // ParseINI receives only the text, so its message cannot name a file or line; the load above
  // adds both. The missing line end shows that the limit also holds for a last line that is not
  // closed.
  EXPECT_EQ(ParseINI("[sys]\nname = " + std::string(65536 - 7, 'x')).error().message, "settings line longer than 64 KiB");
}

TEST_F(SettingsTest, LinesThatCannotBeUsedAreLoggedWithFileAndLine) {
  const std::string path = tmp.Join("conf/default.ini");
  const std::string at = "settings file " + path + " line ";
  // A line without an equals sign, or a limit that is not positive, costs one log line and loading
  // goes on; the text names the default that applies instead. 16777216 bytes are 16 * 1024 * 1024.
  // The unknown section gives no log line.
  struct Case {
    std::string text;
    std::string log;  // the one line expected in the log, empty for none
    int port = 8005;
  } cases[] = {
      {"[sys]\nport = 9000\n", "", 9000},
      {"[sys]\nname OrvaneAI\nhost = h\n", at + "2: not a section header or \"key = value\"; line ignored"},
      {"[sys]\nmax_json_body_bytes = 0\n",
       at + "2: max_json_body_bytes \"0\" is not a positive integer; 16777216 applies"},
      {"[sys]\nmax_connections = many\n", at + "2: max_connections \"many\" is not a positive integer; 4096 applies"},
      {"[other]\ncolour = x\n", ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    Settings s = LoadText(c.text);
    std::string log = ::testing::internal::GetCapturedStdout();
    // The whole captured output is compared, so a second log line or anything added to the
    // expected one fails the test.
    EXPECT_EQ(log, c.log.empty() ? "" : c.log + "\n") << c.text;
    EXPECT_EQ(s.Sys.Port, c.port) << c.text;
  }
}

TEST_F(SettingsTest, APortOutsideTheRangeFailsNamingTheFile) {
  // Values that would turn into something else in a narrower type are included: 70000 cut to 16
  // bits would be 4464, and 65536 would be 0. The message must show the number as written.
  for (std::string port : {"0", "-1", "65536", "70000", "9223372036854775807"}) {
    tmp.Write("conf/default.ini", "[sys]\nhost = 127.0.0.1\nport = " + port + "\n");
    auto r = cfg.Load("");
    ASSERT_FALSE(r) << port;
    EXPECT_EQ(r.error().message, "settings file " + tmp.Join("conf/default.ini") + " line 3: port " + port +
                                     " is outside 1 to 65535");
  }
  // Both ends of the range are accepted, and so is a plus sign in front.
  for (auto [port, want] : {std::pair{"1", 1}, std::pair{"65535", 65535}, std::pair{"+80", 80}}) {
    EXPECT_EQ(LoadText(std::string("[sys]\nport = ") + port + "\n").Sys.Port, want) << port;
  }
}

// A key with a closed set of values takes the usual spellings in any case; anything else stops
// loading, naming the file, the line, the key and the value: a default in its place would
// listen on every address or announce the server.
TEST_F(SettingsTest, ClosedSetKeysTakeTheirValuesOrStop) {
  const std::string at = "settings file " + tmp.Join("conf/default.ini") + " line ";
  // Each line comes with a check on the loaded settings. The switches read through Switch are
  // asked with a fallback opposite to the expected answer, so a value that was not read cannot
  // pass.
  struct Good {
    std::string line;
    std::function<bool(const SysSettings&)> holds;
  };
  const Good good[] = {
      {"lan_mdns = OFF", [](const SysSettings& s) { return !Switch(s, "lan_mdns", true); }},
      {"lan_mdns = false", [](const SysSettings& s) { return !Switch(s, "lan_mdns", true); }},
      {"lan_mdns = No", [](const SysSettings& s) { return !Switch(s, "lan_mdns", true); }},
      {"lan_mdns = 0", [](const SysSettings& s) { return !Switch(s, "lan_mdns", true); }},
      {"lan_mdns = On", [](const SysSettings& s) { return Switch(s, "lan_mdns", false); }},
      {"reload = yes", [](const SysSettings& s) { return s.Reload; }},
      {"log_debug = TRUE", [](const SysSettings& s) { return Switch(s, "log_debug", false); }},
      {"local_agent_warmup = off", [](const SysSettings& s) { return !Switch(s, "local_agent_warmup", true); }},
      {"lan_peer_host = 127.0.0.1", [](const SysSettings& s) { return s.Setting("lan_peer_host") == "127.0.0.1"; }},
      {"lan_peer_host = ::1", [](const SysSettings& s) { return s.Setting("lan_peer_host") == "::1"; }},
      {"host = localhost", [](const SysSettings& s) { return s.Host == "localhost"; }},
      {"host = [::1]", [](const SysSettings& s) { return s.Host == "[::1]"; }},
      {"host = desk-01.lan", [](const SysSettings& s) { return s.Host == "desk-01.lan"; }},
      {"port = +80", [](const SysSettings& s) { return s.Port == 80; }},
  };
  for (const auto& c : good) EXPECT_TRUE(c.holds(LoadText("[sys]\n" + c.line + "\n").Sys)) << c.line;

  struct Bad {
    std::string text;
    std::string error;
  };
  // Some texts end without a line end, as a file cut short would: "of" may be the start of "off"
  // and "127.0.0" the start of an address. They are refused because the value is not in the set. A
  // comment after a value is part of the value, so "off ; tests" is no switch either.
  const Bad bad[] = {
      {"[sys]\nlan_mdns = of", at + "2: lan_mdns \"of\" is not a switch (on or off"},
      {"[sys]\nlan_mdns = off ; tests\n", at + "2: lan_mdns \"off ; tests\" is not a switch"},
      {"[sys]\nlan_mdns =\n", at + "2: lan_mdns \"\" is not a switch"},
      {"[sys]\nport = 9000\nreload = maybe\n", at + "3: reload \"maybe\" is not a switch"},
      {"[sys]\nlog_debug = enabled\n", at + "2: log_debug \"enabled\" is not a switch"},
      {"[sys]\nlocal_agent_warmup = disabled\n", at + "2: local_agent_warmup \"disabled\""},
      {"[sys]\nlan_peer_host = 127.0.0", at + "2: lan_peer_host \"127.0.0\" is not a host"},
      {"[sys]\nlan_peer_host = 127.0.0.1 # tests\n", at + "2: lan_peer_host \"127.0.0.1 # tests\" is not a host"},
      {"[sys]\nhost = -bad-\n", at + "2: host \"-bad-\" is not a host"},
      {"[sys]\nport = 8080 # main\n", at + "2: port \"8080 # main\" is not a port"},
      {"[sys]\nport = x\n", at + "2: port \"x\" is not a port"},
  };
  for (const auto& c : bad) {
    tmp.Write("conf/default.ini", c.text);
    auto r = cfg.Load("");
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
  tmp.Write("conf/default.ini", "[sys]\nlan_mdns = off ; tests\n");
  // The message also tells the user where a comment may stand, since this mistake looks correct at
  // first sight.
  EXPECT_NE(cfg.Load("").error().message.find("a comment stands on a line of its own"), std::string::npos);
}

// A missing or empty settings file gives the built-in settings; over an install whose database
// exists that is said, naming the file.
TEST_F(SettingsTest, DefaultsOverAnExistingDatabaseAreAWarning) {
  const std::string file = tmp.Join("conf/default.ini");
  const std::string db = paths::Join(paths::DataDir(), "static/sqlite.db");
  // The round without a database comes first, because the file created in the second round stays.
  // Together with the inner loop this gives four combinations, and only the two with a database
  // may warn.
  for (bool database : {false, true}) {
    if (database) {
      std::filesystem::create_directories(std::filesystem::path(db).parent_path());
      ASSERT_TRUE(test::WriteFile(db, "a database"));
    }
    for (bool empty : {false, true}) {
      // The removal matters in the second outer round, where the empty file of the first round is
      // still there. Removing a file that does not exist is no error, so the very first pass works
      // too.
      if (empty) tmp.Write("conf/default.ini", "");
      else std::filesystem::remove(file);
      ::testing::internal::CaptureStderr();
      auto r = ReadSettings(cfg, "");
      const std::string log = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(r) << r.error().message;
      // The secret key is left out of this comparison; the other fields must be the built-in ones
      // whether the file is empty or missing.
      ExpectDefaults(r->Sys, "secret_key");
      if (!database) {
        // Without a database this looks like a fresh install, so nothing at all may be written to
        // stderr.
        EXPECT_EQ(log, "") << empty;
        continue;
      }
      EXPECT_NE(log.find("warning: settings file " + file + (empty ? " is empty" : " is missing") +
                         ", while the database " + db + " exists"),
                std::string::npos)
          << log;
    }
  }
}

// A file that is no settings file stops loading, naming it: the defaults it would fall back
// to listen on every address and announce the server. So does one cut short inside its last
// line, and one with no line that sets anything. An empty file is a fresh install's.
TEST_F(SettingsTest, AFileThatIsNoSettingsFileFailsNamingIt) {
  const std::string path = tmp.Join("conf/default.ini");
  std::string noise;
  // A fixed seed makes the 3000 bytes the same in each run, so a failure can be repeated. The
  // unsigned state wraps at 32 bits, and the top byte is taken because the low bits of such a
  // generator repeat after short periods. The first step gives 3429651764, whose top byte is 204.
  uint32_t state = 7;
  for (int i = 0; i < 3000; ++i) {
    state = state * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(state >> 24));
  }
  // The NUL case passes its length, 22, because a string built from the bare literal would end at
  // the NUL. A missing final line end alone is accepted: "port = 9000" is a complete setting,
  // while "lan_md" and "[sy" are not. Blank lines count as empty, but a file with comments and
  // nothing else is refused.
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: loads
  } cases[] = {
      {"random bytes", noise, "line "},
      {"a NUL in a value", std::string("[sys]\nlan_mdns = off\0\n", 22), path + " line 2: not text"},
      {"a byte that is no UTF-8", "[sys]\nname = \xff\n", path + " line 2: not text"},
      {"no valid line", "port 9000\nlan_mdns off\n", path + ": no line is a section header"},
      {"comments only", "# nothing set\n; here\n", path + ": no line is a section header"},
      {"cut inside the header", "[sy", path + " line 1: the last line has no line end"},
      {"cut inside a key", "[sys]\nport = 9000\nlan_md", path + " line 3: the last line has no line end"},
      {"empty", "", ""},
      {"blank lines", "\n  \n\t\n", ""},
      {"a last line without its line end", "[sys]\nport = 9000", ""},
      {"a tab and UTF-8", "[sys]\nname =\t助手\n", ""},
  };
  for (const auto& c : cases) {
    tmp.Write("conf/default.ini", c.text);
    ::testing::internal::CaptureStdout();
    auto r = cfg.Load("");
    (void)::testing::internal::GetCapturedStdout();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // The file and the reason are looked for separately. For the random bytes only "line " is
    // expected besides the file, as the line that fails first does not matter.
    EXPECT_NE(r.error().message.find("settings file " + path), std::string::npos) << c.name << ": " << r.error().message;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
  }
}

TEST_F(SettingsTest, JsonBodyAndConnectionLimits) {
  // A section header without any key under it is a valid file, and both limits then have their
  // defaults.
  Settings none = LoadText("[sys]\n");
  EXPECT_EQ(none.Sys.MaxJsonBodyBytes(), 16777216);
  EXPECT_EQ(none.Sys.MaxConnections(), 4096);
  Settings set = LoadText("[sys]\nmax_json_body_bytes = 1024\nmax_connections = 10\n");
  EXPECT_EQ(set.Sys.MaxJsonBodyBytes(), 1024);
  EXPECT_EQ(set.Sys.MaxConnections(), 10);
}

// Works on the path text alone. The name is trimmed, an empty one becomes default.ini, and .ini is
// added when the last part has no dot; "prod." has one and stays. A backslash also separates parts
// for this rule, so "a.b\\name" gets the extension although a dot stands earlier. Absolute names
// leave the folder out, and "..", as in "../up", is resolved.
TEST(ResolvePathTest, Names) {
  AppConfig cfg("/srv/conf");
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"", "/srv/conf/default.ini"},
      {"   ", "/srv/conf/default.ini"},
      {" default ", "/srv/conf/default.ini"},
      {"default.ini", "/srv/conf/default.ini"},
      {"prod", "/srv/conf/prod.ini"},
      {"prod.conf", "/srv/conf/prod.conf"},
      {"prod.", "/srv/conf/prod."},
      {"sub/name", "/srv/conf/sub/name.ini"},
      {"a.b/name", "/srv/conf/a.b/name.ini"},
      {"a.b\\name", "/srv/conf/a.b\\name.ini"},
      {"a\\b.c", "/srv/conf/a\\b.c"},
      {"/etc/orvane/x", "/etc/orvane/x.ini"},
      {"/etc/orvane/x.ini", "/etc/orvane/x.ini"},
      {"../up", "/srv/up.ini"},
  };
  for (const auto& c : cases) EXPECT_EQ(cfg.ResolvePath(c.name), c.want) << "name: " << c.name;
}

TEST(NewAppConfigTest, UnderTheStaticFolder) {
  test::TempDir tmp;
  // Set before the calls below, so the static folder is worked out from the temporary path.
  test::ScopedEnv local("LOCALAPPDATA", tmp.path().c_str());
  EXPECT_EQ(NewAppConfig().Dir(), paths::StaticDir() + "/conf");
  EXPECT_EQ(NewAppConfig().ResolvePath(""), paths::StaticDir() + "/conf/default.ini");
}

TEST(ParseINITest, Rules) {
  // The parser is more lenient than loading: lines that load would refuse are kept or skipped
  // here. Keys before a header, or after the empty header "[]", have no section prefix. "[" alone
  // is dropped, and "[x]]" loses only its outer brackets, leaving the section "x]". A value is
  // split at the first equals sign, so "a=b=c" stays whole.
  auto m = ParseINI(
      "top = 1\n"
      "  # indented comment\n"
      "   ; another\n"
      "[ sys ]\n"
      "Key = A\n"
      "key = b\n"
      "dup = first\n"
      "dup = second\n"
      "no equals sign\n"
      "eq = a=b=c\n"
      "quoted = \"x\" ; not a comment\n"
      "empty =\n"
      "= nameless\n"
      "[]\n"
      "after_empty = 2\n"
      "[\n"
      "[x]]\n"
      "inner = 3\n"
      "last = no newline");
  ASSERT_TRUE(m.has_value());
  const KeyMap want = {
      {"top", "1"},
      {"sys.key", "b"},
      {"sys.dup", "second"},
      {"sys.eq", "a=b=c"},
      {"sys.quoted", "\"x\" ; not a comment"},
      {"sys.empty", ""},
      {"sys.", "nameless"},
      {"after_empty", "2"},
      {"x].inner", "3"},
      {"x].last", "no newline"},
  };
  // Comparing the whole map also proves that the comments and the line without an equals sign left
  // no entry.
  EXPECT_EQ(*m, want);
}

TEST(ParseINITest, UnicodeWhiteSpaceIsTrimmed) {
  // The bytes are the UTF-8 forms of U+3000, U+00A0, U+2003 and U+0085, placed around the header,
  // the key and the value. The blank before 9000 is needed in the source: without it the digits
  // would be read as part of the hex escape.
  auto m = ParseINI("\xE3\x80\x80[sys]\xC2\xA0\nport\xE2\x80\x83=\xC2\x85 9000\xE3\x80\x80\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(GetInt(*m, "sys.port", 0), 9000);
}

TEST(ReadersTest, GetInt) {
  struct Case {
    std::string value;
    int64_t want;
  };
  // The fallback -1 marks the texts that are refused. The whole text must be a decimal number with
  // at most one sign, so "12abc" is not read as 12, while "007" is 7 and not octal. Both ends of
  // the 64-bit range are accepted, and one past the upper end gives the fallback and not the
  // largest value.
  const Case cases[] = {
      {"42", 42},           {"+42", 42},        {"-7", -7},        {" 12 ", 12},
      {"", -1},             {"1.5", -1},        {"0x10", -1},      {"+-1", -1},
      {"-", -1},            {"+", -1},          {"1_000", -1},     {"12abc", -1},
      {"007", 7},           {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", -1},              {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(GetInt({{"k", c.value}}, "k", -1), c.want) << c.value;
  EXPECT_EQ(GetInt({}, "k", 5), 5);
}

TEST(ReadersTest, GetBool) {
  // The fallback is the opposite of the expected answer here and in the loop below, so a spelling
  // that is not recognised fails.
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True", " true ", "on", "ON", "yes", "Yes", "tRUE"})
    EXPECT_TRUE(GetBool({{"k", t}}, "k", false)) << t;
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False", "off", "OFF", "Off", "no", "NO"})
    EXPECT_FALSE(GetBool({{"k", f}}, "k", true)) << f;
  // Each of these is asked with both fallbacks and must return whichever was given. A single
  // fallback could not tell an unknown word from a real value.
  for (std::string other : {"", "2", "of", "off ; note", "enabled", "oui"}) {
    EXPECT_TRUE(GetBool({{"k", other}}, "k", true)) << other;
    EXPECT_FALSE(GetBool({{"k", other}}, "k", false)) << other;
  }
  EXPECT_TRUE(GetBool({}, "k", true));
}

TEST(ReadersTest, GetString) {
  EXPECT_EQ(GetString({{"k", "  v  "}}, "k"), "v");
  EXPECT_EQ(GetString({}, "k"), "");
}

}  // namespace
}  // namespace orv::config
