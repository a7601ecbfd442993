#include <gtest/gtest.h>

#include "common/handler/body.h"
#include "support/backoffice_fixture.h"
#include "common/handler/links.h"
#include "common/handler/record.h"

namespace orv::test {
namespace {

TEST(BackofficeBody, StringsReadEachMemberAndRefuseOtherTypes) {
  std::string name = "old", code = "old", note = "old";
  Json body = {{"name", "n"}, {"code", nullptr}};
  ASSERT_TRUE(handler::BodyStrings(body, {{"name", &name}, {"code", &code}, {"note", &note}}));
  EXPECT_EQ(name, "n");
  EXPECT_EQ(code, "");
  EXPECT_EQ(note, "");

  auto bad = handler::BodyStrings(Json{{"name", 1}}, {{"name", &name}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(bad.error().message, "请求参数错误");
}

TEST(BackofficeRecord, ColumnValuesOfIds) {
  EXPECT_EQ(handler::OrNull(std::optional<int64_t>{4}), db::V(int64_t{4}));
  EXPECT_TRUE(std::holds_alternative<db::Null>(handler::OrNull(std::nullopt)));
  EXPECT_EQ(handler::IdArgs({3, 1}), (db::Args{db::V(int64_t{3}), db::V(int64_t{1})}));
}

TEST_F(BackofficeTest, LoadByIdAnswersTheMissingRowWithItsMessage) {
  auto found = handler::LoadById(DB(), identity::UserModel(), user_id_, "无");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->username, "plain");

  auto missing = handler::LoadById(DB(), identity::UserModel(), 999999, "用户不存在");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message, "用户不存在");
}

TEST_F(BackofficeTest, ReplaceLinksKeepsKnownTargetsOnly) {
  identity::Role role;
  role.name = "编辑";
  role.code = "editor";
  ASSERT_TRUE(db::Insert(DB(), identity::RoleModel(), role));
  const handler::LinkTable links{"DELETE FROM \"user_roles\" WHERE \"user_id\" = ?", identity::AddUserRole};
  auto roles = [&] { return identity::LoadUserRoles(DB(), user_id_).value().size(); };

  ASSERT_TRUE(handler::ReplaceLinks(DB(), links, user_id_, identity::RoleModel(),
                                       std::vector<int64_t>{role.id, 999999}));
  EXPECT_EQ(roles(), 1u);
  ASSERT_TRUE(handler::ReplaceLinks(DB(), links, user_id_, identity::RoleModel(), std::nullopt));
  EXPECT_EQ(roles(), 1u);
  ASSERT_TRUE(handler::ReplaceLinks(DB(), links, user_id_, identity::RoleModel(), std::vector<int64_t>{}));
  EXPECT_EQ(roles(), 0u);
}

}  // namespace
}  // namespace orv::test
