// No request leaves the install without an enabled administrator: whatever would take away the
// last one (the role itself, its activity, the user's link to it, the user's activity or
// account) is refused with 409 and changes nothing, and administration goes on working. With a
// second administrator the same requests go through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/backoffice_fixture.h"

namespace orv::test {
namespace {

class LastAdministratorTest : public BackofficeTest {
 protected:
  void SetUp() override {
    BackofficeTest::SetUp();
    auto role = db::Query(DB(), identity::RoleModel()).Where("code = ?", {db::V("admin")}).First();
    ASSERT_TRUE(role);
    admin_role_ = std::to_string(role->id);
  }

  struct Change {
    std::string name;
    std::string method;
    std::string path;
    Json body;
  };
  std::vector<Change> Changes() const {
    const std::string me = "/api/users/" + std::to_string(admin_id_);
    return {
        {"deleting the administrator role", "DELETE", "/api/roles/" + admin_role_, nullptr},
        {"deactivating the role", "PUT", "/api/roles/" + admin_role_, {{"is_active", false}}},
        {"taking the role from the user", "POST", me + "/roles", {{"role_ids", Json::array()}}},
        {"updating the user without the role", "PUT", me, {{"role_ids", Json::array()}}},
        {"disabling the user", "PUT", me, {{"is_active", false}}},
        {"deleting the user", "DELETE", me, nullptr},
    };
  }

  HttpResponse Send(const Change& c, const std::string& token) {
    return c.body.is_null() ? Call(c.method, c.path, token) : Call(c.method, c.path, token, c.body);
  }
  HttpResponse Send(const Change& c) { return Send(c, admin_); }

  std::string admin_role_;
};

TEST_F(LastAdministratorTest, WhatWouldRemoveTheLastAdministratorIsRefused) {
  for (const auto& c : Changes()) {
    auto r = Send(c);
    EXPECT_EQ(r.status, 409) << c.name << ": " << r.body;
    EXPECT_NE(Detail(r).find("管理员"), std::string::npos) << c.name << ": " << r.body;
    EXPECT_EQ(Call("GET", "/api/users", admin_).status, 200) << c.name << ": administration goes on";
  }
  const Json role = Ok("GET", "/api/roles/" + admin_role_);
  EXPECT_EQ(role["is_active"], true);
  // The role's permissions do not make an administrator: changing them is no loss.
  const Json permission = Ok("POST", "/api/permissions", {{"name", "P"}, {"code", "p"}});
  Ok("POST", "/api/roles/" + admin_role_ + "/permissions", {{"permission_ids", {permission["id"]}}});
  EXPECT_EQ(Call("GET", "/api/users", admin_).status, 200);
}

TEST_F(LastAdministratorTest, WithASecondAdministratorTheSameChangesGoThrough) {
  Ok("POST", "/api/users/" + std::to_string(user_id_) + "/roles", {{"role_ids", {std::stoll(admin_role_)}}});
  for (const auto& c : Changes()) {
    if (c.name == "deleting the administrator role" || c.name == "deactivating the role") continue;
    // Sent by the second administrator: a disabled user's sign-ins end with the change.
    auto r = Send(c, user_);
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    if (c.name == "deleting the user") continue;
    // Back to an administrator for the next change, by the other one.
    auto restored = Call("PUT", "/api/users/" + std::to_string(admin_id_), user_,
                         Json{{"is_active", true}, {"role_ids", {std::stoll(admin_role_)}}});
    EXPECT_EQ(restored.status, 200) << c.name << ": " << restored.body;
  }
  EXPECT_EQ(Call("GET", "/api/users", user_).status, 200) << "the second administrator goes on";
}

}  // namespace
}  // namespace orv::test
