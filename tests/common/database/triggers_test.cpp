/*
 * Runs MakeTriggersAnew() on an in-memory SQLite database that already has a trigger t_seen, then
 * checks the built text, the rows the triggers leave and how many triggers exist.
 */
#include "common/database/triggers.h"

#include <gtest/gtest.h>

#include <array>

namespace orv::database {
namespace {

// A trigger an older build made under the same name gives way to the present text; running the
// migration again changes nothing.
TEST(MakeTriggersAnew, ReplacesAnOlderTextAndRunsAgainAlike) {
  auto db = db::Database::Open(":memory:");
  ASSERT_TRUE(db);
  db::Database& d = **db;
  ASSERT_TRUE(d.Exec("CREATE TABLE t (id integer PRIMARY KEY, v text); CREATE TABLE seen (v text)"));
  // Writes a fixed 'old', so its survival would show in seen.
  ASSERT_TRUE(d.Exec("CREATE TRIGGER t_seen AFTER INSERT ON t BEGIN INSERT INTO seen (v) VALUES ('old'); END"));

  const std::array triggers = {
      TriggerOf("t_seen", "AFTER INSERT ON t WHEN NEW.v IS NOT NULL", "INSERT INTO seen (v) VALUES (NEW.v); "),
      TriggerOf("t_gone", "AFTER DELETE ON t", "DELETE FROM seen WHERE v = OLD.v; "),
  };
  EXPECT_EQ(triggers[0].text,
            "CREATE TRIGGER t_seen AFTER INSERT ON t WHEN NEW.v IS NOT NULL BEGIN INSERT INTO seen (v) VALUES (NEW.v); END");
  // The second run meets both names already present, where a bare CREATE TRIGGER would fail.
  for (int run = 0; run < 2; ++run) {
    auto made = MakeTriggersAnew(d, triggers);
    ASSERT_TRUE(made) << made.error().message;
  }
  // The WHEN clause skips NULL, so seen gets a and b; the delete below then takes a out through
  // t_gone, leaving "b".
  ASSERT_TRUE(d.Exec("INSERT INTO t (v) VALUES ('a'), (NULL), ('b')"));
  ASSERT_TRUE(d.Exec("DELETE FROM t WHERE v = 'a'"));
  auto seen = d.Query("SELECT group_concat(v, ',') AS vs FROM seen");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->front().Text("vs"), "b");
  auto count = d.Query("SELECT count(*) AS n FROM sqlite_master WHERE type = 'trigger'");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->front().Int("n"), 2);
}

}  // namespace
}  // namespace orv::database
