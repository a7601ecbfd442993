// Personal roles made by program code, against the database of a real server.
#include <gtest/gtest.h>

#include "modules/agent/role/personal.h"
#include "roles_fixture.h"

namespace orv::test {
namespace {

using agent::role::CreatePersonalRole;
using agent::role::PersonalRoleInput;
using agent::role::PersonalRoleToolResult;
using agent::role::StringsFromAny;
using agent::role::UpsertPersonalRole;

class PersonalRolesTest : public RolesTest {
 protected:
  // The smallest input that is accepted: a name and a prompt. An empty role_id asks for a
  // generated one, so each test sets only the fields it is about.
  static PersonalRoleInput Input(const std::string& role_id = "") {
    PersonalRoleInput in;
    in.role_id = role_id;
    in.name = "Helper";
    in.prompt = "Help.";
    return in;
  }
};

TEST_F(PersonalRolesTest, CreateMakesAnActiveUnsharedRoleOfTheUser) {
  PersonalRoleInput in = Input();
  in.name = "  Helper  ";
  in.description = " d ";
  in.prompt = " Help. ";
  in.avatar_url = " a.png ";
  // Entries are trimmed first and blank ones dropped, but repeats stay: " a ", "", "a", "b" is
  // stored as a, a, b.
  in.enabled_skills = {" a ", "", "a", "b"};
  auto role = CreatePersonalRole(DB(), user_id_, in);
  ASSERT_TRUE(role) << role.error().message;
  // The checks read the database row and not the returned object, so a value that was never
  // written cannot pass.
  auto stored = Stored(role->role_id);
  ASSERT_TRUE(stored);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(stored->role_id.rfind("role_", 0), 0u);
  EXPECT_EQ(stored->name, "Helper");
  EXPECT_EQ(stored->description, "d");
  EXPECT_EQ(stored->prompt, "Help.");
  EXPECT_EQ(stored->avatar_url, "a.png");
  EXPECT_EQ(stored->enabled_skills_json, R"(["a","a","b"])");
  EXPECT_EQ(stored->runtime, "zede");
  EXPECT_EQ(stored->created_by, user_id_);
  EXPECT_TRUE(stored->is_active);
  EXPECT_FALSE(stored->is_system || stored->is_preset || stored->is_public || stored->is_shared);
  EXPECT_EQ(stored->voice_id, "");
  // Goes through the HTTP list, showing that a role made by program code looks to its user like
  // any other role of their own.
  EXPECT_EQ(Listed(user_, role->role_id)["is_owned"], true);
}

TEST_F(PersonalRolesTest, ColoursOutsideTheHexFormGetTheDefault) {
  // Accepted is a # followed by six hex digits, after trimming and with the case of the letters
  // kept. Everything else, the three-digit short form included, silently becomes the default
  // colour instead of failing the creation.
  const std::pair<std::string, std::string> cases[] = {
      {"#ABCDEF", "#ABCDEF"}, {" #a1b2c3 ", "#a1b2c3"}, {"#abc", "#3b82f6"},
      {"red", "#3b82f6"},     {"#12345g", "#3b82f6"},  {"", "#3b82f6"},
  };
  for (const auto& [given, stored] : cases) {
    PersonalRoleInput in = Input();
    in.color = given;
    auto role = CreatePersonalRole(DB(), user_id_, in);
    ASSERT_TRUE(role) << given;
    EXPECT_EQ(Stored(role->role_id)->color, stored) << "'" << given << "'";
  }
}

TEST_F(PersonalRolesTest, LimitsCountCharacters) {
  std::string name;
  // Each 名 takes three bytes in UTF-8, so the name is 120 characters but 360 bytes. The limit of
  // 100 characters keeps 300 bytes; a limit on bytes would stop after 33 characters and split the
  // next one.
  for (int i = 0; i < 120; ++i) name += "名";
  std::string desc(600, 'd');
  // Trimming has to come before the cut to 64. In the other order the two leading spaces would use
  // up part of the limit and only 62 letters would remain.
  PersonalRoleInput in = Input("  " + std::string(80, 'r') + "  ");
  in.name = name;
  in.description = desc;
  auto role = CreatePersonalRole(DB(), user_id_, in);
  ASSERT_TRUE(role) << role.error().message;
  EXPECT_EQ(role->role_id, std::string(64, 'r'));
  auto stored = Stored(std::string(64, 'r'));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, name.substr(0, 100 * std::string("名").size()));
  EXPECT_EQ(stored->description, std::string(500, 'd'));
}

TEST_F(PersonalRolesTest, CreateChecksInOrderAndWritesNothingOnFailure) {
  struct Case {
    std::string name, prompt, role_id;
    // A flag, not an id: 1 stands for the fixture's user_id_ and 0 for a session without a valid
    // user.
    int64_t user;
    std::string error;
  };
  // The first and last cases break two rules at once, which fixes the order of the checks: the
  // name before the prompt, and the name before the user.
  const Case cases[] = {
      {"   ", "", "c1", 1, "角色名称不能为空"},
      {"n", " \n", "c2", 1, "角色提示词不能为空"},
      {"n", "p", "c3", 0, "当前会话没有有效用户，不能创建个人角色"},
      {"", "p", "c4", 0, "角色名称不能为空"},
  };
  for (const auto& c : cases) {
    PersonalRoleInput in = Input(c.role_id);
    in.name = c.name;
    in.prompt = c.prompt;
    auto role = CreatePersonalRole(DB(), c.user ? user_id_ : 0, in);
    ASSERT_FALSE(role) << c.role_id;
    EXPECT_EQ(role.error().message, c.error);
    EXPECT_FALSE(Stored(c.role_id));
  }
  // Ids outside the id rule are refused as they would be from a client.
  auto bad = CreatePersonalRole(DB(), user_id_, Input("a/../b"));
  // An id that is too long is cut, but one with characters outside the rule is refused and not
  // repaired.
  EXPECT_FALSE(bad);
  EXPECT_FALSE(Stored("a/../b"));
}

TEST_F(PersonalRolesTest, UpsertRefreshesOnlyTheUsersOwnRole) {
  // The id is already taken by a role of another user, so the upsert may neither overwrite that
  // role nor change its owner.
  Role theirs = AddRole("expert", [&](Role& r) { r.created_by = other_id_; });
  auto taken = UpsertPersonalRole(DB(), user_id_, Input("expert"));
  EXPECT_FALSE(taken) << "the id belongs to another user";
  EXPECT_EQ(Stored("expert")->name, theirs.name);
  EXPECT_EQ(Stored("expert")->created_by, other_id_);

  // The values are chosen to differ from what a new role gets. After the refresh, runtime and
  // is_active must be reset, while is_public and voice_id must survive because the input does not
  // carry them.
  AddRole("mine", [&](Role& r) {
    r.created_by = user_id_;
    r.is_public = true;
    r.voice_id = "v";
    r.runtime = "other";
    r.is_active = false;
  });
  PersonalRoleInput in = Input(" mine ");
  in.prompt = "  ";
  auto refused = UpsertPersonalRole(DB(), user_id_, in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "角色名称和提示词不能为空");
  // The row still has the prompt it was added with: the refusal comes before any write.
  EXPECT_EQ(Stored("mine")->prompt, "p");

  in = Input("mine");
  in.color = "#000000";
  in.enabled_skills = {"s"};
  auto refreshed = UpsertPersonalRole(DB(), user_id_, in);
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  auto stored = Stored("mine");
  // The same row id shows that the role was updated in place, not deleted and made again.
  EXPECT_EQ(stored->id, refreshed->id);
  EXPECT_EQ(stored->name, "Helper");
  EXPECT_EQ(stored->color, "#000000");
  EXPECT_EQ(stored->runtime, "zede");
  EXPECT_EQ(stored->enabled_skills_json, R"(["s"])");
  EXPECT_TRUE(stored->is_active);
  EXPECT_TRUE(stored->is_public);
  EXPECT_EQ(stored->voice_id, "v");

  // No role of that id yet: made with the wanted id.
  auto made = UpsertPersonalRole(DB(), user_id_, Input("fresh"));
  ASSERT_TRUE(made);
  EXPECT_EQ(Stored("fresh")->created_by, user_id_);
}

TEST_F(PersonalRolesTest, StringsFromAnyKeepsTrimmedTexts) {
  // Only texts inside an array count. The 3 is dropped, not turned into "3", a plain "a,b" is not
  // split at the comma, and an object gives nothing. Blanks go and repeats stay, as in creation.
  const std::pair<Json, std::vector<std::string>> cases[] = {
      {Json::array({"x", 3, nullptr, " y "}), {"x", "y"}},
      {Json::array({"a", "", " a ", "b"}), {"a", "a", "b"}},
      {"a,b", {}},
      {nullptr, {}},
      {7, {}},
      {Json{{"a", "b"}}, {}},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(StringsFromAny(value), want) << json::Dump(value);
}

TEST_F(PersonalRolesTest, ToolResultShowsTheRoleAsOwned) {
  PersonalRoleInput in = Input("tool-made");
  in.enabled_skills = {"a", " "};
  auto role = CreatePersonalRole(DB(), user_id_, in);
  ASSERT_TRUE(role);
  // The skills are handed over as the caller gave them, blank entry included, and the function
  // does the filtering: the body below lists only "a".
  const std::string text = PersonalRoleToolResult(in.enabled_skills, user_id_, *role);
  const std::string head = "角色已创建：\n";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  // What follows the heading must be one complete JSON document, so the heading is cut off by its
  // byte length before parsing.
  auto body = json::Parse(text.substr(head.size()));
  ASSERT_TRUE(body) << text;
  // Compares the whole object, so a field that is not listed here, such as the prompt, would fail
  // the test if it appeared.
  EXPECT_EQ(*body, (Json{{"color", "#3b82f6"},
                         {"created_by", user_id_},
                         {"description", ""},
                         {"enabled_skills", Json::array({"a"})},
                         {"is_owned", true},
                         {"is_public", false},
                         {"is_shared", false},
                         {"is_system", false},
                         {"name", "Helper"},
                         {"role_id", "tool-made"},
                         {"runtime", "zede"}}));
  // Keys in alphabetical order, two-space indentation.
  EXPECT_NE(text.find("{\n  \"color\": \"#3b82f6\",\n  \"created_by\": "), std::string::npos) << text;
  EXPECT_LT(text.find("\"name\""), text.find("\"role_id\""));
}

}  // namespace
}  // namespace orv::test
