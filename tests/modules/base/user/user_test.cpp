/*
 * Exercises user administration over HTTP: creating, updating, disabling and listing users, their
 * roles and permissions, password resets, sign-in and what users may change about themselves. The
 * fixture supplies an administrator and a plain user with a token for each, and the helper class
 * adds sign-in, role creation and role id lookup. Most tests create a user, change it through one
 * route and check the effect through another, often by signing in. Where a refusal must leave no
 * row behind, the database is queried directly.
 */
#include <gtest/gtest.h>

#include "support/backoffice_fixture.h"

namespace orv::test {
namespace {

class UserAdminTest : public BackofficeTest {
 protected:
  // Passes one more settings line to the fixture. The reset test below signs in with the password
  // configured here, so the two have to agree.
  UserAdminTest() : BackofficeTest("user_reset_password = 246810") {}

  // Returns the whole response and not the parsed body, so a test can check a refused sign-in as
  // easily as an accepted one.
  HttpResponse Login(const std::string& name, const std::string& password) {
    return PostJSON(server_.URL("/api/auth/login"), json::Dump(Json{{"username", name}, {"password", password}}));
  }

  // Creates the permissions first, since the role refers to them by id, and returns the id of the
  // new role. Each code doubles as the name. The permissions are made anew on every call, so a
  // code should be passed once per test.
  int64_t MakeRole(const std::string& code, const std::vector<std::string>& perm_codes = {}) {
    Json ids = Json::array();
    for (const auto& c : perm_codes) ids.push_back(Ok("POST", "/api/permissions", {{"name", c}, {"code", c}})["id"]);
    return Ok("POST", "/api/roles", {{"name", code}, {"code", code}, {"permission_ids", ids}})["id"].get<int64_t>();
  }

  // Keeps the order the server gave, so comparing the result checks the sorting as well as the
  // members.
  std::vector<int64_t> RoleIds(const Json& user) {
    std::vector<int64_t> ids;
    for (const auto& r : user["roles"]) ids.push_back(r["id"].get<int64_t>());
    return ids;
  }
};

// An administrator creates a user and gives them a role; the user signs in, is refused the
// administrative route, and an uploaded JPEG comes back byte for byte from its URL.
TEST_F(UserAdminTest, AdministratorSetsUpUserWhoStaysOutOfAdministration) {
  const int64_t role = MakeRole("staff");
  Json created = Ok("POST", "/api/users", {{"username", "lin"}, {"password", "linpass1"}, {"email", "lin@x.cn"}});
  const int64_t id = created["id"].get<int64_t>();
  EXPECT_EQ(created["roles"], Json::array());
  EXPECT_EQ(created["is_active"], true);
  EXPECT_FALSE(created.contains("password_hash"));
  Ok("POST", "/api/users/" + std::to_string(id) + "/roles", {{"role_ids", {role}}});
  EXPECT_EQ(RoleIds(Ok("GET", "/api/users/" + std::to_string(id))), std::vector<int64_t>{role});

  auto login = Login("lin", "linpass1");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = json::GetString(Parse(login), "access_token");
  // The token is a valid one. The answer is therefore 403, for lack of rights, and not 401.
  auto refused = Call("POST", "/api/users", token, Json{{"username", "x1"}, {"password", "secret123"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Detail(refused), "仅管理员可操作");

  // The explicit length of 12 keeps the zero bytes of the header, where a plain C string would end
  // at the first one. The content starts like a JPEG although the name and the declared type below
  // say PNG, so the expected type can only come from the bytes.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01", 12) + std::string(2000, '\x5A');
  auto [type, body] = Multipart({{"file", "x.PNG", "image/png", jpeg}});
  auto up = Call("POST", "/api/file/upload", admin_, body, type);
  ASSERT_EQ(up.status, 200) << up.body;
  Json f = Parse(up);
  EXPECT_EQ(f["file_type"], ".jpg");
  EXPECT_EQ(f["mime_type"], "image/jpeg");
  auto fetched = Get(server_.URL(f["url"].get<std::string>()));
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, jpeg);
}

// A disable is a sign-out: the tokens issued before it stay refused once the user is enabled
// again, while a sign-in after that works and other users keep theirs.
TEST_F(UserAdminTest, ADisableEndsTheTokensIssuedBefore) {
  Json u = Ok("POST", "/api/users", {{"username", "paused"}, {"password", "secret123"}});
  Ok("POST", "/api/users", {{"username", "other"}, {"password", "secret123"}});
  const std::string path = "/api/users/" + std::to_string(u["id"].get<int64_t>());
  // Both tokens must be issued before the disable. One is to die with it, and the other shows that
  // the disable reaches one user only.
  const std::string before = json::GetString(Parse(Login("paused", "secret123")), "access_token");
  const std::string others = json::GetString(Parse(Login("other", "secret123")), "access_token");
  ASSERT_EQ(Call("GET", "/api/auth/me", before).status, 200);

  Ok("PUT", path, {{"is_active", false}});
  // While the user is disabled the exact status is left open. Once the user is enabled again the
  // old token must be refused with 401 in particular.
  EXPECT_NE(Call("GET", "/api/auth/me", before).status, 200);
  Ok("PUT", path, {{"is_active", true}});
  auto again = Call("GET", "/api/auth/me", before);
  EXPECT_EQ(again.status, 401) << "a token from before the disable works again";
  EXPECT_EQ(Detail(again), "Invalid token");

  auto login = Login("paused", "secret123");
  ASSERT_EQ(login.status, 200);
  EXPECT_EQ(Call("GET", "/api/auth/me", json::GetString(Parse(login), "access_token")).status, 200);
  EXPECT_EQ(Call("GET", "/api/auth/me", others).status, 200);
}

TEST_F(UserAdminTest, CreateRules) {
  Json active = Ok("POST", "/api/users", {{"username", "a1"}, {"password", "secret123"}});
  EXPECT_EQ(active["is_active"], true);
  Json disabled = Ok("POST", "/api/users", {{"username", "a2"}, {"password", "secret123"}, {"is_active", false}});
  EXPECT_EQ(disabled["is_active"], false);

  auto taken = Call("POST", "/api/users", admin_, Json{{"username", "a1"}, {"password", "other123"}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(Detail(taken), "username 已存在");
  // Counts the rows in the database itself, because the 409 alone would not show whether a second
  // row had been written.
  EXPECT_EQ(*db::Query(DB(), identity::UserModel()).Where("username = ?", {db::V("a1")}).Count(), 1);

  // Nobody has this name yet, so the 400 is about the name itself. A name already in use gives
  // 409, as above.
  auto reserved = Call("POST", "/api/users", admin_, Json{{"username", "Hybrid_abc"}, {"password", "secret123"}});
  EXPECT_EQ(reserved.status, 400);

  // Each body fails in its own way: a number as name, a negative role id, a string as department,
  // an array in place of an object, and text that is not JSON. They share the opening words of the
  // message, so only the start is compared.
  for (const char* bad : {R"({"username":5})", R"({"username":"b","role_ids":[-1]})", R"({"username":"b","department_id":"3"})",
                          "[]", "not json"}) {
    auto r = Call("POST", "/api/users", admin_, std::string(bad));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(Detail(r).starts_with("请求参数错误")) << bad << ": " << r.body;
  }
}

// bcrypt reads 72 bytes; a longer password would be stored cut short and the rest ignored.
TEST_F(UserAdminTest, PasswordsOverSeventyTwoBytesAreRefused) {
  // The cases sit on both sides of the limit: 72 bytes pass and 73 are refused. The password is
  // made of one-byte characters, so its length in characters equals its length in bytes.
  struct Case {
    std::string name;
    size_t bytes;
    long status;
  } cases[] = {{"len72", 72, 200}, {"len73", 73, 400}, {"len200", 200, 400}};
  for (const auto& c : cases) {
    const std::string password(c.bytes, 'p');
    auto r = Call("POST", "/api/users", admin_, Json{{"username", c.name}, {"password", password}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(Detail(r), "密码长度不能超过72字节") << c.name;
      // A refused create must leave no user behind.
      EXPECT_EQ(*db::Query(DB(), identity::UserModel()).Where("username = ?", {db::V(c.name)}).Count(), 0);
    } else {
      EXPECT_EQ(Login(c.name, password).status, 200) << c.name;
      // One byte less than the accepted password fails, which shows that the last byte takes part
      // in the check.
      EXPECT_EQ(Login(c.name, password.substr(0, 71)).status, 401) << c.name;
    }
  }
}

// An update carries the whole record, except that absent roles and is_active stay.
TEST_F(UserAdminTest, UpdateReplacesFieldsAndRolesOnlyWhenGiven) {
  const int64_t r1 = MakeRole("r1");
  const int64_t r2 = MakeRole("r2");
  // The role ids are given out of order and with one unknown id. The answer lists the two real
  // roles in ascending id order and drops 999.
  Json u = Ok("POST", "/api/users", {{"username", "wu"}, {"password", "secret123"}, {"email", "wu@x.cn"},
                                     {"phone", "139"}, {"department_id", 7}, {"role_ids", {r2, r1, 999}}});
  const std::string path = "/api/users/" + std::to_string(u["id"].get<int64_t>());
  EXPECT_EQ(RoleIds(u), (std::vector<int64_t>{r1, r2}));
  EXPECT_EQ(u["department_id"], 7);

  // The body names the phone and the flag alone. The email becomes "" and the department null,
  // while the roles stay because their key is absent.
  Json changed = Ok("PUT", path, {{"phone", "138"}, {"is_active", false}});
  EXPECT_EQ(changed["email"], "");
  EXPECT_EQ(changed["phone"], "138");
  EXPECT_EQ(changed["department_id"], nullptr);
  EXPECT_EQ(changed["is_active"], false);
  EXPECT_EQ(RoleIds(changed), (std::vector<int64_t>{r1, r2}));

  // A null list of roles counts as absent and keeps both, and the omitted flag stays false. The
  // empty array in the next update does clear the roles.
  Json kept = Ok("PUT", path, {{"role_ids", nullptr}});
  EXPECT_EQ(kept["is_active"], false);
  EXPECT_EQ(RoleIds(kept).size(), 2u);
  EXPECT_EQ(RoleIds(Ok("PUT", path, {{"role_ids", Json::array()}})), std::vector<int64_t>{});

  EXPECT_EQ(Call("PUT", "/api/users/999", admin_, Json::object()).status, 404);
  EXPECT_EQ(Detail(Call("PUT", "/api/users/abc", admin_, Json::object())), "路径参数错误");
}

// The name and the password stay what the create made them: an update takes neither, and the
// document's update body does not offer them.
TEST_F(UserAdminTest, AnUpdateLeavesTheNameAndThePassword) {
  Json u = Ok("POST", "/api/users", {{"username", "lin"}, {"password", "secret123"}});
  Ok("PUT", "/api/users/" + std::to_string(u["id"].get<int64_t>()),
     {{"username", "lin2"}, {"password", "changed123"}, {"phone", "137"}});
  // The update was answered as a success although it named both fields, so signing in is what
  // shows that neither was taken over.
  EXPECT_EQ(Login("lin", "secret123").status, 200);
  EXPECT_NE(Login("lin2", "changed123").status, 200);

  Json doc = json::Parse(Get(server_.URL("/openapi.json")).body).value_or(Json());
  Json& schemas = doc["components"]["schemas"];
  auto body_of = [&](const std::string& method) {
    // The request body is given as a reference into the document's schemas. The text after the
    // last slash is the schema's name, under which its properties are looked up.
    const std::string ref = doc["paths"]["/api/users/{user_id}"][method]["requestBody"]["content"]["application/json"]
                               ["schema"]["$ref"];
    return schemas[ref.substr(ref.rfind('/') + 1)]["properties"];
  };
  const Json update = body_of("put");
  EXPECT_FALSE(update.contains("username")) << update;
  EXPECT_FALSE(update.contains("password")) << update;
  EXPECT_TRUE(update.contains("phone") && update.contains("role_ids") && update.contains("is_active")) << update;
}

TEST_F(UserAdminTest, EffectivePermissionsKeepCodesBesideWildcard) {
  const int64_t other = MakeRole("writer", {"doc.write", "doc.read"});
  // Role 1 is the seeded administrator role, which brings the wildcard. The wildcard comes first,
  // and the codes of the other role follow in the order in which they were created, not
  // alphabetically.
  Json u = Ok("POST", "/api/users", {{"username", "boss"}, {"password", "secret123"}, {"role_ids", {other, 1}}});
  const std::string id = std::to_string(u["id"].get<int64_t>());
  EXPECT_EQ(Ok("GET", "/api/users/" + id + "/permissions"), Json({"*", "doc.write", "doc.read"}));
  // Sign-in shows an administrator the wildcard alone.
  auto login = Login("boss", "secret123");
  EXPECT_EQ(Parse(login)["user_info"]["permissions"], Json({"*"}));
  // The plain user has no role here, and the answer is an empty array and not null.
  EXPECT_EQ(Ok("GET", "/api/users/" + std::to_string(user_id_) + "/permissions"), Json::array());
  EXPECT_EQ(Call("GET", "/api/users/999/permissions", admin_).status, 404);
}

TEST_F(UserAdminTest, ResetPasswordUsesTheConfiguredPassword) {
  const std::string path = "/api/users/" + std::to_string(user_id_) + "/reset-password";
  EXPECT_EQ(Ok("POST", path), Json({{"message", "操作成功"}, {"success", true}}));
  // The old password has to stop working as well as the configured one start working.
  EXPECT_EQ(Login("plain", "secret123").status, 401);
  EXPECT_EQ(Login("plain", "246810").status, 200);
  // Resetting or deleting an unknown user reports success, while reading the permissions of one is
  // answered 404.
  EXPECT_EQ(Ok("POST", "/api/users/999/reset-password")["success"], true);
  EXPECT_EQ(Ok("DELETE", "/api/users/999")["success"], true);
}

TEST_F(UserAdminTest, OwnAvatarAndDisplayName) {
  // Builds 64 characters of three bytes each in UTF-8, 192 bytes in all, so a limit that counted
  // bytes would refuse the name.
  const std::string cjk64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "名";
    return s;
  }();
  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  // The first name has 68 characters as sent and 64 once the blanks around it are trimmed, so
  // trimming comes before counting. A 65th real character is refused, and a name of blanks counts
  // as empty.
  const std::vector<Case> cases = {
      {{{"real_name", "  " + cjk64 + "  "}}, 200, ""},
      {{{"real_name", cjk64 + "名"}}, 400, "昵称不能超过 64 个字符"},
      {{{"real_name", "   "}}, 400, "昵称不能为空"},
      {{{"real_name", 3}}, 400, "请求参数错误：字段 \"real_name\" 应为 string"},
  };
  for (const auto& c : cases) {
    // The path carries no user id: the change applies to the owner of the token.
    auto r = Call("POST", "/api/users/real-name", user_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.detail.empty()) { EXPECT_EQ(Detail(r), c.detail); }
  }
  ASSERT_EQ(Call("POST", "/api/users/avatar", user_, Json{{"avatar_url", "/static/a.png"}}).status, 200);

  Json mine = Parse(Call("GET", "/api/users/" + std::to_string(user_id_), user_));
  // The refused cases came after the accepted one, so this also shows that they changed nothing.
  EXPECT_EQ(mine["real_name"], cjk64);
  EXPECT_EQ(mine["avatar"], "/static/a.png");
  Json admin = Ok("GET", "/api/users/" + std::to_string(admin_id_));
  // The administrator's record has to stay untouched by what the plain user set.
  EXPECT_NE(admin["avatar"], "/static/a.png");
  EXPECT_NE(admin["real_name"], cjk64);
}

TEST_F(UserAdminTest, ListPagesAndFixedAnswers) {
  // The role created first gets the smaller id although its code sorts later. Giving them to the
  // user in reverse order below lets the list prove that it sorts by id.
  const int64_t first = MakeRole("zeta"), second = MakeRole("alpha");
  Ok("POST", "/api/users/" + std::to_string(user_id_) + "/roles", {{"role_ids", {second, first}}});
  // A page size above the limit is cut to 1000, and page 0 is taken as page 1.
  Json page = Ok("GET", "/api/users?page_size=5000&page=0");
  EXPECT_EQ(page["page_size"], 1000);
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["total"], 2);
  // In the list a role carries its code, id and name and nothing more.
  EXPECT_EQ(page["items"][0]["roles"], Json::parse(R"([{"code":"admin","id":1,"name":"管理员"}])"));
  EXPECT_EQ(page["items"][1]["id"], user_id_);
  EXPECT_EQ(RoleIds(page["items"][1]), (std::vector<int64_t>{first, second}));  // each user's own, by id

  auto tpl = Call("GET", "/api/users/template/download", admin_);
  EXPECT_EQ(tpl.body, "username,real_name,email,phone\n");
  EXPECT_EQ(tpl.Header("Content-Type"), "text/plain; charset=utf-8");
  // Nothing is uploaded here, and the answer is a valid result without rows.
  EXPECT_EQ(Ok("POST", "/api/users/import/validate"), Json::parse(R"({"errors":[],"rows":[],"valid":true})"));
}

}  // namespace
}  // namespace orv::test
