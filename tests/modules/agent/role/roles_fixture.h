/*
 * Puts roles and sessions straight into the database and reads them back, while As and Listed go
 * through the HTTP routes. A test can so set up a role without passing the routes' own checks, and
 * then compare an answer with the stored row. SetUp has to run before the helpers, as they use its
 * database and tokens. The checks inside the helpers are non-fatal: a failure is recorded and the
 * test goes on.
 */
#pragma once
// A real server with an administrator, two plain users and roles written straight into its
// database.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "modules/agent/model/role.h"
#include "modules/agent/model/session.h"
#include "platform/crypto/crypto.h"
#include "support/backoffice_fixture.h"

namespace orv::test {

class RolesTest : public BackofficeTest {
 protected:
  using Role = agent::model::Role;

  void SetUp() override {
    BackofficeTest::SetUp();
    other_id_ = InsertUser("other", "secret456");
    other_ = Token(other_id_, "other");
  }

  // The defaults are filled in first and edit runs last, so a test can override any of them.
  Role AddRole(const std::string& role_id, const std::function<void(Role&)>& edit = {}) {
    Role r;
    r.role_id = role_id;
    r.name = role_id + " name";
    r.prompt = "p";
    r.runtime = "zede";
    r.enabled_skills_json = "[]";
    if (edit) edit(r);
    // Only the listed columns are written; a field that edit sets outside this list would not
    // reach the row.
    EXPECT_TRUE(db::InsertColumns(DB(), agent::model::RoleModel(), r,
                                  {"role_id", "name", "prompt", "runtime", "enabled_skills_json", "is_system",
                                   "is_preset", "is_public", "is_shared", "is_active", "created_by", "avatar_url", "color",
                                   "description", "voice_id"}));
    return r;
  }
  Role Personal(const std::string& role_id, int64_t owner) {
    return AddRole(role_id, [&](Role& r) { r.created_by = owner; });
  }
  Role System(const std::string& role_id) {
    return AddRole(role_id, [](Role& r) { r.is_system = true; });
  }
  Role Preset(const std::string& role_id) {
    return AddRole(role_id, [](Role& r) {
      r.is_system = true;
      r.is_preset = true;
    });
  }

  // A missing row is an empty optional and no failure, which lets a test check that a role is
  // gone. Only a failing query is recorded.
  std::optional<Role> Stored(const std::string& role_id) {
    auto r = db::Query(DB(), agent::model::RoleModel()).Where("role_id = ?", {db::V(role_id)}).Take();
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  agent::model::Session AddSession(int64_t user_id, const std::string& role_id) {
    agent::model::Session s;
    s.session_id = crypto::RandomUUID();
    s.user_id = user_id;
    s.name = "s";
    s.role_id = role_id;
    // The copied name and avatar differ from those of the role, so a test can tell which copy an
    // update rewrote.
    s.role_name = "copied name";
    s.role_avatar_url = "old.png";
    s.last_activity = Time::Now();
    EXPECT_TRUE(agent::model::InsertSession(DB(), s));
    return s;
  }
  agent::model::Session StoredSession(const std::string& session_id) {
    auto s = db::Query(DB(), agent::model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).First();
    EXPECT_TRUE(s);
    return s.value_or(agent::model::Session{});
  }

  // The answer must be 200; returned parsed.
  Json As(const std::string& token, const std::string& method, const std::string& path, const Json& body = nullptr) {
    // A null body means a request without one, so a JSON null cannot be sent through this helper.
    auto r = body.is_null() ? Call(method, path, token) : Call(method, path, token, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return Parse(r);
  }

  // The listed role of that role_id, or null.
  Json Listed(const std::string& token, const std::string& role_id) {
    for (const auto& r : As(token, "GET", "/api/agent/roles")) {
      if (r["role_id"] == role_id) return r;
    }
    return nullptr;
  }

  int64_t other_id_ = 0;
  std::string other_;
};

}  // namespace orv::test
