/*
 * Runs the SQLite wrapper on real files, each test in a temporary folder of its own. A statement
 * goes from a handle or a transaction to the file, and its result comes back as rows, a count or
 * an Error whose code tells a clash from a store that is unavailable. Hooks and the statement log
 * are observed from outside, through a vector filled by a callback and through captured stdout.
 * The slow threshold lives outside any handle, so the log fixture sets it back after each test.
 */
#include "platform/db/db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "platform/db/statement_log.h"
#include "support/test_support.h"

namespace orv::db {
namespace {

// Appended directly to the file path; the part from "?" on configures the connection and is not
// part of the file name.
constexpr const char* kOptions = "?_txlock=immediate&_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)";

// Masks off the file type, so a regular file with mode 0100600 gives 0600. A file that cannot be
// read gives -1, which equals no mode.
int Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// Returns null after reporting a failed open. It uses EXPECT because the ASSERT macros return
// without a value and do not compile in a function that returns one.
DB OpenIn(const test::TempDir& dir, const std::string& options = kOptions) {
  auto db = Database::Open(dir.Join("t.db") + options);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
  return db ? *db : nullptr;
}

TEST(Database, FileAndCompanionsAreOwnerOnlyAndOptionsApply) {
  test::TempDir dir;
  DB db = OpenIn(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (v text)"));
  // The write has to come before the mode checks: SQLite creates the -wal and -shm files only once
  // the database is in use.
  ASSERT_TRUE(db->Exec("INSERT INTO t (v) VALUES ('x')"));

  EXPECT_EQ(db->Path(), dir.Join("t.db"));
  EXPECT_EQ(Mode(dir.Join("t.db")), 0600);
  EXPECT_EQ(Mode(dir.Join("t.db-wal")), 0600);
  EXPECT_EQ(Mode(dir.Join("t.db-shm")), 0600);

  auto mode = db->Query("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->front().Text("journal_mode"), "wal");
  auto timeout = db->Query("PRAGMA busy_timeout");
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->front().Values().front(), Value(int64_t{5000}));
  auto fk = db->Query("PRAGMA foreign_keys");
  ASSERT_TRUE(fk);
  // The default of -1 keeps a missing column from passing as 0.
  EXPECT_EQ(fk->front().Int("foreign_keys", -1), 0);
}

TEST(Database, OptionsAreCheckedAndForeignOnesPassedOver) {
  test::TempDir dir;
  EXPECT_FALSE(Database::Open(dir.Join("a.db") + "?_pragma=busy_timeout(1);DROP TABLE x"));
  EXPECT_FALSE(Database::Open(dir.Join("b.db") + "?_txlock=sometimes"));
  auto db = Database::Open(dir.Join("c.db") + "?cache=shared&_pragma=busy_timeout%28250%29");
  ASSERT_TRUE(db) << db.error().message;
  auto timeout = (*db)->Query("PRAGMA busy_timeout");
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->front().Values().front(), Value(int64_t{250}));
}

TEST(Database, OpenFailsWhenTheFolderIsMissing) {
  test::TempDir dir;
  // SQLite creates a missing file but not a missing folder.
  auto db = Database::Open(dir.Join("missing/t.db"));
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message.find("missing/t.db"), std::string::npos);
}

TEST(Database, ValuesAreBoundAndReadBackUnchanged) {
  test::TempDir dir;
  DB db = OpenIn(dir);
  // Columns without a declared type convert nothing, so each value keeps the type it was bound
  // with.
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a, b, c, d, e)"));
  const std::string tricky = "it's \"quoted\"; DROP TABLE t; --";
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through floating point
  // would return ...992. The blob gets an explicit length because it starts with a zero byte.
  auto id = db->Insert("INSERT INTO t (a, b, c, d, e) VALUES (?, ?, ?, ?, ?)",
                       {V(int64_t{-9007199254740993}), V(2.5), V(tricky), Blob{std::string("\0\x01", 2)}, Null{}});
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, 1);

  auto rows = db->Query("SELECT a, b, c, d, e FROM t WHERE c = ?", {V(tricky)});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const Row& r = rows->front();
  EXPECT_EQ(r.Int("a"), -9007199254740993);
  EXPECT_DOUBLE_EQ(r.Real("b"), 2.5);
  EXPECT_EQ(r.Text("c"), tricky);
  EXPECT_EQ(r.Text("d"), std::string("\0\x01", 2));
  EXPECT_TRUE(r.IsNull("e"));
  EXPECT_EQ(r.Text("a"), "-9007199254740993");
  // A column that is not in the result yields the given default instead of an error.
  EXPECT_EQ(r.Int("missing", 7), 7);
  EXPECT_FALSE(r.Has("missing"));
  EXPECT_EQ(r.Columns(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(Database, ScanHandsOverEachRowAndOnlyReads) {
  test::TempDir dir;
  DB db = OpenIn(dir);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (n INTEGER, x REAL, s TEXT)"));
  for (int i = 0; i < 3; ++i) {
    // Only the middle row gets a NULL, which Scan must hand over as empty text and still report
    // through IsNull.
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (?, ?, ?)", {V(i), V(i + 0.5), i == 1 ? Value(Null{}) : V("s" + std::to_string(i))}));
  }
  std::vector<std::string> seen;
  auto count = db->Scan("SELECT n, x, s FROM t WHERE n >= ? ORDER BY n", {V(0)}, [&](const Cursor& row) {
    seen.push_back(fmt::format("{}|{}|{}|{}|{}", row.ColumnCount(), row.Int(0), row.Real(1), row.Text(2), row.IsNull(2)));
  });
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"3|0|0.5|s0|false", "3|1|1.5||true", "3|2|2.5|s2|false"}));

  // Scan refuses a statement that writes, and the count below confirms that no row was deleted.
  auto write = db->Scan("DELETE FROM t", {}, [](const Cursor&) {});
  EXPECT_FALSE(write);
  auto left = db->Query("SELECT COUNT(*) AS n FROM t");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->front().Int("n"), 3);
  EXPECT_FALSE(db->Scan("SELECT nope FROM t", {}, [](const Cursor&) {}));
}

TEST(Database, ArgumentCountMustMatchThePlaceholders) {
  test::TempDir dir;
  DB db = OpenIn(dir);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a)"));
  EXPECT_FALSE(db->Exec("INSERT INTO t (a) VALUES (?)"));
  EXPECT_FALSE(db->Exec("INSERT INTO t (a) VALUES (?)", {V(1), V(2)}));
  // Arguments go with a single statement; a second one is refused even though the count fits the
  // first.
  EXPECT_FALSE(db->Exec("INSERT INTO t (a) VALUES (?); INSERT INTO t (a) VALUES (2)", {V(1)}));
  // Several statements without arguments run in turn.
  ASSERT_TRUE(db->Exec("INSERT INTO t (a) VALUES (1); INSERT INTO t (a) VALUES (2);"));
  // Exactly two rows also shows that the refused calls above inserted nothing.
  EXPECT_EQ(db->Query("SELECT a FROM t")->size(), 2u);
}

TEST(Database, TransactionCommitsOrRollsBack) {
  test::TempDir dir;
  DB db = OpenIn(dir);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a)"));

  // Three ways to fail follow: an error returned by the callback, an exception and a failed
  // statement. Each inserts a row first, so the count of 0 further down proves that all three were
  // rolled back.
  auto failed = db->Transaction([](Tx& tx) -> Result<> {
    if (auto r = tx.Exec("INSERT INTO t (a) VALUES (1)"); !r) return std::unexpected(r.error());
    return Fail("stop");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "stop");

  auto thrown = db->Transaction([](Tx& tx) -> Result<> {
    (void)tx.Exec("INSERT INTO t (a) VALUES (2)");
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(thrown);
  // The exception does not leave Transaction; it comes back as an Error that contains its text.
  EXPECT_NE(thrown.error().message.find("boom"), std::string::npos);

  auto broken = db->Transaction([](Tx& tx) -> Result<> {
    (void)tx.Exec("INSERT INTO t (a) VALUES (3)");
    auto r = tx.Exec("INSERT INTO nowhere VALUES (1)");
    if (!r) return std::unexpected(r.error());
    return {};
  });
  EXPECT_FALSE(broken);
  EXPECT_EQ(db->Query("SELECT a FROM t")->size(), 0u);

  ASSERT_TRUE(db->Transaction([](Tx& tx) -> Result<> {
    auto id = tx.Insert("INSERT INTO t (a) VALUES (4)");
    if (!id) return std::unexpected(id.error());
    return {};
  }));
  EXPECT_EQ(db->Query("SELECT a FROM t")->size(), 1u);
}

TEST(Database, HooksFireAfterCommitOnly) {
  test::TempDir dir;
  DB db = OpenIn(dir);
  std::vector<HookEvent> seen;
  db->AfterCommit("t", Op::Create, [&](const HookEvent& e) { seen.push_back(e); });
  EXPECT_TRUE(db->WantsHooks("t", Op::Create));
  EXPECT_FALSE(db->WantsHooks("t", Op::Delete));
  EXPECT_FALSE(db->WantsHooks("other", Op::Create));

  // Starts at 99 so that a later 0 can only have been written inside the callback, before the
  // commit.
  size_t inside = 99;
  ASSERT_TRUE(db->Transaction([&](Tx& tx) -> Result<> {
    tx.NotifyCommitted({"t", Op::Create, {1}});
    tx.NotifyCommitted({"t", Op::Delete, {1}});  // no hook listens
    inside = seen.size();
    return {};
  }));
  EXPECT_EQ(inside, 0u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ids, std::vector<int64_t>{1});

  (void)db->Transaction([&](Tx& tx) -> Result<> {
    tx.NotifyCommitted({"t", Op::Create, {2}});
    return Fail("rolled back");
  });
  // Still one event: those queued in a transaction are dropped when it rolls back.
  EXPECT_EQ(seen.size(), 1u);

  db->NotifyCommitted({"t", Op::Create, {3}});  // outside a transaction: at once
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].ids, std::vector<int64_t>{3});
}

TEST(Database, ClosedHandleRefusesStatements) {
  test::TempDir dir;
  DB db = OpenIn(dir);
  db->Close();
  // A closed handle answers with an error, so callers that still hold it can go on.
  EXPECT_FALSE(db->Query("SELECT 1"));
}

// Statements are compiled once per connection and kept: a kept one must follow schema changes,
// start clean after a failure, never mix up texts, and never keep the file open after Close.
// What a failure is: a taken value is a clash, the store that could not do its part (here a
// lock that another connection holds past the busy timeout, as another process would) is
// unavailable and answers 503, and a statement's own mistake is neither.
TEST(Database, AStoreThatCannotDoItsPartIsUnavailable) {
  test::TempDir dir;
  // The short busy timeout of 50 ms keeps the wait for the lock brief.
  DB db = OpenIn(dir, "?_txlock=immediate&_pragma=busy_timeout(50)&_pragma=journal_mode(WAL)");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (v text UNIQUE)"));
  ASSERT_TRUE(db->Exec("INSERT INTO t (v) VALUES ('x')"));
  auto other = Database::Open(dir.Join("t.db"));
  ASSERT_TRUE(other);
  // held tells this thread that the lock is taken, and release tells the other thread to give it
  // up. With both, the order does not depend on timing.
  std::promise<void> held, release;
  std::thread holder([&] {
    (void)(*other)->ImmediateTransaction([&](Tx&) -> Result<> {
      held.set_value();
      // Blocks inside the callback, so the transaction stays open and keeps its write lock.
      release.get_future().wait();
      return Ok();
    });
  });
  // Without this wait the insert below could run before the lock is taken, and succeed.
  held.get_future().wait();
  auto locked = db->Exec("INSERT INTO t (v) VALUES ('y')");
  // Release and join come before the assertions: a failing ASSERT returns from the test, and
  // destroying a thread that was not joined ends the process.
  release.set_value();
  holder.join();
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().Is(ErrorCode::kUnavailable)) << locked.error().message;
  // Wrap keeps the code of the error, so added context does not turn the 503 into a 500.
  EXPECT_EQ(Wrap("save", locked.error()).HTTPStatus(), 503);

  auto clash = db->Exec("INSERT INTO t (v) VALUES ('x')");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Is(ErrorCode::kConflict));
  auto mistake = db->Exec("INSERT INTO nowhere (v) VALUES ('x')");
  ASSERT_FALSE(mistake);
  EXPECT_TRUE(mistake.error().Is(ErrorCode::kUnknown));
  EXPECT_EQ(mistake.error().HTTPStatus(), 500);
}

TEST(Database, KeptStatementsFollowTheSchemaAndRecoverFromFailures) {
  test::TempDir dir;
  DB db = OpenIn(dir);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id integer PRIMARY KEY, v text UNIQUE)"));
  const std::string insert = "INSERT INTO t (v) VALUES (?)";
  ASSERT_TRUE(db->Insert(insert, {V("a")}));
  auto dup = db->Insert(insert, {V("a")});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("UNIQUE"), std::string::npos) << dup.error().message;
  // SQLite needs a statement reset after an error before it can be bound and run again, so a kept
  // one must not stay in its failed state.
  ASSERT_TRUE(db->Insert(insert, {V("b")})) << "the statement that failed runs again";

  const std::string all = "SELECT * FROM t ORDER BY id";
  // Repeated so that the text is already kept when the table changes below.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(db->Query(all)->size(), 2u);
  ASSERT_TRUE(db->Exec("ALTER TABLE t ADD COLUMN w integer DEFAULT 7"));
  auto rows = db->Query(all);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->front().Int("w"), 7) << "a kept statement sees the new column";

  // More texts than a connection keeps, each run twice, and texts of several statements.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) {
      // The number is part of the text, so each i is a statement of its own, and a mix-up between
      // kept ones would return the wrong n.
      auto r = db->Query(fmt::format("SELECT {} AS n, v FROM t WHERE id = ?", i), {V(int64_t{1})});
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->front().Int("n"), i);
    }
    ASSERT_TRUE(db->Exec("UPDATE t SET w = w + 1; UPDATE t SET w = w + 1"));
  }
  // The default of 7 plus two updates in each of two rounds: 7 + 2 * 2 = 11.
  EXPECT_EQ(db->Query(all)->front().Int("w"), 11);

  db->Close();
  struct stat st {};
  // SQLite removes the -wal file when the last connection closes, and a statement not yet
  // finalized would hold its connection open.
  EXPECT_NE(stat(dir.Join("t.db-wal").c_str(), &st), 0) << "the last connection closed and removed its log";
}

class StatementLog : public ::testing::Test {
 protected:
  // The threshold outlasts the handle, so the 0 ms set by one test would otherwise make later
  // statements count as slow. TearDown also runs after a failed ASSERT.
  void TearDown() override { SetSlowThreshold(std::chrono::milliseconds(200)); }
};

TEST_F(StatementLog, FailuresShowLocationErrorAndPlaceholdersNeverValues) {
  test::TempDir dir;
  DB db = OpenIn(dir);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a text UNIQUE)"));
  ASSERT_TRUE(db->Exec("INSERT INTO t (a) VALUES (?)", {V("secret-value-1")}));

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(db->Exec("INSERT INTO t (a) VALUES (?)", {V("ok-value-2")}));  // neither failed nor slow
  // Has to stay directly above the Exec call: the log names the line of the caller, and a line put
  // between them breaks the expected number.
  auto line = __LINE__ + 1;
  auto dup = db->Exec("INSERT INTO t (a) VALUES (?)", {V("secret-value-1")});
  // Ends the capture before the assertions, so that their messages reach the real output.
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(dup);
  // The location is named within the source tree, whatever folder the build ran in.
  EXPECT_NE(out.find(fmt::format(" tests/platform/db/db_test.cpp:{} UNIQUE constraint failed: t.a\n", line)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[rows:0] INSERT INTO t (a) VALUES (?)"), std::string::npos) << out;
  EXPECT_NE(out.find("ms]"), std::string::npos) << out;
  // The statement is logged with its placeholder, and SQLite's message names the column, not the
  // value.
  EXPECT_EQ(out.find("secret-value-1"), std::string::npos) << out;
  EXPECT_EQ(out.find("ok-value-2"), std::string::npos) << out;
}

TEST(SourcePath, NamesFilesOfTheTreeFromItsTop) {
  const std::string self = std::source_location::current().file_name();
  // Cuts this file's own path off the end, leaving the folder of the source tree:
  // "/x/tests/platform/db/db_test.cpp" gives "/x/". The literal has to change if the file moves.
  const std::string root = self.substr(0, self.size() - std::string_view("tests/platform/db/db_test.cpp").size());
  struct Case {
    std::string file, shown;
  } cases[] = {
      {self, "tests/platform/db/db_test.cpp"},
      {root + "src/modules/base/user/user.cpp", "src/modules/base/user/user.cpp"},
      {"/elsewhere/lib/x.h", "/elsewhere/lib/x.h"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SourcePath(c.file), c.shown) << c.file;
}

TEST_F(StatementLog, SlowStatementsAreNotedWithTheirRowCount) {
  test::TempDir dir;
  DB db = OpenIn(dir);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a text)"));
  ASSERT_TRUE(db->Exec("INSERT INTO t (a) VALUES ('x'), ('y')"));
  // With a threshold of 0 ms any statement counts as slow. It is set after the table is filled, so
  // only the query below is affected.
  SetSlowThreshold(std::chrono::milliseconds(0));
  ::testing::internal::CaptureStdout();
  auto rows = db->Query("SELECT a FROM t WHERE a <> ?", {V("hidden-value")});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(rows);
  EXPECT_NE(out.find("db_test.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("SLOW SQL >= 0ms"), std::string::npos) << out;
  EXPECT_NE(out.find("[rows:2] SELECT a FROM t WHERE a <> ?"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden-value"), std::string::npos) << out;
}

TEST(NotFound, RecognisedByCodeAlsoWhenWrapped) {
  const Error not_found = NotFoundError();
  EXPECT_EQ(not_found.message, kRecordNotFound);
  EXPECT_TRUE(IsNotFound(not_found));
  const Error wrapped = Wrap("load user", Wrap("by name", not_found));
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_EQ(wrapped.message, "load user: by name: record not found");
  // Each Wrap adds one link: the outer error, then "by name", then the original.
  ASSERT_TRUE(wrapped.cause && wrapped.cause->cause);
  EXPECT_EQ(wrapped.cause->cause->message, kRecordNotFound);
  EXPECT_FALSE(IsNotFound(Error{0, "something else"}));
  // The text alone says nothing.
  EXPECT_FALSE(IsNotFound(Error{0, std::string(kRecordNotFound)}));
}

}  // namespace
}  // namespace orv::db
