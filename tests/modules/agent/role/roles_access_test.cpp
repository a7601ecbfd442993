// Who may create, change, delete and use which role.
#include <gtest/gtest.h>

#include "modules/agent/role/role.h"
#include "roles_fixture.h"

namespace orv::test {
namespace {

using agent::role::CanUseRole;
using agent::role::FindUsableRole;

// Covers the refusal of a plain user, the shape of the generated id, and how the new role looks to
// someone who did not make it.
TEST_F(RolesTest, OnlyAnAdministratorCreatesSystemRoles) {
  auto refused = Call("POST", "/api/agent/roles/system", user_, Json{{"name", "Sys"}, {"prompt", "p"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Detail(refused), "仅管理员可操作");

  Json made = As(admin_, "POST", "/api/agent/roles/system", Json{{"name", "Sys"}, {"prompt", "p"}});
  const std::string role_id = made["role_id"].get<std::string>();
  EXPECT_EQ(role_id.rfind("system_", 0), 0u) << role_id;
  // Position 7 is the length of "system_", so the search covers only the rest of the id and finds
  // nothing when that is all digits.
  EXPECT_EQ(role_id.find_first_not_of("0123456789", 7), std::string::npos) << role_id;
  EXPECT_EQ(made["is_system"], true);
  // The administrator who made the role is not recorded as its owner, which is why nobody sees it
  // as owned.
  EXPECT_EQ(made["created_by"], nullptr);

  // Every user sees it, owned by nobody.
  Json seen = Listed(user_, role_id);
  // Fatal, because the fields of a null result are read next.
  ASSERT_FALSE(seen.is_null());
  EXPECT_EQ(seen["created_by"], nullptr);
  EXPECT_EQ(seen["is_owned"], false);
  EXPECT_EQ(Call("GET", "/api/agent/roles", "").status, 401);
}

// Changes and deletes by role kind and caller. user_ owns "mine"; other_ owns the rest of the
// personal roles.
TEST_F(RolesTest, ChangesAndDeletesFollowTheKindOfRole) {
  struct Case {
    const char* role;
    const char* caller;
    const char* method;
    int status;
    const char* detail;
  };
  // Being an administrator gives no rights over personal roles, only over system and preset ones.
  // Nobody may delete a preset, and a plain user is told exactly that instead of getting the
  // general refusal, so the preset check comes before the permission check.
  const Case cases[] = {
      {"mine", "user", "PUT", 200, ""},
      {"mine", "user", "DELETE", 200, ""},
      {"theirs", "user", "PUT", 403, "无权修改此角色"},
      {"theirs", "user", "DELETE", 403, "无权删除此角色"},
      {"theirs-public", "user", "PUT", 403, "无权修改此角色"},
      {"theirs-public", "user", "DELETE", 403, "无权删除此角色"},
      {"theirs-shared", "user", "PUT", 403, "无权修改此角色"},
      {"theirs-shared", "user", "DELETE", 403, "无权删除此角色"},
      {"theirs", "admin", "PUT", 403, "无权修改此角色"},
      {"theirs", "admin", "DELETE", 403, "无权删除此角色"},
      {"sys", "user", "PUT", 403, "无权修改此角色"},
      {"sys", "user", "DELETE", 403, "无权删除此角色"},
      {"sys", "admin", "PUT", 200, ""},
      {"sys", "admin", "DELETE", 200, ""},
      {"preset", "user", "PUT", 403, "无权修改此角色"},
      {"preset", "user", "DELETE", 403, "系统预置角色不能删除"},
      {"preset", "admin", "PUT", 200, ""},
      {"preset", "admin", "DELETE", 403, "系统预置角色不能删除"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + c.caller + " " + c.method);
    // Each case gets a role of its own, such as "sys-admin-PUT", so a role changed or deleted by
    // one case cannot affect another.
    const std::string id = std::string(c.role) + "-" + c.caller + "-" + c.method;
    const std::string role(c.role);
    // The first part of the case name picks the kind of role to insert directly into the database,
    // so the request under test is the first one to touch it.
    if (role == "mine") Personal(id, user_id_);
    else if (role == "theirs") Personal(id, other_id_);
    else if (role == "theirs-public") AddRole(id, [&](Role& r) { r.created_by = other_id_; r.is_public = true; });
    else if (role == "theirs-shared") AddRole(id, [&](Role& r) { r.created_by = other_id_; r.is_shared = true; });
    else if (role == "sys") System(id);
    else Preset(id);

    // DELETE gets the same body as PUT, though only PUT has a use for the new name.
    auto r = Call(c.method, "/api/agent/roles/" + id, std::string(c.caller) == "admin" ? admin_ : user_,
                  Json{{"name", "changed"}});
    EXPECT_EQ(r.status, c.status) << r.body;
    auto stored = Stored(id);
    if (c.status != 200) {
      EXPECT_EQ(Detail(r), c.detail);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->name, id + " name") << "a refused request changes nothing";
    } else if (std::string(c.method) == "PUT") {
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->name, "changed");
    } else {
      EXPECT_EQ(Parse(r), (Json{{"success", true}}));
      EXPECT_FALSE(stored);
    }
  }
}

// Which roles a plain user may list and put to use.
TEST_F(RolesTest, ARoleIsUsableWhenSharedSystemOrOwn) {
  struct Case {
    const char* role_id;
    std::function<void(Role&)> edit;
    bool usable;
  };
  // An inactive role is still usable by its owner. A role with no owner and no flags is usable by
  // nobody here: lacking an owner does not make it a system role.
  const Case cases[] = {
      {"u-own", [&](Role& r) { r.created_by = user_id_; }, true},
      {"u-own-inactive", [&](Role& r) { r.created_by = user_id_; r.is_active = false; }, true},
      {"u-theirs", [&](Role& r) { r.created_by = other_id_; }, false},
      {"u-theirs-public", [&](Role& r) { r.created_by = other_id_; r.is_public = true; }, true},
      {"u-theirs-shared", [&](Role& r) { r.created_by = other_id_; r.is_shared = true; }, true},
      {"u-system", [](Role& r) { r.is_system = true; }, true},
      {"u-preset", [](Role& r) { r.is_system = true; r.is_preset = true; }, true},
      {"u-ownerless", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role_id);
    Role role = AddRole(c.role_id, c.edit);
    // The same answer is asked for three times, from the predicate, the database lookup and the
    // HTTP list. A change to one of them has to be made in the others as well, or a user could see
    // a role that cannot be used.
    EXPECT_EQ(CanUseRole(role, user_id_), c.usable);
    auto found = FindUsableRole(DB(), user_id_, c.role_id);
    // Two levels: the outer result says whether the query worked, the inner one whether a usable
    // role was found.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->has_value(), c.usable);
    Json listed = Listed(user_, c.role_id);
    EXPECT_EQ(!listed.is_null(), c.usable);
    if (!listed.is_null()) {
      // Being usable is not the same as being owned: public, shared and system roles are listed
      // with is_owned false.
      EXPECT_EQ(listed["is_owned"], role.created_by == user_id_);
    }
  }
  // An unknown id is a successful lookup that finds nothing, not an error, and so is the malformed
  // one below, whose quote would end a text literal if it were pasted into SQL.
  auto missing = FindUsableRole(DB(), user_id_, "no-such-role");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto malformed = FindUsableRole(DB(), user_id_, "u-own' OR 1=1");
  ASSERT_TRUE(malformed);
  EXPECT_FALSE(malformed->has_value());
}

TEST_F(RolesTest, RoleIdsFromClientsFollowTheIdRule) {
  const std::string max(64, 'x');
  struct Case {
    Json role_id;
    int status;
  };
  // 64 characters pass and 65 do not. Client ids are taken literally, so " trimmed" is refused for
  // its leading space, whereas CreatePersonalRole trims the id it is given.
  const Case cases[] = {
      {"ok_Id-9", 200},  {max, 200},         {std::string(65, 'y'), 400}, {"", 400},
      {"a b", 400},      {"../etc", 400},    {"角色", 400},               {"a.b", 400},
      {"a/b", 400},      {" trimmed", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::Dump(c.role_id));
    for (const char* path : {"/api/agent/roles", "/api/agent/roles/system"}) {
      Json body = {{"name", "n"}, {"role_id", c.role_id}};
      auto r = Call("POST", path, admin_, body);
      EXPECT_EQ(r.status, c.status) << path << " " << r.body;
      if (c.status == 400) {
        EXPECT_FALSE(Stored(c.role_id.get<std::string>())) << path;
      }
      if (r.status == 200) {
        // Frees the id again, since the same one is posted to the second path next.
        ASSERT_EQ(Call("DELETE", "/api/agent/roles/" + c.role_id.get<std::string>(), admin_).status, 200);
      }
    }
  }
  // A role id that is not text is refused by name; one left out is generated.
  auto not_text = Call("POST", "/api/agent/roles", user_, Json{{"role_id", 5}, {"name", "n"}});
  EXPECT_EQ(not_text.status, 400);
  EXPECT_EQ(Detail(not_text), "请求参数错误：字段 \"role_id\" 应为 string");
  // Only the name is sent, and the generated id has to pass the very rule that client ids are held
  // to.
  Json made = As(user_, "POST", "/api/agent/roles", Json{{"name", "n"}});
  EXPECT_EQ(made["role_id"].get<std::string>().rfind("role_", 0), 0u);
  EXPECT_TRUE(agent::role::IsValidRoleId(made["role_id"].get<std::string>()));

  // The path key follows the same rule.
  for (const char* method : {"PUT", "DELETE"}) {
    // %20 decodes to a space, which the id rule forbids. The 400 shows that the id is checked
    // before the role is looked up.
    auto r = Call(method, "/api/agent/roles/a%20b", user_, Json{{"name", "x"}});
    EXPECT_EQ(r.status, 400) << method;
  }
}

}  // namespace
}  // namespace orv::test
