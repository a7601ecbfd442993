#pragma once
// Accounts and requests for the tests of sign-in, current user and settings groups, against a
// real server over its real database.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/auth/password/password.h"
#include "common/identity/user.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"
#include "support/test_server.h"
#include "support/test_support.h"

namespace orv::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
inline Headers AuthHeader(const std::string& value) { return {{"Authorization", value}}; }

inline Json Body(const HttpResponse& r) {
  auto j = json::Parse(r.body);
  return j ? *j : Json();
}
// The body with its keys in the order they were written.
inline Json InOrder(const HttpResponse& r) { return Json::parse(r.body, nullptr, false); }
inline std::vector<std::string> KeysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Parsed as answers are: object keys sorted, so that comparisons do not depend on key order.
inline Json J(std::string_view text) {
  auto j = json::Parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}
inline std::string Detail(const HttpResponse& r) { return json::GetString(Body(r), "detail"); }

struct NewUser {
  std::string username;
  std::string password = "secret123";
  std::string email;
  std::string phone;
  bool active = true;
  std::vector<int64_t> roles;
};

inline int64_t CreateUser(db::Database& db, const NewUser& u) {
  identity::User user;
  user.username = u.username;
  user.email = u.email;
  user.phone = u.phone;
  user.password_hash = *auth::HashPassword(u.password);
  EXPECT_TRUE(db::Insert(db, identity::UserModel(), user)) << u.username;
  if (!u.active) { EXPECT_TRUE(db::UpdateById(db, identity::UserModel(), user.id, {{"is_active", db::V(false)}})); }
  for (auto role : u.roles) EXPECT_TRUE(identity::AddUserRole(db, user.id, role));
  return user.id;
}

inline int64_t CreateRole(db::Database& db, const std::string& code, const std::vector<std::string>& permissions = {},
                          bool active = true) {
  identity::Role role;
  role.name = code;
  role.code = code;
  EXPECT_TRUE(db::Insert(db, identity::RoleModel(), role)) << code;
  if (!active) { EXPECT_TRUE(db::UpdateById(db, identity::RoleModel(), role.id, {{"is_active", db::V(false)}})); }
  for (const auto& code_p : permissions) {
    auto found = db::Query(db, identity::PermissionModel()).Where("code = ?", {db::V(code_p)}).Take();
    int64_t pid = 0;
    if (found && *found) {
      pid = (*found)->id;
    } else {
      identity::Permission p;
      p.name = code_p;
      p.code = code_p;
      EXPECT_TRUE(db::Insert(db, identity::PermissionModel(), p));
      pid = p.id;
    }
    EXPECT_TRUE(identity::AddRolePermission(db, role.id, pid));
  }
  return role.id;
}

inline HttpResponse Login(const TestServer& s, const std::string& username, const std::string& password) {
  Json body = {{"username", username}, {"password", password}};
  return PostJSON(s.URL("/api/auth/login"), json::Dump(body));
}

// The seeded administrator's password: the server made it at its first start and kept it in
// this file of its data folder.
inline std::string AdminPassword(const TestServer& s) {
  std::string kept = ReadFile(s.StaticDir() + "/conf/admin_initial_password.txt");
  while (!kept.empty() && kept.back() == '\n') kept.pop_back();
  return kept;
}

// The access token of a successful sign-in, or empty text.
inline std::string TokenOf(const TestServer& s, const std::string& username, const std::string& password) {
  auto r = Login(s, username, password);
  EXPECT_EQ(r.status, 200) << r.body;
  return json::GetString(Body(r), "access_token");
}

inline HttpResponse Send(const std::string& method, const std::string& url, const Headers& headers,
                         const std::string& body = "") {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = headers;
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;
  return Fetch(req);
}

}  // namespace orv::test
