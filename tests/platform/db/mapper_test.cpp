/*
 * Checks the mapper against a real SQLite file: how a model turns into tables and indexes, and how
 * records go in, change, get queried and leave. Most tests first call Migrate with the model's
 * definition, because a fresh fixture database has no tables, then write through the mapper and
 * compare both the record in memory and the raw row. Insert fills in column defaults, while Update
 * and InsertColumns store values exactly as given, and several tests rest on that difference.
 * Results are returned rather than thrown, so each test checks the result before it uses the
 * value.
 */
#include "platform/db/mapper.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <thread>

#include "support/test_support.h"

namespace orv::db {
namespace {

// Holds one member per supported kind of column, including optionals, so the round-trip and
// default tests can reach each conversion. Its own initial values differ on purpose from the
// column defaults: is_active starts false while the column default is true, and max_turns starts
// at 0 against 2000.
struct Item {
  int64_t id = 0;
  std::string name;
  std::string title;
  std::string runtime;
  bool is_active = false;
  int max_turns = 0;
  double cost = 0;
  uint64_t owner = 0;
  std::optional<int64_t> parent_id;
  std::optional<Time> pinned_at;
  std::optional<std::string> external_key;
  std::optional<bool> flag;
  Json config;
  Time last_activity;
  Time created_at, updated_at;
};

// Builds the model once, on first use, and shares it between the tests. The index
// uq_items_owner_name is declared in two places that merge by name: the owner column brings the
// first column and the Index call adds name, giving the unique pair (owner, name). Renaming one of
// the two would split it into separate indexes, and owner alone would then have to be unique.
const Model<Item>& Items() {
  static const auto m = Model<Item>("items")
                            .Id(&Item::id)
                            .Created(&Item::created_at)
                            .Updated(&Item::updated_at)
                            .Col("name", &Item::name, {.sql_type = "varchar(100)", .not_null = true, .index = true})
                            .Col("title", &Item::title, {.not_null = true})
                            .Col("runtime", &Item::runtime, {.default_sql = "zede", .index = true})
                            .Col("is_active", &Item::is_active, {.default_sql = "true"})
                            .Col("max_turns", &Item::max_turns, {.default_sql = "2000"})
                            .Col("cost", &Item::cost)
                            .Col("owner", &Item::owner, {.unique_index = true, .index_name = "uq_items_owner_name"})
                            .Col("parent_id", &Item::parent_id)
                            .Col("pinned_at", &Item::pinned_at)
                            .Col("external_key", &Item::external_key, {.unique_index = true})
                            .Col("flag", &Item::flag, {.default_sql = "false"})
                            .Col("config_json", &Item::config)
                            .Col("last_activity", &Item::last_activity)
                            .Index("uq_items_owner_name", {"name"}, true)
                            .ForeignKey({.column = "parent_id", .ref_table = "items", .on_delete = "CASCADE"});
  return m;
}

// Gives each test its own database file in its own directory. A test that needs the items table
// has to migrate it first, since setup opens the file and creates nothing.
class Mapper : public ::testing::Test {
 protected:
  void SetUp() override {
    // The options ask for WAL journaling, a wait of up to 5000 ms on a lock and transactions that
    // begin immediate. The tests with two writing threads run on this same handle.
    auto opened = Database::Open(dir_.Join("m.db") + "?_txlock=immediate&_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)");
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = *opened;
  }
  // Inserts a minimal item and returns it as Insert left it, with its id, stamps and column
  // defaults filled in. Names must differ for the same owner, because the pair is unique; two
  // calls with "a" and owner 1 would fail the second time.
  Item Add(std::string name, uint64_t owner = 1) {
    Item it;
    it.name = std::move(name);
    it.owner = owner;
    auto r = Insert(*db_, Items(), it);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return it;
  }
  // Reads the stored row without going through the model, so a test can tell what the database
  // holds from what the mapper makes of it. A missing row fails the test but still returns an
  // empty Row, so the caller can go on.
  Row Raw(int64_t id) {
    auto rows = db_->Query("SELECT * FROM items WHERE id = ?", {V(id)});
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && !rows->empty() ? rows->front() : Row();
  }
  // Every schema object with its SQL, to compare before and after.
  std::vector<std::string> Schema() {
    // Sorting by name gives the list a fixed order, so two snapshots can be compared as plain
    // vectors.
    std::vector<std::string> out;
    auto rows = db_->Query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    for (const auto& r : rows.value()) {
      out.push_back(r.Text("type") + " " + r.Text("name") + " " + r.Text("sql"));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the fixture lets go of db_ before dir_ is
  // destroyed. Keep this order.
  test::TempDir dir_;
  DB db_;
};

TEST_F(Mapper, DefinitionDerivesTypesIndexesAndDefaults) {
  const TableDef& def = Items().Def();
  // The types follow from the C++ members unless sql_type is given: bool becomes numeric, double
  // real, uint64_t integer, Time datetime and Json text. An optional takes the type of what it
  // holds, as flag and pinned_at show.
  std::map<std::string, std::string> types;
  for (const auto& c : def.columns) types[c.name] = c.sql_type;
  EXPECT_EQ(types["id"], "integer");
  EXPECT_EQ(types["name"], "varchar(100)");
  EXPECT_EQ(types["is_active"], "numeric");
  EXPECT_EQ(types["cost"], "real");
  EXPECT_EQ(types["owner"], "integer");
  EXPECT_EQ(types["pinned_at"], "datetime");
  EXPECT_EQ(types["config_json"], "text");
  EXPECT_EQ(types["flag"], "numeric");

  // Looking up a missing name in this map yields an empty entry instead of an error, so the column
  // comparisons are what prove that an index exists. A check for "not unique" alone would also
  // pass for an index that is absent.
  std::map<std::string, IndexDef> ix;
  for (const auto& i : def.indexes) ix[i.name] = i;
  EXPECT_EQ(ix["idx_items_name"].columns, std::vector<std::string>{"name"});
  EXPECT_FALSE(ix["idx_items_name"].unique);
  EXPECT_TRUE(ix["idx_items_external_key"].unique);
  // The order of the columns matters: owner comes first because its column was declared before the
  // Index call that adds name.
  EXPECT_EQ(ix["uq_items_owner_name"].columns, (std::vector<std::string>{"owner", "name"}));
  EXPECT_TRUE(ix["uq_items_owner_name"].unique);

  std::string sql = def.CreateSQL();
  EXPECT_NE(sql.find("\"id\" integer PRIMARY KEY AUTOINCREMENT"), std::string::npos) << sql;
  EXPECT_NE(sql.find("\"runtime\" text DEFAULT 'zede'"), std::string::npos) << sql;
  EXPECT_NE(sql.find("\"is_active\" numeric DEFAULT true"), std::string::npos) << sql;
  EXPECT_NE(sql.find("FOREIGN KEY (\"parent_id\") REFERENCES \"items\"(\"id\") ON DELETE CASCADE"), std::string::npos)
      << sql;
}

// Compares the generated SQL of both spellings, so a different order or type of the three columns
// would show. The second half checks that the model also knows which members they are, by writing
// through SetId and Stamp.
TEST(ModelStandard, IsTheKeyAndTheTwoStampsInThatOrder) {
  auto spelled =
      Model<Item>("t").Id(&Item::id).Created(&Item::created_at).Updated(&Item::updated_at).Col("name", &Item::name);
  auto standard = Model<Item>("t").Standard(&Item::id, &Item::created_at, &Item::updated_at).Col("name", &Item::name);
  EXPECT_EQ(standard.Def().CreateSQL(), spelled.Def().CreateSQL());

  Item it;
  standard.SetId(it, 7);
  // With true as the last argument, Stamp fills created_at as well as updated_at.
  standard.Stamp(it, Time::Now(), true);
  EXPECT_EQ(it.id, 7);
  EXPECT_FALSE(it.created_at.IsZero());
  EXPECT_FALSE(it.updated_at.IsZero());
}

TEST(DefaultLiteral, BareWordsBecomeTextOthersStay) {
  struct Case {
    // A bare word gets single quotes, and double quotes turn into single ones because SQL reads
    // double quotes as a name. A quote inside the text is doubled, so it's becomes 'it''s'.
    // Numbers, true and CURRENT_TIMESTAMP must stay bare, or the column would default to their
    // text instead of their value.
    std::string given, sql;
  } cases[] = {{"zede", "'zede'"},   {"#3b82f6", "'#3b82f6'"}, {"'ai'", "'ai'"},    {"\"ai\"", "'ai'"},
               {"true", "true"},     {"0", "0"},               {"-1.5", "-1.5"},    {"it's", "'it''s'"},
               {"", "''"},           {"CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP"}};
  for (const auto& c : cases) EXPECT_EQ(detail::DefaultLiteral(c.given), c.sql) << c.given;
}

TEST_F(Mapper, MigrateTwiceChangesNothing) {
  ASSERT_TRUE(Migrate(*db_, Items().Def()));
  // The snapshot includes each object's SQL text, so a table or index rebuilt with a different
  // definition would be noticed even if its name stayed the same.
  auto first = Schema();
  ASSERT_TRUE(Migrate(*db_, Items().Def()));
  EXPECT_EQ(Schema(), first);
  // The table, its autoincrement bookkeeping and the four indexes.
  std::string all;
  for (const auto& s : first) all += s + "\n";
  for (const char* name : {"table items", "index idx_items_name", "index idx_items_runtime",
                           "index idx_items_external_key", "index uq_items_owner_name"}) {
    EXPECT_NE(all.find(name), std::string::npos) << name << "\n" << all;
  }
}

TEST_F(Mapper, MigrateAddsColumnsAndIndexesToAnExistingTable) {
  // A table from before most of the model's columns existed, with one row and one column, legacy,
  // that the model does not know. Migrate has to add what is missing without touching either.
  ASSERT_TRUE(db_->Exec(
      "CREATE TABLE items (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, updated_at datetime,"
      " name varchar(100) NOT NULL, legacy text);"
      "INSERT INTO items (name, legacy) VALUES ('old', 'kept');"));
  ASSERT_TRUE(Migrate(*db_, Items().Def()));

  auto cols = db_->Query("SELECT name FROM pragma_table_info('items')");
  ASSERT_TRUE(cols);
  // The model has 16 columns and the old table already has four of them plus legacy, so 12 are
  // added and 17 remain.
  EXPECT_EQ(cols->size(), Items().Def().columns.size() + 1);  // nothing dropped
  auto idx = db_->Query("SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'uq_items_owner_name'");
  EXPECT_EQ(idx->size(), 1u);

  Row old = Raw(1);
  EXPECT_EQ(old.Text("legacy"), "kept");
  EXPECT_EQ(old.Text("title"), "");  // NOT NULL added with the empty default
  EXPECT_EQ(old.Text("runtime"), "zede");
  auto item = FindById(*db_, Items(), 1);
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(item->name, "old");
  // Adding a column with a default fills the rows that are already there, so the old row reads as
  // active. Its created_at was NULL, which reads as the zero time.
  EXPECT_TRUE(item->is_active);
  EXPECT_TRUE(item->created_at.IsZero());
  EXPECT_FALSE(item->parent_id);
}

struct Unique {
  int64_t id = 0;
  std::string code;
};

// SQLite cannot add a column that is itself declared UNIQUE to an existing table, so the
// constraint has to arrive as an index of its own. Trying a duplicate proves that it works
// whatever the index is called.
TEST_F(Mapper, AddedUniqueColumnGetsAUniqueIndex) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE uniq (id integer PRIMARY KEY AUTOINCREMENT)"));
  auto m = Model<Unique>("uniq").Id(&Unique::id).Col("code", &Unique::code, {.unique = true});
  ASSERT_TRUE(Migrate(*db_, m.Def()));
  // Both records leave the id at 0 so that the database assigns it; the shared code is then the
  // one thing that can clash.
  Unique a{0, "A"}, b{0, "A"};
  ASSERT_TRUE(Insert(*db_, m, a));
  EXPECT_FALSE(Insert(*db_, m, b));
}

// Insert cannot tell a false or 0 that was meant from one never set, so for a column with a
// default it lets the database fill the value and reads it back into the record. A caller who
// really wants false there has to use InsertColumns or a later Update.
TEST_F(Mapper, InsertTakesDefaultsForEmptyValuesAndReadsThemBack) {
  ASSERT_TRUE(Migrate(*db_, Items().Def()));
  Item it;
  it.name = "a";
  it.is_active = false;
  it.max_turns = 0;
  ASSERT_TRUE(Insert(*db_, Items(), it));

  EXPECT_GT(it.id, 0);
  EXPECT_TRUE(it.is_active);
  EXPECT_EQ(it.runtime, "zede");
  EXPECT_EQ(it.max_turns, 2000);
  EXPECT_FALSE(it.created_at.IsZero());
  // Both stamps come from one moment, so a record never updated has equal times.
  EXPECT_EQ(it.created_at, it.updated_at);

  Row r = Raw(it.id);
  EXPECT_EQ(r.Int("is_active"), 1);
  EXPECT_EQ(r.Text("runtime"), "zede");
  EXPECT_EQ(r.Int("max_turns"), 2000);
  EXPECT_EQ(r.Int("flag"), 0);  // optional with a default: absent takes it
  for (const char* col : {"parent_id", "pinned_at", "external_key"}) EXPECT_TRUE(r.IsNull(col)) << col;
  // Date and time are separated by a space, followed by an optional fraction of one to nine digits
  // and a numeric offset, which is required. A stamp ending in Z would not match.
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})?[+-]\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(r.Text("created_at"), stamp)) << r.Text("created_at");
  // A Time that is not optional has no way to say absent, so the zero time is written out as a
  // date in year 1 rather than as NULL.
  EXPECT_EQ(r.Text("last_activity"), "0001-01-01 00:00:00+00:00");
}

TEST_F(Mapper, InsertColumnsWritesValuesAsGiven) {
  ASSERT_TRUE(Migrate(*db_, Items().Def()));
  Item it;
  it.name = "b";
  it.runtime = "";
  it.is_active = false;
  it.max_turns = 0;
  it.cost = 9;  // not named: not written
  // Named columns are stored as they are, so false, 0 and the empty text win over the defaults.
  // The title has to be named although it is empty, because it is NOT NULL and has no default in a
  // freshly created table. Both stamps are written without being named.
  ASSERT_TRUE(InsertColumns(*db_, Items(), it, {"name", "title", "runtime", "is_active", "max_turns"}));
  Row r = Raw(it.id);
  EXPECT_EQ(r.Int("is_active"), 0);
  EXPECT_EQ(r.Text("runtime"), "");
  EXPECT_EQ(r.Int("max_turns"), 0);
  EXPECT_EQ(r.Real("cost"), 0);
  EXPECT_EQ(it.cost, 0);  // read back
  EXPECT_FALSE(r.Text("created_at").empty());
  EXPECT_FALSE(r.Text("updated_at").empty());

  auto bad = InsertColumns(*db_, Items(), it, {"nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown column nope of table items");
}

// Picks values at the edges of each type, where a careless conversion would lose something: a
// present but empty optional, an offset other than UTC, nanoseconds and an integer above the
// signed range.
TEST_F(Mapper, EveryFieldTypeRoundTrips) {
  ASSERT_TRUE(Migrate(*db_, Items().Def()));
  Item it;
  it.name = "round";
  it.title = "Ünïcode ✓";
  it.runtime = "acp:codex";
  it.is_active = true;
  it.max_turns = -3;
  it.cost = 0.125;
  // This is above the largest signed 64-bit value, and SQLite integers are signed, so all 64 bits
  // have to survive the way there and back.
  it.owner = (uint64_t{1} << 63) + 5;
  it.parent_id = 0;  // present though empty
  // The seconds stand for 2023-11-14 22:13:20 UTC. With the offset of eight hours the stored text
  // shows 06:13:20 on the next day, and the offset has to be kept along with the instant.
  it.pinned_at = Time::FromUnix(1700000000, 123456789, 8 * 3600);
  it.external_key = "";
  it.flag = false;
  it.config = Json::parse(R"({"b": [1, 2.5, "x"], "a": {"n": null}})");
  it.last_activity = Time::FromUnix(1, 1, -5 * 3600);
  it.created_at = Time::FromUnix(1600000000, 0, 3600);  // a given time is kept
  ASSERT_TRUE(Insert(*db_, Items(), it));

  auto got = FindById(*db_, Items(), it.id);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->title, it.title);
  EXPECT_EQ(got->runtime, "acp:codex");
  EXPECT_EQ(got->max_turns, -3);
  EXPECT_EQ(got->cost, 0.125);
  EXPECT_EQ(got->owner, it.owner);
  EXPECT_EQ(got->parent_id, std::optional<int64_t>(0));
  ASSERT_TRUE(got->pinned_at);
  EXPECT_EQ(*got->pinned_at, *it.pinned_at);
  EXPECT_EQ(got->pinned_at->offset_seconds, 8 * 3600);
  EXPECT_EQ(got->external_key, std::optional<std::string>(""));
  EXPECT_EQ(got->flag, std::optional<bool>(false));
  // The keys went in as b, then a; the value read back is compared with the SortedKeys form of the
  // input, not with the input itself.
  EXPECT_EQ(got->config, json::SortedKeys(it.config));
  EXPECT_EQ(got->last_activity, it.last_activity);
  EXPECT_EQ(got->last_activity.offset_seconds, -5 * 3600);
  EXPECT_EQ(got->created_at, it.created_at);
  // Only created_at was given, so updated_at was stamped with the current time and the two differ
  // here.
  EXPECT_NE(got->updated_at, it.created_at);
  EXPECT_EQ(Raw(it.id).Text("pinned_at"), "2023-11-15 06:13:20.123456789+08:00");
}

TEST_F(Mapper, UpdatesWriteGivenValuesAndStampUpdatedAt) {
  ASSERT_TRUE(Migrate(*db_, Items().Def()));
  Item it = Add("s");
  const Time created = it.created_at;
  const std::string before = Raw(it.id).Text("updated_at");

  it.is_active = false;
  it.runtime = "";
  // The caller's own value for updated_at is meant to lose: Update replaces it with the current
  // time, which the comparison with second 5 below shows.
  it.updated_at = Time::FromUnix(5);
  ASSERT_TRUE(Update(*db_, Items(), it));
  Row r = Raw(it.id);
  EXPECT_EQ(r.Int("is_active"), 0);
  EXPECT_EQ(r.Text("runtime"), "");
  EXPECT_EQ(Items().FromRow(r).created_at, created);
  EXPECT_GT(Items().FromRow(r).updated_at, Time::FromUnix(5));

  // Puts the old stamp back by plain SQL, so that the next check can show that UpdateById sets a
  // stamp of its own and does not just inherit the one from Update.
  ASSERT_TRUE(db_->Exec("UPDATE items SET updated_at = ? WHERE id = ?", {V(before), V(it.id)}));
  auto n = UpdateById(*db_, Items(), it.id, {{"cost", V(1.5)}, {"pinned_at", Null{}}});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Raw(it.id).Real("cost"), 1.5);
  EXPECT_NE(Raw(it.id).Text("updated_at"), before);

  // A name the model does not know is an error. So is an empty or blank condition, which keeps a
  // forgotten filter from changing or deleting the whole table.
  EXPECT_FALSE(UpdateById(*db_, Items(), it.id, {{"bogus", V(1)}}));
  EXPECT_FALSE(UpdateWhere(*db_, Items(), {{"cost", V(2)}}, "", {}));
  EXPECT_FALSE(DeleteWhere(*db_, Items(), " ", {}));

  // An update never inserts: a record whose row is gone, or that has no id, is not found.
  ASSERT_TRUE(db_->Exec("DELETE FROM items"));
  auto gone = Update(*db_, Items(), it);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  Item fresh;
  fresh.name = "fresh";
  auto unsaved = Update(*db_, Items(), fresh);
  ASSERT_FALSE(unsaved);
  EXPECT_TRUE(IsNotFound(unsaved.error()));
  EXPECT_EQ(Query(*db_, Items()).Count().value(), 0);
}

// Two read-change-writes of different members of one row, many at once: each keeps the other's
// change. One of a row deleted meanwhile brings nothing back, and a change that fails writes
// nothing of what it joined.
TEST_F(Mapper, ModifyIsOneReadChangeWrite) {
  ASSERT_TRUE(Migrate(*db_, Items().Def()));
  Item it = Add("m");
  constexpr int kRounds = 40;
  // Takes a pointer to member, so the same loop serves both threads with different fields. If
  // reading and writing were separate steps, both threads could read (2000, 0), one write (2001,
  // 0) and the other (2000, 1), and the first increment would be lost.
  auto bump = [&](auto member) {
    for (int i = 0; i < kRounds; ++i) {
      auto done = Modify<Item>(*db_, Items(), "id = ?", {V(it.id)}, [&](Item& rec) -> Result<> {
        rec.*member += 1;
        return {};
      });
      EXPECT_TRUE(done) << done.error().message;
    }
  };
  std::thread a([&] { bump(&Item::max_turns); }), b([&] { bump(&Item::cost); });
  a.join();
  b.join();
  auto after = FindById(*db_, Items(), it.id);
  ASSERT_TRUE(after);
  // Add took the column default of 2000 for max_turns, so 40 rounds end at 2040, while cost counts
  // from 0 to 40.
  EXPECT_EQ(after->max_turns, 2000 + kRounds);
  EXPECT_EQ(after->cost, kRounds);

  // Here Modify runs inside a transaction that has already changed the title. Its failure is
  // passed on, the transaction rolls back, and the title is empty again.
  auto refused = db_->ImmediateTransaction([&](Tx& tx) -> Result<> {
    if (auto r = UpdateById(tx, Items(), it.id, {{"title", V("joined")}}); !r) return std::unexpected(r.error());
    auto changed = Modify<Item>(tx, Items(), "id = ?", {V(it.id)}, [](Item&) -> Result<> {
      return Fail("refused", ErrorCode::kInvalid);
    });
    if (!changed) return std::unexpected(changed.error());
    return {};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refused");
  EXPECT_EQ(FindById(*db_, Items(), it.id)->title, "");

  ASSERT_TRUE(DeleteWhere(*db_, Items(), "id = ?", {V(it.id)}));
  // Shows that the callback is never run for a missing row, so it need not expect an empty record.
  bool called = false;
  auto gone = Modify<Item>(*db_, Items(), "id = ?", {V(it.id)}, [&](Item&) -> Result<> {
    called = true;
    return {};
  });
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_FALSE(called);
  EXPECT_EQ(Query(*db_, Items()).Count().value(), 0);
}

TEST_F(Mapper, QueriesBindEveryValue) {
  ASSERT_TRUE(Migrate(*db_, Items().Def()));
  for (const char* n : {"a", "b", "c", "d"}) Add(n, n[0] == 'd' ? 2 : 1);

  // The third value looks like SQL but is bound as plain text, so it matches no name. Only a and c
  // come back, in descending order.
  auto in = Query(*db_, Items()).WhereIn("name", {V("a"), V("c"), V("x') OR 1=1 --")}).Order("name DESC").All();
  ASSERT_TRUE(in);
  ASSERT_EQ(in->size(), 2u);
  EXPECT_EQ((*in)[0].name, "c");
  // An empty list matches no row; it does not lift the condition.
  EXPECT_EQ(Query(*db_, Items()).WhereIn("name", {}).Count().value(), 0);
  EXPECT_EQ(Query(*db_, Items()).Where("name = ?", {V("' OR '1'='1")}).Count().value(), 0);

  // Owner 1 has a, b and c, so skipping one and taking two gives b and c. The explicit order is
  // what makes the page predictable.
  auto page = Query(*db_, Items()).Where("owner = ?", {V(1)}).Order("id").Limit(2).Offset(1).All();
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].name, "b");
  EXPECT_EQ((*page)[1].name, "c");

  // Several Where calls must all hold, which leaves b and c. The same query object is then run
  // three times, so running it must not use it up.
  auto q = Query(*db_, Items()).Where("owner = ?", {V(1)}).Where("name <> ?", {V("a")});
  EXPECT_EQ(q.Count().value(), 2);
  EXPECT_TRUE(q.Exists().value());
  EXPECT_EQ(q.First()->name, "b");
  EXPECT_EQ(Query(*db_, Items()).Order("name DESC").First()->name, "d");

  // A lookup that finds nothing is an answer, also where the caller gets the not-found error:
  // only a statement that fails is logged, with the caller's place and the SQL text.
  auto none = Query(*db_, Items()).Where("owner = ?", {V(9)});
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(none.Exists().value());
  EXPECT_EQ(none.Count().value(), 0);
  EXPECT_TRUE(none.All()->empty());
  // Take and First differ in how they report no match: Take succeeds with an empty optional, First
  // fails with the not-found error. Use Take where absence is a normal outcome.
  auto taken = none.Take();
  auto first = none.First();
  auto by_id = FindById(*db_, Items(), 999);
  auto json_of_none = UpdateJSONColumn(*db_, "items", "config_json", 999, [](Json&) -> Result<> { return {}; });
  std::string quiet = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet, "") << "a lookup that finds nothing is no failed statement";
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->has_value());
  for (const auto* missing : {&first, &by_id}) {
    ASSERT_FALSE(*missing);
    EXPECT_TRUE(IsNotFound(missing->error()));
  }
  ASSERT_FALSE(json_of_none);
  EXPECT_TRUE(IsNotFound(json_of_none.error()));

  ::testing::internal::CaptureStdout();
  // The next line must hold the failing query, because its number is compared with the one in the
  // log. Putting anything between the two breaks the test, and so does moving the file, as its
  // path is checked too.
  auto line = __LINE__ + 1;
  auto broken = Query(*db_, Items()).Where("no_such_column = ?", {V(9)}).Take();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(broken);
  EXPECT_FALSE(IsNotFound(broken.error()));
  EXPECT_NE(out.find(fmt::format(" tests/platform/db/mapper_test.cpp:{} ", line)), std::string::npos) << out;
  EXPECT_NE(out.find("no such column"), std::string::npos) << out;
  // Each condition is put in parentheses, so an OR inside one Where cannot reach into the next.
  // The logged text shows the placeholder, not the bound value.
  EXPECT_NE(out.find("WHERE (no_such_column = ?)"), std::string::npos) << out;

  auto deleted = DeleteWhere(*db_, Items(), "owner = ?", {V(1)});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 3);
}

// Runs nothing: plans each query the mapper sends and keeps the plan's lines.
class Planner final : public Executor {
 public:
  explicit Planner(Executor& db) : db_(db) {}
  // Writes report 0 and are dropped, so an insert or update sent here leaves the database as it
  // was.
  Result<int64_t> Exec(std::string_view, const Args&, Loc) override { return 0; }
  Result<int64_t> Insert(std::string_view, const Args&, Loc) override { return 0; }
  Result<std::vector<Row>> Query(std::string_view sql, const Args& args, Loc loc) override {
    // The statement goes on with its own arguments, so what is planned is exactly what the mapper
    // would have run. The caller gets an empty result, as if nothing matched.
    auto plan = db_.Query("EXPLAIN QUERY PLAN " + std::string(sql), args, loc);
    if (!plan) return std::unexpected(plan.error());
    for (const auto& r : *plan) lines.push_back(r.Text("detail"));
    return std::vector<Row>{};
  }
  void NotifyCommitted(HookEvent) override {}
  // Lines pile up over all queries sent to one planner, so use a new one for each query to be
  // judged.
  std::vector<std::string> lines;

 private:
  // Held by reference: the executor must outlive the planner.
  Executor& db_;
};

struct Account {
  int64_t id = 0;
  std::string username, email, phone;
};

// Proves that lookups on lower(email) are answered from an index. SQLite can serve an OR from
// indexes only if each side has one, so a single missing index would turn the whole query into a
// scan of the table.
TEST_F(Mapper, ExpressionIndexesServeLowerCasedLookups) {
  static const auto accounts = Model<Account>("accounts")
                                   .Id(&Account::id)
                                   .Col("username", &Account::username, {.unique_index = true})
                                   .Col("email", &Account::email)
                                   .Col("phone", &Account::phone)
                                   .Index("idx_accounts_phone", {"phone"})
                                   .Index("idx_accounts_email_lower", {"lower(email)"});
  ASSERT_TRUE(Migrate(*db_, accounts.Def()));
  ASSERT_TRUE(Migrate(*db_, accounts.Def())) << "the expression index is found again by its name";
  auto sql = db_->Query("SELECT sql FROM sqlite_master WHERE name = 'idx_accounts_email_lower'");
  ASSERT_TRUE(sql);
  ASSERT_EQ(sql->size(), 1u);
  // Names are quoted but the expression is not: in quotes, lower(email) would be taken for the
  // name of a column.
  EXPECT_EQ(sql->front().Text("sql"), "CREATE INDEX \"idx_accounts_email_lower\" ON \"accounts\"(lower(email))");
  for (int i = 0; i < 200; ++i) {
    Account a{0, fmt::format("user{}", i), fmt::format("User{}@Example.com", i), fmt::format("555{}", i)};
    ASSERT_TRUE(Insert(*db_, accounts, a));
  }
  // Gives the query planner statistics over the 200 rows, so it chooses on real numbers rather
  // than guesses.
  ASSERT_TRUE(db_->Exec("ANALYZE"));

  struct Case {
    const char* where;
    std::vector<std::string> indexes;
  } cases[] = {
      {"\"username\" = ? OR \"phone\" = ? OR LOWER(\"email\") = ?",
       {"idx_accounts_username", "idx_accounts_phone", "idx_accounts_email_lower"}},
      {"LOWER(\"email\") = ?", {"idx_accounts_email_lower"}},
      {"\"username\" = ? OR LOWER(\"email\") = ?", {"idx_accounts_username", "idx_accounts_email_lower"}},
  };
  for (const auto& c : cases) {
    Planner planner(*db_);
    // One argument for each question mark: three for the first case, one for the second, two for
    // the third.
    Args args(static_cast<size_t>(std::count(c.where, c.where + std::strlen(c.where), '?')), V("user7@example.com"));
    (void)Query(planner, accounts).Where(c.where, args).Order("\"id\"").Take();
    std::string plan;
    for (const auto& l : planner.lines) plan += l + "\n";
    EXPECT_EQ(plan.find("SCAN accounts"), std::string::npos) << c.where << "\n" << plan;
    for (const auto& index : c.indexes) EXPECT_NE(plan.find("INDEX " + index), std::string::npos) << c.where << "\n" << plan;
  }
  auto found = Query(*db_, accounts).Where("LOWER(\"email\") = ?", {V("user7@example.com")}).Take();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->username, "user7");
}

// In a SQLite unique index, NULLs count as different from each other, so n1 and n2 can both lack
// an external key. Two equal keys that are present still clash.
TEST_F(Mapper, UniqueIndexesAdmitSeveralNulls) {
  ASSERT_TRUE(Migrate(*db_, Items().Def()));
  Add("n1");
  Add("n2");
  Item a, b;
  a.name = "k1";
  a.external_key = "same";
  // The names differ so that the pair of owner and name cannot be the cause; the refusal comes
  // from external_key.
  b.name = "k2";
  b.external_key = "same";
  ASSERT_TRUE(Insert(*db_, Items(), a));
  EXPECT_FALSE(Insert(*db_, Items(), b));
  Item c;
  c.name = "k1";  // same owner 0 and name: the composite unique index refuses it
  EXPECT_FALSE(Insert(*db_, Items(), c));
}

// Events are collected in the order they arrive, so the expectations cover what is reported as
// well as when. Outside a transaction each write commits by itself and its hook has run by the
// time the call returns.
TEST_F(Mapper, HooksFollowCommitsAndSkipHooks) {
  ASSERT_TRUE(Migrate(*db_, Items().Def()));
  std::vector<std::pair<Op, std::vector<int64_t>>> seen;
  for (Op op : {Op::Create, Op::Update, Op::Delete}) {
    db_->AfterCommit("items", op, [&](const HookEvent& e) { seen.emplace_back(e.op, e.ids); });
  }
  Item a = Add("a");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(Op::Create, std::vector<int64_t>{a.id}));

  Item quiet;
  quiet.name = "quiet";
  ASSERT_TRUE(Insert(*db_, Items(), quiet, {.skip_hooks = true}));
  ASSERT_TRUE(UpdateById(*db_, Items(), quiet.id, {{"cost", V(1.0)}}, {.skip_hooks = true}));
  EXPECT_EQ(seen.size(), 1u);

  // Records how many events had arrived just before the commit. It stays at 1, which shows that
  // the two writes inside were held back and then delivered in the order they were made.
  size_t during = 0;
  Item b;
  ASSERT_TRUE(db_->Transaction([&](Tx& tx) -> Result<> {
    b.name = "b";
    if (auto r = Insert(tx, Items(), b); !r) return r;
    // Touches a, from earlier, and b, from this same transaction, so one update event carries two
    // ids.
    auto n = UpdateWhere(tx, Items(), {{"cost", V(2.0)}}, "name IN (?, ?)", {V("a"), V("b")});
    if (!n) return std::unexpected(n.error());
    during = seen.size();
    return {};
  }));
  EXPECT_EQ(during, 1u);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], std::make_pair(Op::Create, std::vector<int64_t>{b.id}));
  EXPECT_EQ(seen[2].first, Op::Update);
  EXPECT_EQ(seen[2].second.size(), 2u);

  (void)db_->Transaction([&](Tx& tx) -> Result<> {
    Item c;
    c.name = "c";
    if (auto r = Insert(tx, Items(), c); !r) return r;
    // The failure undoes the insert and drops its event, so no hook hears of a row that never
    // existed.
    return Fail("undo");
  });
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_FALSE(Query(*db_, Items()).Where("name = ?", {V("c")}).Exists().value());

  ASSERT_TRUE(DeleteWhere(*db_, Items(), "id = ?", {V(a.id)}));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3], std::make_pair(Op::Delete, std::vector<int64_t>{a.id}));
}

// The hook changes the record before it is written, so a generated code ends up both in memory and
// in the table. The counter moves only for empty codes, which is why the third record gets gen2
// and not gen3.
TEST_F(Mapper, BeforeCreateRunsOnEveryInsert) {
  int n = 0;
  auto m = Model<Unique>("codes").Id(&Unique::id).Col("code", &Unique::code).BeforeCreate([&](Unique& u) {
    if (u.code.empty()) u.code = "gen" + std::to_string(++n);
  });
  ASSERT_TRUE(Migrate(*db_, m.Def()));
  Unique a, b{0, "given"}, c;
  ASSERT_TRUE(Insert(*db_, m, a));
  ASSERT_TRUE(Insert(*db_, m, b));
  ASSERT_TRUE(InsertColumns(*db_, m, c, {"code"}));
  EXPECT_EQ(a.code, "gen1");
  EXPECT_EQ(b.code, "given");
  EXPECT_EQ(c.code, "gen2");
  EXPECT_EQ(FindById(*db_, m, c.id)->code, "gen2");
}

TEST_F(Mapper, UpdateJSONColumnKeepsConcurrentWritersKeys) {
  ASSERT_TRUE(Migrate(*db_, Items().Def()));
  Item it = Add("json");
  // Starts from text that is no JSON. The update does not fail on it: the callbacks begin with an
  // empty object, as the final value with just the two counters shows.
  ASSERT_TRUE(db_->Exec("UPDATE items SET config_json = 'not json' WHERE id = ?", {V(it.id)}));

  constexpr int kRounds = 25;
  // Each thread adds to its own key and collects errors in its own vector, so the vectors need no
  // lock. A lost update would leave a counter below 25.
  auto writer = [&](std::string key, std::vector<std::string>* errors) {
    for (int i = 0; i < kRounds; ++i) {
      auto r = UpdateJSONColumn(*db_, "items", "config_json", it.id, [&](Json& j) -> Result<> {
        j[key] = j.value(key, 0) + 1;
        return {};
      });
      if (!r) errors->push_back(r.error().message);
    }
  };
  std::vector<std::string> errors_a, errors_b;
  std::thread a(writer, "a", &errors_a), b(writer, "b", &errors_b);
  a.join();
  b.join();
  // The message is built only if the check fails, and then the chosen vector has at least one
  // entry for front() to return.
  EXPECT_TRUE(errors_a.empty() && errors_b.empty()) << (errors_a.empty() ? errors_b : errors_a).front();

  auto got = FindById(*db_, Items(), it.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->config, Json::parse(R"({"a": 25, "b": 25})"));
  // Changing the JSON column also moves updated_at, though the callback sees nothing but the JSON.
  EXPECT_GT(got->updated_at, it.updated_at);

  // The callback changes its copy before it fails, which shows that a change is stored only when
  // the callback succeeds.
  auto refused = UpdateJSONColumn(*db_, "items", "config_json", it.id, [](Json& j) -> Result<> {
    j["c"] = 1;
    return Fail("no");
  });
  EXPECT_FALSE(refused);
  EXPECT_FALSE(FindById(*db_, Items(), it.id)->config.contains("c"));

  auto missing = UpdateJSONColumn(*db_, "items", "config_json", 999, [](Json&) -> Result<> { return {}; });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

}  // namespace
}  // namespace orv::db
