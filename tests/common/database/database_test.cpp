#include "common/database/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  EXPECT_EQ(db->Query("PRAGMA busy_timeout")->front().Values().front(), db::Value(int64_t{5000}));
  EXPECT_EQ(db->Query("PRAGMA cache_size")->front().Values().front(), db::Value(-kPageCacheKiBPerConnection));
  // Every connection's share of the one budget: the pool together stays within it.
  EXPECT_LE(kPageCacheKiBPerConnection * static_cast<int64_t>(db::kReaderConnections + 1), kPageCacheBudgetKiB);
}

TEST(Open, OptionsFollowAnExistingQuery) {
  EXPECT_EQ(WithConnectionOptions("/d/sqlite.db"),
            "/d/sqlite.db?_txlock=immediate&_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)"
            "&_pragma=cache_size(-682)");
  EXPECT_EQ(WithConnectionOptions("/d/sqlite.db?_pragma=synchronous(NORMAL)"),
            "/d/sqlite.db?_pragma=synchronous(NORMAL)&_txlock=immediate&_pragma=busy_timeout(5000)"
            "&_pragma=journal_mode(WAL)&_pragma=cache_size(-682)");
  // A wait of its own replaces the default one.
  EXPECT_EQ(WithConnectionOptions("/d/sqlite.db?_pragma=busy_timeout(100)"),
            "/d/sqlite.db?_pragma=busy_timeout(100)&_txlock=immediate&_pragma=journal_mode(WAL)"
            "&_pragma=cache_size(-682)");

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
  EXPECT_TRUE(opened.error().message.starts_with("open database " + dir.path() + ": ")) << opened.error().message;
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
  EXPECT_EQ(failed.error().message, "migrate things: c broke");
  EXPECT_EQ(ran, (std::vector<std::string>{"c"}));

  const OpenStep unnamed[] = {{"", step("d", false)}};
  auto plain = Open(WithDB(dir.Join("plain.db")), unnamed);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "d broke");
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
       }, true},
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
    EXPECT_EQ(migrations - migrations_before, c.migrates ? 1 : 0) << c.name;
    EXPECT_EQ(seeds - seeds_before, 1) << c.name;
  }
}

TEST(Open, AFailedMigrationLeavesNoStamp) {
  test::TempDir dir;
  int runs = 0;
  bool fail = true;
  const OpenStep steps[] = {
      {"migrate", [&](db::Database&) -> Result<> { ++runs; return Ok(); }, true},
      {"migrate more", [&](db::Database&) -> Result<> { return fail ? Fail("broke") : Ok(); }, true},
  };
  ASSERT_FALSE(Open(WithDB(dir.Join("f.db")), steps));
  fail = false;
  for (int i = 0; i < 2; ++i) {
    auto handle = Open(WithDB(dir.Join("f.db")), steps);
    ASSERT_TRUE(handle) << handle.error().message;
    (*handle)->Close();
  }
  EXPECT_EQ(runs, 2) << "run again after the failure, skipped once the migrations had all succeeded";
}

// A handle without the tables, for hand-made legacy schemas.
db::DB Raw(const test::TempDir& dir) {
  auto handle = db::Database::Open(dir.Join("raw.db"));
  EXPECT_TRUE(handle) << (handle ? "" : handle.error().message);
  return handle ? *handle : nullptr;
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
