/*
 * Checks models built from a record's description instead of column by column. The first test pins
 * the generated schema, the second sends a record through Migrate, Insert and FindById, and the
 * last looks at the names the description gives to members in JSON.
 */
#include "platform/db/record.h"

#include <gtest/gtest.h>

#include "platform/db/mapper.h"
#include "support/described_record.h"
#include "support/test_support.h"

namespace orv::db {
namespace {

using test::Sample;

const Model<Sample>& Samples() {
  static const auto m = Model<Sample>::Described("samples");
  return m;
}

TEST(DescribedModel, ColumnsFollowTheDescriptionAndDefaultsComeFromTheMembers) {
  // The whole statement is compared, so a new, moved or retyped member of Sample has to be entered
  // here too. Columns without a DEFAULT, such as title, have none to fall back on.
  EXPECT_EQ(Samples().Def().CreateSQL(),
            "CREATE TABLE \"samples\" (\"id\" integer PRIMARY KEY AUTOINCREMENT,\"created_at\" datetime,"
            "\"updated_at\" datetime,\"count\" integer NOT NULL DEFAULT 7,\"owner_id\" integer,"
            "\"enabled\" numeric DEFAULT true,\"ratio\" real DEFAULT 1.5,\"title\" varchar(100) NOT NULL,"
            "\"state\" varchar(20) DEFAULT 'draft',\"parent_id\" integer,\"done_at\" datetime,\"due\" datetime,"
            "\"options_json\" text,\"tags_json\" text,\"payload\" text,\"secret\" text,\"kind\" text)");
  const auto& ix = Samples().Def().indexes;
  ASSERT_EQ(ix.size(), 2u);
  EXPECT_EQ(ix[0].name, "idx_samples_count");
  EXPECT_FALSE(ix[0].unique);
  EXPECT_EQ(ix[1].name, "idx_samples_title");
  // Uniqueness of the title lives in its index and not in the CREATE TABLE text above.
  EXPECT_TRUE(ix[1].unique);
  EXPECT_FALSE(Samples().HasColumn("parts"));  // relations are no columns
  EXPECT_FALSE(Samples().HasColumn("main_part"));
}

TEST(DescribedModel, InsertsReadBackDefaultsAndStampTheRecord) {
  test::TempDir dir;
  // This yields a result holding a handle, hence the double dereference below: once for the
  // result, once for the database.
  auto db = Database::Open(dir.Join("r.db"));
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(Migrate(**db, Samples().Def()));
  // A new Sample already carries the defaults in its members, so count and enabled are emptied by
  // hand; otherwise the test could not tell whether the insert supplied them.
  Sample s;
  s.title = "t";
  s.count = 0;        // the type's empty value takes the column default
  s.enabled = false;  // likewise
  ASSERT_TRUE(Insert(**db, Samples(), s));
  EXPECT_GT(s.id, 0);
  EXPECT_FALSE(s.created_at.IsZero());
  EXPECT_EQ(s.count, 7);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.state, "draft");
  auto back = FindById(**db, Samples(), s.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, "t");
  EXPECT_FALSE(back->parent_id.has_value());
}

TEST(RecordFields, NamesOfMembersInJson) {
  // Member and JSON names can differ: options_json appears as options, and kind as type.
  const auto& f = FieldsOf<Sample>();
  struct Case {
    std::string_view member, json;
  } cases[] = {
      {"title", "title"},  {"options_json", "options"}, {"tags_json", "tags"},
      {"payload", "payload"}, {"kind", "type"},         {"owner_id", "owner_id"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.JsonName(c.member), c.json) << c.member;
  EXPECT_EQ(MemberName(&Sample::tags_json), "tags_json");
  EXPECT_EQ(f.Of("owner_id").json, JsonAs::kValue);  // left out of the table: the defaults
}

}  // namespace
}  // namespace orv::db
