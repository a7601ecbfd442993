/*
 * Checks how users, roles, departments and their links behave as database rows, how such records
 * turn into JSON, and how passwords are hashed and checked. The table tests share a fixture that
 * opens a seeded database before each test; they insert through the models and read back what was
 * stored. The JSON and password tests need no database and work on values in memory.
 */
#include <gtest/gtest.h>

#include "common/auth/password/password.h"
#include "support/seeded_db.h"
#include "modules/base/model/department.h"
#include "modules/base/model/dictionary.h"
#include "common/record/json_text.h"
#include "common/identity/user.h"

namespace orv::base::model {
namespace {

using namespace identity;
using record::RecordJson;
using record::ToJson;

class BaseTables : public ::testing::Test {
 protected:
  // db_ only borrows the database that s_ owns, and is null until this has run.
  void SetUp() override { db_ = &s_.Open(); }
  User NewUser(std::string name) {
    User u;
    u.username = std::move(name);
    // Not a real hash; it only fills the column, as no test here signs in with these users.
    u.password_hash = "h";
    return u;
  }
  test::SeededDB s_;
  db::Database* db_ = nullptr;
};

TEST_F(BaseTables, IdentityColumnsAreUniqueOnlyWhenPresent) {
  User a = NewUser("a"), b = NewUser("b");
  ASSERT_TRUE(db::Insert(*db_, UserModel(), a));
  ASSERT_TRUE(db::Insert(*db_, UserModel(), b));
  // An unset identity is stored as NULL, not as empty text. A unique index lets NULL repeat, so a
  // and b can coexist, while two empty strings would clash.
  EXPECT_TRUE(s_.Rows("SELECT wecom_userid FROM users WHERE username = 'a'")[0].IsNull("wecom_userid"));

  User c = NewUser("c"), d = NewUser("d");
  c.wecom_userid = "w";
  d.wecom_userid = "w";
  ASSERT_TRUE(db::Insert(*db_, UserModel(), c));
  EXPECT_FALSE(db::Insert(*db_, UserModel(), d));
  // The same struct is tried again as a new row without the value that clashed, so its success
  // shows that wecom_userid was what stopped it.
  d.id = 0;
  d.wecom_userid.reset();
  d.feishu_open_id = "ou_1";
  EXPECT_TRUE(db::Insert(*db_, UserModel(), d));
}

// Insert does not store false in these columns: the row comes back true. Code that creates a
// disabled user must follow the insert with an update that names the column.
TEST_F(BaseTables, SwitchesDefaultingToTrueNeedAnUpdateToTurnOff) {
  User u = NewUser("u");
  u.is_active = false;
  u.personal_memory_enabled = false;
  ASSERT_TRUE(db::Insert(*db_, UserModel(), u));
  // Reads the row again, because u in memory still says false and would hide the difference.
  auto stored = db::FindById(*db_, UserModel(), u.id);
  EXPECT_TRUE(stored->is_active);
  EXPECT_TRUE(stored->personal_memory_enabled);

  ASSERT_TRUE(db::UpdateById(*db_, UserModel(), u.id,
                             {{"is_active", db::V(false)}, {"personal_memory_enabled", db::V(false)}}));
  stored = db::FindById(*db_, UserModel(), u.id);
  EXPECT_FALSE(stored->is_active);
  EXPECT_FALSE(stored->personal_memory_enabled);
}

// The code "ops" may exist once in each table: the role does not block the department, but a
// second department is refused.
TEST_F(BaseTables, CodesAreUniquePerTable) {
  Role r;
  r.name = "ops";
  r.code = "ops";
  ASSERT_TRUE(db::Insert(*db_, RoleModel(), r));
  Department d;
  d.name = "ops";
  d.code = "ops";
  ASSERT_TRUE(db::Insert(*db_, DepartmentModel(), d));
  Department again = d;
  // The copy carries the id of the stored row. Clearing it makes the refusal come from the
  // repeated values, not from a repeated id.
  again.id = 0;
  EXPECT_FALSE(db::Insert(*db_, DepartmentModel(), again));
}

TEST_F(BaseTables, LinkRowsAndRoleLoading) {
  User u = NewUser("linked");
  ASSERT_TRUE(db::Insert(*db_, UserModel(), u));
  Role r;
  r.name = "r";
  r.code = "r";
  ASSERT_TRUE(db::Insert(*db_, RoleModel(), r));
  ASSERT_TRUE(AddUserRole(*db_, u.id, r.id));
  ASSERT_TRUE(AddUserRole(*db_, u.id, r.id));  // already linked: left alone
  auto roles = LoadUserRoles(*db_, u.id);
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 1u);
  EXPECT_EQ((*roles)[0].code, "r");
  // Counts the link rows themselves, since a list of roles alone might not show a link stored
  // twice.
  auto links = db::Query(*db_, UserRoleModel()).Where("user_id = ?", {db::V(u.id)}).All();
  ASSERT_TRUE(links);
  EXPECT_EQ(links->size(), 1u);

  // Deleting the user leaves its links (foreign keys are declared, not enforced).
  ASSERT_TRUE(db::DeleteWhere(*db_, UserModel(), "id = ?", {db::V(u.id)}));
  // Code that removes users has to delete these rows itself; the database will not do it.
  EXPECT_EQ(db::Query(*db_, UserRoleModel()).Where("user_id = ?", {db::V(u.id)}).Count().value(), 1);
}

TEST(BaseRecordJson, SecretsStayOutAndRelationsFollowTheColumns) {
  User u;
  u.username = "x";
  u.password_hash = "$2b$10$secret";
  u.newapi_password = "gateway-secret";
  Role r;
  r.code = "admin";
  u.roles.push_back(r);
  Json j = ToJson(u);
  // Both values contain "secret", so searching the whole text catches a leak under any key, not
  // just the two named below.
  EXPECT_FALSE(j.dump().contains("secret"));
  EXPECT_FALSE(j.contains("password_hash"));
  EXPECT_FALSE(j.contains("newapi_password"));
  EXPECT_EQ(j["roles"][0]["code"], "admin");
  EXPECT_EQ(j.rbegin().key(), "roles");
  EXPECT_TRUE(j["wecom_userid"].is_null());

  DictionaryItem item;
  // A relation that was not loaded is left out, whereas an empty optional column, like
  // wecom_userid above, is written as null.
  EXPECT_FALSE(ToJson(item).contains("dictionary_type"));
  item.dictionary_type = std::make_shared<DictionaryType>();
  item.dictionary_type->code = "t";
  EXPECT_EQ(ToJson(item)["dictionary_type"]["code"], "t");
}

TEST(BaseRecordJson, RecordsLeadWithIdAndBothTimes) {
  Time created = Time::Parse("2024-05-06T07:08:09Z").value();
  Json j = RecordJson(3, created, Time{});
  ASSERT_EQ(j.size(), 3u);
  // Walks the object in its stored order, so this checks the position of each key, not only that
  // it exists.
  auto it = j.begin();
  EXPECT_EQ(it.key(), "id");
  EXPECT_EQ(*it, 3);
  EXPECT_EQ((++it).key(), "created_at");
  EXPECT_EQ(*it, "2024-05-06T07:08:09Z");
  EXPECT_EQ((++it).key(), "updated_at");
  // A time that was never set is written as the first moment of year 1, not as null.
  EXPECT_EQ(*it, "0001-01-01T00:00:00Z");

  Department d;
  d.id = 3;
  d.created_at = created;
  Json full = ToJson(d);
  // Index 3 is the first place after id and the two times, where the department's own columns
  // begin.
  EXPECT_EQ(std::next(full.begin(), 3).key(), "name");
  EXPECT_EQ(full["created_at"], "2024-05-06T07:08:09Z");
}

TEST(Password, HashesAreBcryptCostTenAndCheckAcceptsAllThreePrefixes) {
  auto hash = auth::HashPassword("s3cret-pw");
  ASSERT_TRUE(hash) << hash.error().message;
  EXPECT_EQ(hash->substr(0, 7), "$2b$10$");
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_NE(*hash, auth::HashPassword("s3cret-pw").value());  // a fresh salt each time

  // Cuts off "$2b" and keeps the cost, salt and digest, so the next cases differ from the real
  // hash only in the prefix letter.
  const std::string tail = hash->substr(3);
  struct Case {
    std::string hash, plain;
    bool ok;
  } cases[] = {
      {*hash, "s3cret-pw", true},
      {"$2a" + tail, "s3cret-pw", true},
      {"$2y" + tail, "s3cret-pw", true},
      {*hash, "s3cret-pW", false},
      {*hash, "", false},
      {"$1$abc$def", "s3cret-pw", false},
      {"", "s3cret-pw", false},
      {"$2b$10$tooshort", "s3cret-pw", false},
  };
  // Broken, foreign or empty stored hashes must give a plain false, the same as a wrong password.
  for (const auto& c : cases) EXPECT_EQ(auth::CheckPassword(c.hash, c.plain), c.ok) << c.hash << " / " << c.plain;
}

}  // namespace
}  // namespace orv::base::model
