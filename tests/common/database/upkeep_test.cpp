#include "common/database/upkeep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/database/database.h"
#include "support/test_support.h"

namespace orv::database {
namespace {

int64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

class DatabaseUpkeep : public ::testing::Test {
 protected:
  db::DB OpenStore() {
    config::Settings settings;
    settings.Sys.DB = file_;
    auto opened = Open(settings, {});
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    return opened ? *opened : nullptr;
  }

  // rows of 4 KB each, then everything copied into the file.
  static void Fill(db::Database& db, int rows) {
    ASSERT_TRUE(db.Exec("CREATE TABLE IF NOT EXISTS kept (id integer PRIMARY KEY, body text)"));
    auto filled = db.ImmediateTransaction([rows](db::Tx& tx) -> Result<> {
      for (int i = 0; i < rows; ++i)
        if (auto r = tx.Exec("INSERT INTO kept (body) VALUES (printf('%.*c', 4000, 'x') || ?)", {db::V(int64_t{i})});
            !r)
          return Fail(r.error());
      return Ok();
    });
    ASSERT_TRUE(filled) << filled.error().message;
    ASSERT_TRUE(db.Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }

  int64_t StoredBytes() const { return SizeOf(file_) + SizeOf(file_ + "-wal"); }

  static Result<int> StepsUntilDone(Upkeep& upkeep) {
    for (int steps = 0; steps < 10'000; ++steps) {
      auto more = upkeep.RunOneStep();
      if (!more) return Fail(more.error());
      if (!*more) return steps;
    }
    return Fail("the upkeep never ends");
  }

  test::TempDir dir_;
  std::string file_ = dir_.Join("store.db");
};

// Half of the rows deleted: bounded steps give the freed pages back and leave no -wal behind.
// Less than the share free is left alone.
TEST_F(DatabaseUpkeep, GivesBackWhatDeletesFreedInBoundedSteps) {
  db::DB db = OpenStore();
  ASSERT_TRUE(db);
  Fill(*db, 4000);
  const int64_t before = StoredBytes();
  ASSERT_GT(before, 16'000'000);

  ASSERT_TRUE(db->Exec("DELETE FROM kept WHERE id <= 200"));  // 5 %: below the share
  Upkeep upkeep(db, {}, {.step_aim = std::chrono::milliseconds(0), .pages_per_unit = 256});
  auto none = StepsUntilDone(upkeep);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, 0);
  ASSERT_TRUE(db->Exec("DELETE FROM kept WHERE id <= 2000"));
  auto steps = StepsUntilDone(upkeep);
  ASSERT_TRUE(steps) << steps.error().message;
  EXPECT_GE(*steps, 8);  // 2,000 pages of 4 KB freed, 256 at a time
  auto space = ReadSpace(*db);
  ASSERT_TRUE(space);
  EXPECT_EQ(space->free_pages, 0);
  EXPECT_LE(StoredBytes(), before * 55 / 100) << before;
  EXPECT_EQ(SizeOf(file_ + "-wal"), 0);
}

// A file made before incremental vacuum gets it from one VACUUM at an idle moment, with the
// freed pages given back; the steps of other work run first, until they are done.
TEST_F(DatabaseUpkeep, AnOlderFileIsSwitchedOnceWhenIdle) {
  {
    auto plain = db::Database::Open(file_ + "?_pragma=journal_mode(WAL)");
    ASSERT_TRUE(plain);
    Fill(**plain, 2000);
    EXPECT_EQ((*plain)->Query("PRAGMA auto_vacuum")->front().Int("auto_vacuum", -1), 0);
    (*plain)->Close();
  }
  db::DB db = OpenStore();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("DELETE FROM kept WHERE id <= 1000"));
  const int64_t before = StoredBytes();
  EXPECT_EQ(ReadSpace(*db)->auto_vacuum, 0);

  std::atomic<int> other_steps = 0;
  // Three steps of other work, then nothing to do at every later look.
  Upkeep upkeep(db, {[&other_steps](db::Database&) -> Result<bool> { return other_steps < 3 && ++other_steps < 3; }},
                {.look_every = std::chrono::milliseconds(20), .between_steps = std::chrono::milliseconds(5)});
  upkeep.Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && ReadSpace(*db)->auto_vacuum != 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  upkeep.Stop();
  EXPECT_EQ(other_steps.load(), 3);
  // The pages the writer kept for the run are given back with it.
  auto cache = db->Query("PRAGMA cache_size");
  ASSERT_TRUE(cache && !cache->empty());
  EXPECT_EQ(cache->front().Int("cache_size"), -kPageCacheKiBPerConnection);
  auto space = ReadSpace(*db);
  ASSERT_TRUE(space);
  EXPECT_EQ(space->auto_vacuum, 2);
  EXPECT_EQ(space->free_pages, 0);
  ASSERT_TRUE(db->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  EXPECT_LE(StoredBytes(), before * 60 / 100) << before;
  auto rows = db->Query("SELECT COUNT(*) AS n FROM kept");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().Int("n"), 1000);
}

}  // namespace
}  // namespace orv::database
