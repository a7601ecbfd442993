#include "common/database/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <span>

#include "support/test_support.h"

namespace orv::database {
namespace {

config::Settings WithDB(std::string path) {
  config::Settings s;
  s.Sys.DB = std::move(path);
  return s;
}

db::DB OpenAt(const std::string& path) {
  auto handle = Open(WithDB(path), {});
  EXPECT_TRUE(handle) << (handle ? "" : handle.error().message);
  return handle ? *handle : nullptr;
}

TEST(Open, FreshFolderIsCreatedAndTheFileOpenedWithTheOptions) {
  test::TempDir dir;
  const std::string file = dir.Join("data/static/sqlite.db");
  db::DB db = OpenAt(file);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Path(), file);

  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(db->Query("PRAGMA journal_mode")->front().Text("journal_mode"), "wal");
  // A new file gives deleted pages back in steps (common/database/upkeep.h).
  EXPECT_EQ(db->Query("PRAGMA auto_vacuum")->front().Int("auto_vacuum", -1), 2);
  EXPECT_EQ(db->Query("PRAGMA busy_timeout")->front().Values().front(), db::Value(int64_t{5000}));
  EXPECT_EQ(db->Query("PRAGMA cache_size")->front().Values().front(), db::Value(-kPageCacheKiBPerConnection));
  // Every connection's share of the one budget: the pool together stays within it.
  EXPECT_LE(kPageCacheKiBPerConnection * static_cast<int64_t>(db::kReaderConnections + 1), kPageCacheBudgetKiB);
}

TEST(Open, OptionsFollowAnExistingQuery) {
  EXPECT_EQ(WithConnectionOptions("/d/sqlite.db"),
            "/d/sqlite.db?_txlock=immediate&_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)"
            "&_pragma=journal_size_limit(8388608)&_pragma=cache_size(-682)");
  EXPECT_EQ(WithConnectionOptions("/d/sqlite.db?_pragma=synchronous(NORMAL)"),
            "/d/sqlite.db?_pragma=synchronous(NORMAL)&_txlock=immediate&_pragma=busy_timeout(5000)"
            "&_pragma=journal_mode(WAL)&_pragma=journal_size_limit(8388608)&_pragma=cache_size(-682)");
  // A wait of its own replaces the default one.
  EXPECT_EQ(WithConnectionOptions("/d/sqlite.db?_pragma=busy_timeout(100)"),
            "/d/sqlite.db?_pragma=busy_timeout(100)&_txlock=immediate&_pragma=journal_mode(WAL)"
            "&_pragma=journal_size_limit(8388608)&_pragma=cache_size(-682)");

  test::TempDir dir;
  db::DB db = OpenAt(dir.Join("q/sqlite.db?_pragma=synchronous(OFF)"));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Path(), dir.Join("q/sqlite.db"));
  EXPECT_EQ(db->Query("PRAGMA synchronous")->front().Int("synchronous", -1), 0);
  EXPECT_EQ(db->Query("PRAGMA journal_mode")->front().Text("journal_mode"), "wal");
}

TEST(Open, FailuresNameTheStep) {
  test::TempDir dir;
  dir.Write("blocker", "a file where a folder should be");
  auto folder = Open(WithDB(dir.Join("blocker/sqlite.db")), {});
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message.starts_with("mkdir ")) << folder.error().message;

  auto opened = Open(WithDB(dir.path()), {});  // a folder, not a file
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().message.starts_with("database file " + dir.path() + " is not a file"))
      << opened.error().message;
}

TEST(Open, StepsRunInOrderAndAFailingStepIsNamed) {
  test::TempDir dir;
  std::vector<std::string> ran;
  auto step = [&ran](std::string name, bool ok) {
    return [&ran, name, ok](db::Database&) -> Result<> {
      ran.push_back(name);
      if (!ok) return Fail(name + " broke");
      return Ok();
    };
  };
  const OpenStep good[] = {{"first", step("a", true)}, {"", step("b", true)}};
  ASSERT_TRUE(Open(WithDB(dir.Join("good.db")), good));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));

  ran.clear();
  const OpenStep named[] = {{"migrate things", step("c", false)}, {"", step("never", true)}};
  auto failed = Open(WithDB(dir.Join("named.db")), named);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "database " + dir.Join("named.db") + ": migrate things: c broke");
  EXPECT_EQ(ran, (std::vector<std::string>{"c"}));

  const OpenStep unnamed[] = {{"", step("d", false)}};
  auto plain = Open(WithDB(dir.Join("plain.db")), unnamed);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "database " + dir.Join("plain.db") + ": d broke");
}

// The migrations run when the tables may not be as this program left them, and only then; the
// seeds run at every opening.
TEST(Open, MigrationsRunOnlyWhenTheTablesMayHaveChanged) {
  test::TempDir dir;
  const std::string file = dir.Join("stamped.db");
  int migrations = 0, seeds = 0;
  const OpenStep steps[] = {
      {"migrate", [&migrations](db::Database& db) -> Result<> {
         ++migrations;
         auto made = db.Exec("CREATE TABLE IF NOT EXISTS t (a); CREATE INDEX IF NOT EXISTS t_a ON t (a)");
         return made ? Ok() : Fail(made.error());
       }, StepKind::kMigration},
      {"", [&seeds](db::Database&) -> Result<> { ++seeds; return Ok(); }},
  };
  auto open = [&] {
    auto handle = Open(WithDB(file), steps);
    ASSERT_TRUE(handle) << handle.error().message;
    (*handle)->Close();
  };
  open();
  ASSERT_EQ(migrations, 1);

  struct Case {
    const char* name;
    std::string change;  // made by another connection between two openings
    bool migrates;
  } cases[] = {
      {"nothing changed", "", false},
      {"rows written", "INSERT INTO t VALUES (1)", false},
      {"a table added", "CREATE TABLE other (b)", true},
      {"an index dropped", "DROP INDEX t_a", true},
      {"no stamp, as an older program leaves it", "PRAGMA user_version = 0", true},
      {"another program's stamp", "PRAGMA user_version = 12345", true},
      {"nothing changed after a migration", "", false},
  };
  for (const auto& c : cases) {
    if (!c.change.empty()) {
      auto other = db::Database::Open(file);
      ASSERT_TRUE(other) << other.error().message;
      ASSERT_TRUE((*other)->Exec(c.change)) << c.name;
      (*other)->Close();
    }
    const int migrations_before = migrations, seeds_before = seeds;
    open();
    // Due migrations run twice: tried on a copy, then on the database.
    EXPECT_EQ(migrations - migrations_before, c.migrates ? 2 : 0) << c.name;
    EXPECT_EQ(seeds - seeds_before, 1) << c.name;
  }
}

TEST(Open, AFailedMigrationLeavesNoStamp) {
  test::TempDir dir;
  int runs = 0;
  bool fail = true;
  const OpenStep steps[] = {
      {"migrate", [&](db::Database&) -> Result<> { ++runs; return Ok(); }, StepKind::kMigration},
      {"migrate more", [&](db::Database&) -> Result<> { return fail ? Fail("broke") : Ok(); }, StepKind::kMigration},
  };
  ASSERT_FALSE(Open(WithDB(dir.Join("f.db")), steps));
  fail = false;
  for (int i = 0; i < 2; ++i) {
    auto handle = Open(WithDB(dir.Join("f.db")), steps);
    ASSERT_TRUE(handle) << handle.error().message;
    (*handle)->Close();
  }
  EXPECT_EQ(runs, 3) << "run again after the failure (on a trial copy, then on the database), skipped once the "
                       "migrations had all succeeded";
}

namespace fs = std::filesystem;

// Every file of a folder with its bytes.
std::map<std::string, std::string> Files(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = test::ReadFile(e.path().string());
  return out;
}

// A database left as a process that was killed leaves it: rows in its -wal, not yet in the file,
// and a -shm beside it. Made by copying the three files of an open database.
void MakeInterruptedDatabase(const std::string& folder, const std::string& name) {
  const std::string source = folder + "/source.db";
  auto db = db::Database::Open(source + "?_pragma=journal_mode(WAL)&_pragma=wal_autocheckpoint(0)");
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (a)"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES ('in the wal')"));
  for (const char* suffix : {"", "-wal", "-shm"}) fs::copy_file(source + suffix, folder + "/" + name + suffix);
  (*db)->Close();
  db->reset();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(source + suffix);
  ASSERT_GT(fs::file_size(folder + "/" + name + "-wal"), 0u);
}

// Every refusal of an opening comes before anything is written: the file, its -wal and its
// -shm stay byte for byte, nothing is made beside them, and the error names the file.
TEST(Open, ARefusedOpeningLeavesTheDatabaseAndItsCompanionsAsTheyWere) {
  const auto refuse = [](db::Database&) -> Result<> { return Fail("refused"); };
  const auto add_column = [](db::Database& d) -> Result<> {
    auto added = d.Exec("ALTER TABLE t ADD COLUMN b");
    return added ? Ok() : Fail(added.error());
  };
  std::string seen;
  const auto read_rows = [&seen](db::Database& d) -> Result<> {
    auto rows = d.Query("SELECT a FROM t");
    if (!rows) return Fail(rows.error());
    seen = rows->empty() ? "" : rows->front().Text("a");
    return Ok();
  };
  struct Case {
    const char* name;
    std::vector<OpenStep> steps;
    std::string says;
    std::string read;  // what the check read from the -wal
  };
  const Case cases[] = {
      {"a check refuses", {{"", read_rows, StepKind::kCheck}, {"", refuse, StepKind::kCheck}}, "refused", "in the wal"},
      {"a migration fails after one that succeeded",
       {{"add", add_column, StepKind::kMigration}, {"migrate more", refuse, StepKind::kMigration}},
       "migrate more: refused"},
      {"a seed would follow a failing migration",
       {{"migrate", refuse, StepKind::kMigration}, {"", add_column, StepKind::kSeed}},
       "migrate: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    MakeInterruptedDatabase(dir.path(), "sqlite.db");
    const auto before = Files(dir.path());
    seen.clear();
    auto opened = Open(WithDB(dir.Join("sqlite.db")), c.steps);
    ASSERT_FALSE(opened);
    const std::string& message = opened.error().message;
    EXPECT_NE(message.find("database " + dir.Join("sqlite.db") + ": " + c.says), std::string::npos) << message;
    EXPECT_NE(message.find(dir.Join("sqlite.db") + "-wal"), std::string::npos) << "says what to do with the -wal: "
                                                                                << message;
    EXPECT_EQ(Files(dir.path()), before);
    EXPECT_EQ(seen, c.read);
  }
}

// A refusal named with its file and what to do, and the folder left byte for byte.
void ExpectRefused(const std::string& folder, const std::string& db, const std::vector<std::string>& says) {
  const auto before = Files(folder);
  auto opened = Open(WithDB(db), {});
  ASSERT_FALSE(opened);
  for (const std::string& text : says)
    EXPECT_NE(opened.error().message.find(text), std::string::npos) << opened.error().message;
  EXPECT_NE(opened.error().message.find("nothing was changed"), std::string::npos) << opened.error().message;
  EXPECT_EQ(Files(folder), before);
}

// A -wal cut shorter than its own header, while the -shm lists frames of it, holds none of them:
// refused as a -wal cut further on is, not read as a -wal of another generation.
TEST(Open, AWalShorterThanItsHeaderHoldsNoneOfTheFramesTheIndexLists) {
  for (uintmax_t size : {0u, 1u, 31u, 32u, 100u}) {
    SCOPED_TRACE(size);
    test::TempDir dir;
    MakeInterruptedDatabase(dir.path(), "sqlite.db");
    fs::resize_file(dir.Join("sqlite.db-wal"), size);
    ExpectRefused(dir.path(), dir.Join("sqlite.db"), {dir.Join("sqlite.db") + "-wal holds 0 of the", "-shm lists"});
  }
  // Zeroed in place, whole or its header only, as a file system may leave it after a crash.
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "zeroed whole" : "its header zeroed");
    test::TempDir dir;
    MakeInterruptedDatabase(dir.path(), "sqlite.db");
    const std::string wal = dir.Join("sqlite.db-wal");
    const auto size = static_cast<size_t>(fs::file_size(wal));
    std::fstream f(wal, std::ios::in | std::ios::out | std::ios::binary);
    const std::string zeros(whole ? size : 32, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    f.close();
    ExpectRefused(dir.path(), dir.Join("sqlite.db"), {dir.Join("sqlite.db") + "-wal holds 0 of the", "-shm lists"});
  }
}

// A database file that is a link: SQLite follows it and keeps the -wal and -shm beside the file
// it leads to, so the checks read those; a -wal left beside the link, which SQLite would not
// read, is refused.
TEST(Open, ALinkedDatabaseIsCheckedWhereSQLiteKeepsItsCompanions) {
  test::TempDir dir;
  fs::create_directories(dir.Join("elsewhere"));
  fs::create_directories(dir.Join("data"));
  const std::string link = dir.Join("data/sqlite.db");
  const std::string target = dir.Join("elsewhere/sqlite.db");
  MakeInterruptedDatabase(dir.Join("elsewhere"), "sqlite.db");
  fs::create_symlink(target, link);
  {
    SCOPED_TRACE("its own -wal beside the target is read");
    db::DB db = OpenAt(link);
    ASSERT_TRUE(db);
    EXPECT_EQ((*db->Query("SELECT a FROM t")).front().Text("a"), "in the wal");
    db->Close();
  }
  MakeInterruptedDatabase(dir.Join("elsewhere"), "cut.db");
  fs::resize_file(dir.Join("elsewhere/cut.db-wal"), 0);
  fs::remove(link);
  fs::create_symlink(dir.Join("elsewhere/cut.db"), link);
  {
    SCOPED_TRACE("a -wal beside the target cut short");
    ExpectRefused(dir.Join("elsewhere"), link, {dir.Join("elsewhere/cut.db") + "-wal holds 0 of the"});
  }
  MakeInterruptedDatabase(dir.Join("data"), "copy.db");
  fs::remove(dir.Join("data/copy.db"));
  fs::rename(dir.Join("data/copy.db-wal"), link + "-wal");
  fs::rename(dir.Join("data/copy.db-shm"), link + "-shm");
  {
    SCOPED_TRACE("a -wal beside the link");
    ExpectRefused(dir.Join("data"), link, {link + "-wal lies beside the link, where SQLite does not read it"});
  }
  fs::remove(link + "-wal");
  fs::remove(link + "-shm");
  fs::remove(link);
  fs::create_symlink(dir.Join("gone/sqlite.db"), link);
  ExpectRefused(dir.Join("data"), link, {"is a link to " + dir.Join("gone/sqlite.db") + ", which cannot be reached"});
}

// The three files of a database as a killed process leaves them, copied while the handle that
// an opening gave is open.
void CopyWhileOpen(const std::string& db, const std::string& to) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::copy_file(db + suffix, to + suffix);
}

// A -wal of an earlier copy of the install beside a database that a clean stop has since
// checkpointed: its frames would overwrite what the file holds. The file alone has counted more
// openings than the file with that -wal. A crash's own -wal, and a clean stop, always open.
TEST(Open, AWalOlderThanItsDatabaseIsRefused) {
  test::TempDir dir;
  fs::create_directories(dir.Join("live"));
  fs::create_directories(dir.Join("older"));
  fs::create_directories(dir.Join("crash"));
  const std::string live = dir.Join("live/sqlite.db");
  int64_t round = 0;
  const OpenStep write[] = {{"", [&round](db::Database& d) -> Result<> {
                               auto made = d.Exec("CREATE TABLE IF NOT EXISTS t (a)");
                               if (made) made = d.Exec("INSERT INTO t VALUES (?)", {db::V(++round)});
                               return made ? Ok() : Fail(made.error());
                             }}};
  {
    auto first = Open(WithDB(live), write);
    ASSERT_TRUE(first) << first.error().message;
    CopyWhileOpen(live, dir.Join("older/sqlite.db"));
    (*first)->Close();  // a clean stop: everything is in the file, no -wal is left
  }
  {
    auto second = Open(WithDB(live), write);
    ASSERT_TRUE(second) << second.error().message;
    CopyWhileOpen(live, dir.Join("crash/sqlite.db"));
    (*second)->Close();
  }
  ASSERT_FALSE(fs::exists(live + "-wal"));
  {
    SCOPED_TRACE("a crash's own -wal");
    const std::string crash = dir.Join("crash/sqlite.db");
    ASSERT_GT(fs::file_size(crash + "-wal"), 0u);
    auto opened = Open(WithDB(crash), write);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ((*(*opened)->Query("SELECT count(*) AS n FROM t")).front().Int("n"), 3);
    (*opened)->Close();
  }
  for (bool with_its_index : {true, false}) {
    SCOPED_TRACE(with_its_index ? "the older -wal with its -shm" : "the older -wal alone");
    fs::copy_file(dir.Join("older/sqlite.db-wal"), live + "-wal", fs::copy_options::overwrite_existing);
    if (with_its_index) fs::copy_file(dir.Join("older/sqlite.db-shm"), live + "-shm", fs::copy_options::overwrite_existing);
    ExpectRefused(dir.Join("live"), live,
                  {live + "-wal is older than " + live, "move " + live + "-wal and " + live + "-shm aside"});
    fs::remove(live + "-wal");
    fs::remove(live + "-shm");
  }
  auto clean = Open(WithDB(live), write);
  ASSERT_TRUE(clean) << "a clean stop's database opens: " << clean.error().message;
  EXPECT_EQ((*(*clean)->Query("SELECT count(*) AS n FROM t")).front().Int("n"), 3);
}

// A -wal that never saw the latest opening of the file beside it is another database's, whatever
// it counts: the -wal of another copy of this install, started on its own since the copy, or of
// another install opened as often. Counts alone took both.
TEST(Open, AWalThatNeverSawTheFilesLatestOpeningIsRefused) {
  test::TempDir dir;
  for (const char* folder : {"live", "copy", "crash", "other", "other-crash"}) fs::create_directories(dir.Join(folder));
  const std::string live = dir.Join("live/sqlite.db");
  const std::string other = dir.Join("other/sqlite.db");
  const OpenStep write[] = {{"", [](db::Database& d) -> Result<> {
                               auto made = d.Exec("CREATE TABLE IF NOT EXISTS t (a)");
                               if (made) made = d.Exec("INSERT INTO t VALUES (1)");
                               return made ? Ok() : Fail(made.error());
                             }}};
  const auto open_and_stop = [&write](const std::string& db, const std::string& crash_copy) {
    auto opened = Open(WithDB(db), write);
    ASSERT_TRUE(opened) << opened.error().message;
    if (!crash_copy.empty()) CopyWhileOpen(db, crash_copy);
    (*opened)->Close();
  };
  open_and_stop(live, "");
  fs::copy_file(live, dir.Join("copy/sqlite.db"));
  open_and_stop(live, "");  // the original again, stopped cleanly: the file holds its latest opening
  open_and_stop(dir.Join("copy/sqlite.db"), dir.Join("crash/sqlite.db"));  // the copy, killed
  open_and_stop(other, "");
  open_and_stop(other, dir.Join("other-crash/sqlite.db"));
  const struct {
    const char* name;
    std::string wal;
  } cases[] = {{"the copy's -wal, as many openings", dir.Join("crash/sqlite.db")},
               {"another install's -wal, as many openings", dir.Join("other-crash/sqlite.db")}};
  for (const auto& c : cases) {
    for (bool with_its_index : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (with_its_index ? " with its -shm" : " alone"));
      fs::copy_file(c.wal + "-wal", live + "-wal", fs::copy_options::overwrite_existing);
      if (with_its_index) fs::copy_file(c.wal + "-shm", live + "-shm", fs::copy_options::overwrite_existing);
      ExpectRefused(dir.Join("live"), live,
                    {live + "-wal does not belong to " + live, "move " + live + "-wal and " + live + "-shm aside"});
      fs::remove(live + "-wal");
      fs::remove(live + "-shm");
    }
  }
  SCOPED_TRACE("the copy's own -wal");
  auto own = Open(WithDB(dir.Join("crash/sqlite.db")), write);
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ((*(*own)->Query("SELECT count(*) AS n FROM t")).front().Int("n"), 3);
}

// A -wal of a later generation beside a file from before the checkpoint that began it, as a copy
// taken while the server writes can hold them: each reads, but the table and its index no longer
// agree. The start refuses before anything is written, naming the -wal.
TEST(Open, ADatabaseThatItsWalLeavesDamagedIsRefused) {
  test::TempDir dir;
  fs::create_directories(dir.Join("copy"));
  const std::string source = dir.Join("source.db");
  const std::string copy = dir.Join("copy/sqlite.db");
  auto db = db::Database::Open(source + "?_pragma=journal_mode(WAL)&_pragma=wal_autocheckpoint(0)");
  ASSERT_TRUE(db) << db.error().message;
  const auto exec = [&db](const std::string& sql) { ASSERT_TRUE((*db)->Exec(sql)) << sql; };
  exec("CREATE TABLE t (a, b)");
  exec("CREATE INDEX t_b ON t (b)");
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
       "INSERT INTO t SELECT 'first', printf('%08d', i) FROM n");
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  fs::copy_file(source, copy);  // the file, copied before what follows reaches it
  exec("WITH RECURSIVE n(i) AS (SELECT 301 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
       "INSERT INTO t SELECT 'second', printf('%08d', i) FROM n");
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  exec("UPDATE t SET a = 'third'");  // every row's page in the -wal, no page of the index
  for (const char* suffix : {"-wal", "-shm"}) fs::copy_file(source + suffix, copy + suffix);
  (*db)->Close();
  ExpectRefused(dir.Join("copy"), copy, {copy + " read with " + copy + "-wal is damaged", "move " + copy + "-wal"});
}

// The checks read the database as this program will use it: a database from before a table that
// a migration adds is checked after that migration, on the trial copy, and a check's refusal
// there still leaves the file as it was.
TEST(Open, ChecksReadWhatTheMigrationsAdd) {
  test::TempDir dir;
  const std::string file = dir.Join("sqlite.db");
  {
    auto earlier = Open(WithDB(file), std::vector<OpenStep>{{"", [](db::Database& d) -> Result<> {
                                                               auto made = d.Exec("CREATE TABLE t (a)");
                                                               return made ? Ok() : Fail(made.error());
                                                             }}});
    ASSERT_TRUE(earlier) << earlier.error().message;
    (*earlier)->Close();
  }
  const auto add_table = [](db::Database& d) -> Result<> {
    auto made = d.Exec("CREATE TABLE IF NOT EXISTS added (v)");
    return made ? Ok() : Fail(made.error());
  };
  int64_t rows_seen = -1;
  const auto read_added = [&rows_seen](db::Database& d) -> Result<> {
    auto rows = d.Query("SELECT count(*) AS n FROM added");
    if (!rows) return Fail(rows.error());
    rows_seen = rows->front().Int("n");
    return Ok();
  };
  const auto refuse = [](db::Database&) -> Result<> { return Fail("refused"); };
  {
    const auto before = Files(dir.path());
    auto refused = Open(WithDB(file), std::vector<OpenStep>{{"", read_added, StepKind::kCheck},
                                                            {"", refuse, StepKind::kCheck},
                                                            {"add", add_table, StepKind::kMigration}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("refused; nothing was changed"), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(rows_seen, 0);
    EXPECT_EQ(Files(dir.path()), before);
  }
  rows_seen = -1;
  auto opened = Open(WithDB(file), std::vector<OpenStep>{{"", read_added, StepKind::kCheck},
                                                         {"add", add_table, StepKind::kMigration}});
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(rows_seen, 0);
}

// What SQLite says when it cannot use a file of the database is said with the file at fault and
// what to do.
TEST(Open, AFileSQLiteCannotUseIsNamedWithWhatToDo) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::vector<std::string> says;
  } cases[] = {
      {"the -wal is a folder", [](const std::string& db) { fs::remove(db + "-wal"); fs::create_directory(db + "-wal"); },
       {"-wal is not a file", "move it aside"}},
      {"the -shm is a link", [](const std::string& db) { fs::remove(db + "-shm"); fs::create_symlink("/nowhere", db + "-shm"); },
       {"-shm is a link (to /nowhere)", "move it aside"}},
      {"the file cut short", [](const std::string& db) { fs::remove(db + "-wal"); fs::remove(db + "-shm"); fs::resize_file(db, 5000); },
       {"damaged", "restore it from a backup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    MakeInterruptedDatabase(dir.path(), "sqlite.db");
    {
      // Pages enough that a cut leaves the header and loses the rest.
      auto db = db::Database::Open(dir.Join("sqlite.db"));
      ASSERT_TRUE(db);
      ASSERT_TRUE((*db)->Exec("CREATE TABLE big (b); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                              "WHERE i < 200) INSERT INTO big SELECT randomblob(300) FROM n"));
      ASSERT_TRUE((*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
      for (const char* suffix : {"-wal", "-shm"}) fs::copy_file(dir.Join("sqlite.db") + suffix, dir.Join("keep") + suffix);
      (*db)->Close();
      for (const char* suffix : {"-wal", "-shm"}) fs::rename(dir.Join("keep") + suffix, dir.Join("sqlite.db") + suffix);
    }
    c.make(dir.Join("sqlite.db"));
    ExpectRefused(dir.path(), dir.Join("sqlite.db"), c.says);
  }
}

// An install's database replaced by an empty SQLite file would start the install as a new one.
TEST(Open, AnInstallWhoseDatabaseHoldsNoTablesIsRefused) {
  test::TempDir dir;
  const std::string file = dir.Join("sqlite.db");
  {
    auto blank = db::Database::Open(file);
    ASSERT_TRUE(blank);
    ASSERT_TRUE((*blank)->Exec("PRAGMA user_version = 7"));
    (*blank)->Close();
  }
  ASSERT_EQ(fs::file_size(file), 4096u) << "one page";
  const auto before = Files(dir.path());
  auto refused = Open(WithDB(file), {}, dir.Join("token.key"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("database " + file + " holds no tables, while " + dir.Join("token.key")),
            std::string::npos)
      << refused.error().message;
  EXPECT_EQ(Files(dir.path()), before);
  EXPECT_TRUE(Open(WithDB(file), {})) << "a data folder without the mark of an earlier start is a new install";
}

// A start while another program holds the database's write lock names the file and says why.
TEST(Open, ALockHeldByAnotherProgramIsNamed) {
  test::TempDir dir;
  const std::string file = dir.Join("sqlite.db");
  const OpenStep write[] = {{"", [](db::Database& d) -> Result<> {
                               auto made = d.Exec("CREATE TABLE IF NOT EXISTS t (a); INSERT INTO t VALUES (1)");
                               return made ? Ok() : Fail(made.error());
                             }}};
  ASSERT_TRUE(Open(WithDB(file), write));
  auto other = db::Database::Open(file + "?_txlock=immediate");
  ASSERT_TRUE(other);
  auto held = (*other)->Transaction([&](db::Tx&) -> Result<> {
    auto opened = Open(WithDB(file + "?_pragma=busy_timeout(100)"), write);
    EXPECT_FALSE(opened);
    if (!opened) {
      EXPECT_NE(opened.error().message.find("database " + file + ": "), std::string::npos) << opened.error().message;
      EXPECT_NE(opened.error().message.find("another program holds it"), std::string::npos) << opened.error().message;
    }
    return Ok();
  });
  EXPECT_TRUE(held);
}

// A handle without the tables, for hand-made legacy schemas.
db::DB Raw(const test::TempDir& dir) {
  auto handle = db::Database::Open(dir.Join("raw.db"));
  EXPECT_TRUE(handle) << (handle ? "" : handle.error().message);
  return handle ? *handle : nullptr;
}

// A reader that keeps its snapshot makes the -wal grow past every checkpoint; once it leaves,
// the -wal goes back under its limit within a few writes instead of staying at its largest.
TEST(Open, TheWalShrinksOnceAReaderThatHeldItBackLeaves) {
  test::TempDir dir;
  const std::string file = dir.Join("sqlite.db");
  db::DB db = OpenAt(file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id integer PRIMARY KEY, v blob)"));
  ASSERT_TRUE(db->Exec("INSERT INTO t (v) VALUES (zeroblob(10))"));
  const std::string piece(64 << 10, 'x');
  auto write = [&] { return db->Exec("INSERT INTO t (v) VALUES (?)", {db::V(piece)}); };
  auto wal_size = [&] {
    std::error_code ec;
    auto n = std::filesystem::file_size(file + "-wal", ec);
    return ec ? uintmax_t{0} : n;
  };

  std::promise<void> leave;
  std::latch reading(1);
  auto reader = std::async(std::launch::async, [&] {
    return db->Scan("SELECT id FROM t", {}, [&](const db::Cursor&) {
      reading.count_down();
      leave.get_future().wait();
    });
  });
  reading.wait();
  for (int i = 0; i < 320; ++i) ASSERT_TRUE(write());
  EXPECT_GT(wal_size(), uintmax_t{16} << 20) << "held back by the reader";
  leave.set_value();
  ASSERT_TRUE(reader.get());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(write());
  EXPECT_LE(wal_size(), uintmax_t{8} << 20) << "cut back once the reader left";
}

TEST(IndexInfo, UniquenessAndColumnsInKeyOrder) {
  test::TempDir dir;
  db::DB db = Raw(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(
      "CREATE TABLE t (a, b, c);"
      "CREATE UNIQUE INDEX uq_t ON t (c, a);"
      "CREATE INDEX idx_t_b ON t (b);"));

  struct Case {
    std::string table, index;
    bool unique;
  } cases[] = {{"t", "uq_t", true}, {"t", "idx_t_b", false}, {"t", "nope", false}, {"missing", "uq_t", false}};
  for (const auto& c : cases) {
    auto got = SqliteIndexIsUnique(*db, c.table, c.index);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.unique) << c.table << " " << c.index;
  }

  EXPECT_EQ(SqliteIndexColumns(*db, "uq_t").value(), (std::vector<std::string>{"c", "a"}));
  EXPECT_TRUE(SqliteIndexColumns(*db, "nope").value().empty());
}

// The start looks for a sealed value before it trusts the data key. Where the program keeps such
// values is read first: the messages of years before it cost nothing.
TEST(SealedValues, TheNamedTablesAreReadBeforeTheOthers) {
  test::TempDir dir;
  db::DB db = Raw(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec(
      "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
      "CREATE VIRTUAL TABLE notes_fts USING fts5(body, content='notes', content_rowid='id');"
      "CREATE TABLE keys (id INTEGER PRIMARY KEY, size INTEGER, label TEXT, value VARCHAR(200));"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "INSERT INTO notes (body) SELECT 'note ' || i FROM n;"
      "INSERT INTO notes_fts (notes_fts) VALUES ('rebuild');"
      "INSERT INTO keys (size, label, value) VALUES (7, 'plain', 'enc:v1:sealed');"));
  constexpr std::string_view kKeys[] = {"keys"};

  struct Case {
    std::string name;
    std::span<const std::string_view> first;
    uint64_t most_steps;
  } cases[] = {{"named first", kKeys, 2000}, {"in the file's order", {}, 1'000'000}};
  for (const auto& c : cases) {
    const uint64_t before = db->ReadSteps();
    auto found = FirstValueHolding(*db, "enc:v1:", c.first);
    ASSERT_TRUE(found) << c.name << ": " << found.error().message;
    ASSERT_TRUE(*found) << c.name;
    EXPECT_EQ((*found)->where, "keys.value") << c.name;
    EXPECT_EQ((*found)->value, "enc:v1:sealed") << c.name;
    EXPECT_LE(db->ReadSteps() - before, c.most_steps) << c.name;
  }

  ASSERT_TRUE(db->Exec("UPDATE keys SET value = 'plain'"));
  auto none = FirstValueHolding(*db, "enc:v1:", kKeys);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  // A prefix is matched as it stands, never as a pattern.
  ASSERT_TRUE(db->Exec("UPDATE notes SET body = 'encXv1:note' WHERE id = 7"));
  EXPECT_FALSE(*FirstValueHolding(*db, "enc_v1:", kKeys));
}

TEST(Repair, ChannelRoleIndexIsDroppedOnlyWhenUnique) {
  test::TempDir dir;
  db::DB db = Raw(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(RepairChannelRoleIndex(*db));  // no table yet
  ASSERT_TRUE(db->Exec(
      "CREATE TABLE agent_channels (id integer PRIMARY KEY AUTOINCREMENT, role_id varchar(64));"
      "CREATE INDEX idx_agent_channels_role_id ON agent_channels (role_id);"));
  ASSERT_TRUE(RepairChannelRoleIndex(*db));
  EXPECT_EQ(SqliteIndexColumns(*db, "idx_agent_channels_role_id").value(), std::vector<std::string>{"role_id"});

  ASSERT_TRUE(db->Exec(
      "DROP INDEX idx_agent_channels_role_id;"
      "CREATE UNIQUE INDEX idx_agent_channels_role_id ON agent_channels (role_id);"));
  ASSERT_TRUE(RepairChannelRoleIndex(*db));
  EXPECT_TRUE(SqliteIndexColumns(*db, "idx_agent_channels_role_id").value().empty());
}

}  // namespace
}  // namespace orv::database
