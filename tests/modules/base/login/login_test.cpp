/*
 * Drives the sign-in, profile, refresh, sign-out and change-password routes over HTTP against a
 * server the fixture owns, and writes users and roles straight into that server's database. The
 * usual path is CreateUser for the row, Login or TokenOf for a token, Bearer for the header, then
 * Get or Post with the status and detail compared. The tests on ended tokens depend on order: a
 * token is issued first, then the event that should end it happens, then the old token is tried
 * again. Two tests step below the routes and call SetPassword, IssueToken or CreateToken
 * themselves to build states that requests alone would reach only by luck.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "common/auth/auth.h"
#include "common/auth/auth_fixture.h"
#include "modules/base/login/account.h"
#include "modules/base/login/login.h"

namespace orv::test {
namespace {

using identity::UserModel;

// GoogleTest builds a new fixture object for each test, so users, tokens and hooks set on server_
// in one test do not reach the next.
class LoginTest : public ::testing::Test {
 protected:
  // Returns the running server's own database, so a row written here is what the next request
  // reads. The reference is good only while server_ lives.
  db::Database& DB() { return *server_.server().Database(); }
  // Takes a Json value, so the body is always well formed. Refusals needs empty and odd bodies and
  // therefore calls PostJSON with raw text.
  HttpResponse Post(const std::string& path, const Json& body, const Headers& headers = {}) {
    return PostJSON(server_.URL(path), json::Dump(body), headers);
  }

  TestServer server_;
};

TEST_F(LoginTest, SignInByUserNamePhoneOrEmail) {
  CreateUser(DB(), {.username = "alice", .password = "alice-pw", .email = "Alice@Example.com", .phone = "13800000001"});
  struct Case {
    const char* login;
    long status;
  } cases[] = {
      {"alice", 200},           {"  alice\t", 200},  {"13800000001", 200}, {"alice@example.com", 200},
      {"ALICE@EXAMPLE.COM", 200}, {"Alice", 401},     {"nobody", 401},
  };
  for (const auto& c : cases) {
    auto r = Login(server_, c.login, "alice-pw");
    EXPECT_EQ(r.status, c.status) << c.login << ": " << r.body;
    // A wrong name gets the same words as a wrong password does in Refusals, so the text does not
    // tell which part failed.
    if (c.status == 401) { EXPECT_EQ(Detail(r), "用户名、邮箱或密码错误"); }
  }

  auto ok = Login(server_, "alice", "alice-pw");
  Json body = Body(ok);
  // Reads the token with the key the server signs with, so the claims below come from a token that
  // key accepts.
  auto claims = auth::ParseToken(server_.server().Settings().Sys.SecretKey, json::GetString(body, "access_token"));
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->Username, "alice");
  // The lifetime is 43200 minutes; times 60 that is 2592000 seconds, or 30 days.
  EXPECT_EQ(*claims->ExpiresAt - *claims->IssuedAt, 43200 * 60);
  EXPECT_EQ(json::GetString(body, "token_type"), "bearer");
  // No gateway is configured: none of its keys appear.
  EXPECT_EQ(KeysOf(InOrder(ok)), (std::vector<std::string>{"access_token", "token_type", "user_info"}));

  // Follows the user id in the token back to the row, which shows that the id is right and that
  // signing in stored last_login.
  auto user = db::FindById(DB(), UserModel(), static_cast<int64_t>(claims->UserID));
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->last_login.has_value());
}

// The answer time must not tell which names have accounts: an unknown name is checked against
// a stand-in hash, as slow as a real one. Measured as a ratio, alternating the two, so that a
// busy machine slows both alike.
TEST_F(LoginTest, AnUnknownNameTakesAsLongAsAWrongPassword) {
  CreateUser(DB(), {.username = "known", .password = "known-pw"});
  using Clock = std::chrono::steady_clock;
  // The braces matter: a duration declared without an initializer holds an indeterminate value,
  // and both totals are added to.
  Clock::duration unknown{}, known{};
  // The clock stops before the status is checked, so only the request is counted. The total is
  // passed by reference and grows over the rounds.
  auto timed = [&](const std::string& name, Clock::duration& total) {
    const auto start = Clock::now();
    auto r = Login(server_, name, "wrong-pw");
    total += Clock::now() - start;
    EXPECT_EQ(r.status, 401) << name;
  };
  // Each round uses a new unknown name, so an answer remembered for one name could not shorten the
  // later rounds.
  for (int i = 0; i < 6; ++i) {
    timed("nobody-" + std::to_string(i), unknown);
    timed("known", known);
  }
  // Both totals become double first. Dividing the integer durations would truncate, and a ratio of
  // 0.9 would read as 0.
  const double ratio = std::chrono::duration<double>(unknown) / std::chrono::duration<double>(known);
  // Only the lower side is bounded, with a wide margin for noise: if the known name took 600 ms in
  // total, the unknown ones must take at least 180 ms. A slower unknown name passes.
  EXPECT_GE(ratio, 0.3) << "unknown " << std::chrono::duration<double, std::milli>(unknown).count() << " ms, known "
                        << std::chrono::duration<double, std::milli>(known).count() << " ms";
}

// The login "second" matches two rows: the phone of the user created first and the name of the
// other. Only the row with the lower id is tried, so first's password signs in and the real owner
// of the name is refused with the right password.
TEST_F(LoginTest, PhoneEqualToAnotherUserNameTriesTheLowerId) {
  CreateUser(DB(), {.username = "first", .password = "first-pw", .phone = "second"});
  CreateUser(DB(), {.username = "second", .password = "second-pw"});
  EXPECT_EQ(Login(server_, "second", "first-pw").status, 200);
  EXPECT_EQ(Login(server_, "second", "second-pw").status, 401);
}

// The first two cases fix the order of checks: the password comes before the active flag. A
// disabled account answers 403 only to someone who knows its password; a wrong one gets the
// ordinary 401.
TEST_F(LoginTest, Refusals) {
  CreateUser(DB(), {.username = "off", .password = "off-pass", .active = false});
  struct Case {
    const char* name;
    std::string body;
    long status;
    const char* detail;
  } cases[] = {
      {"disabled, right password", R"({"username":"off","password":"off-pass"})", 403, "用户已禁用"},
      {"disabled, wrong password", R"({"username":"off","password":"nope!!"})", 401, "用户名、邮箱或密码错误"},
      {"blank user name", R"({"username":"  ","password":"x"})", 400, "请输入用户名或邮箱和密码"},
      {"no password", R"({"username":"off"})", 400, "请输入用户名或邮箱和密码"},
      {"empty body", "", 400, "请求参数错误"},
      {"not an object", "[1]", 400, "请求参数错误"},
      {"password as number", R"({"username":"off","password":123456})", 400, "请求参数错误：字段 \"password\" 应为 string"},
  };
  for (const auto& c : cases) {
    // The body goes out as raw text, since an empty body cannot be produced by dumping a Json
    // value.
    auto r = PostJSON(server_.URL("/api/auth/login"), c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(Detail(r), c.detail) << c.name;
  }
}

// The roles are linked as writers, then readers, but must come back in id order. Permissions are
// merged in that same order without repeats: doc:read and doc:list from readers, then only
// doc:write from writers.
TEST_F(LoginTest, ProfileShowsRolesAndPermissions) {
  const int64_t readers = CreateRole(DB(), "readers", {"doc:read", "doc:list"});
  const int64_t writers = CreateRole(DB(), "writers", {"doc:read", "doc:write"});
  CreateUser(DB(), {.username = "ann", .roles = {writers, readers}});
  CreateUser(DB(), {.username = "bare"});

  auto ann_response = Get(server_.URL("/api/auth/me"), Bearer(TokenOf(server_, "ann", "secret123")));
  auto ann = Body(ann_response);
  // In the format string a doubled brace prints one brace and {} takes a role id, because the ids
  // are known only at run time.
  EXPECT_EQ(ann["roles"], J(fmt::format(R"([{{"id":{},"name":"readers","code":"readers"}},)"
                                                  R"({{"id":{},"name":"writers","code":"writers"}}])",
                                                  readers, writers)));
  EXPECT_EQ(ann["permissions"], J(R"(["doc:read","doc:list","doc:write"])"));
  EXPECT_TRUE(ann["department"].is_null());
  EXPECT_TRUE(ann["invite_code"].is_null());
  // Checks the order of the keys as well as their presence, so adding or moving a member in the
  // answer fails here.
  EXPECT_EQ(KeysOf(InOrder(ann_response)), (std::vector<std::string>{"id", "username", "employee_number", "real_name", "email", "phone",
                                            "avatar", "department", "roles", "permissions", "invite_code"}));

  // A user without roles gets empty lists, not null or missing keys.
  auto bare = Body(Get(server_.URL("/api/auth/me"), Bearer(TokenOf(server_, "bare", "secret123"))));
  EXPECT_EQ(bare["roles"], Json::array());
  EXPECT_EQ(bare["permissions"], Json::array());

  // The seeded administrator, given one more role with permissions, still shows only "*".
  auto admin = db::Query(DB(), UserModel()).Where("username = 'admin'").First();
  ASSERT_TRUE(admin);
  // The writers role brings doc:read and doc:write; if they were merged in, the list below would
  // have three entries instead of one.
  ASSERT_TRUE(identity::AddUserRole(DB(), admin->id, writers));
  auto login = Body(Login(server_, "admin", AdminPassword(server_)));
  EXPECT_EQ(login["user_info"]["permissions"], Json::array({"*"}));
}

TEST_F(LoginTest, RefreshAndLogout) {
  CreateUser(DB(), {.username = "rita"});
  const std::string token = TokenOf(server_, "rita", "secret123");

  auto refreshed = Post("/api/auth/refresh", Json::object(), Bearer(token));
  ASSERT_EQ(refreshed.status, 200);
  Json body = Body(refreshed);
  EXPECT_EQ(json::GetString(body, "token_type"), "bearer");
  EXPECT_EQ(Get(server_.URL("/api/auth/me"), Bearer(json::GetString(body, "access_token"))).status, 200);
  // Without a bearer token there is nothing to refresh, and the answer is 401, unlike sign-out
  // below.
  EXPECT_EQ(Post("/api/auth/refresh", Json::object()).status, 401);

  // Sign-out gives the same success for no token, an unreadable one and a valid one. The valid one
  // is what ends the session checked afterwards.
  for (const Headers& h : {Headers{}, Bearer("broken"), Bearer(token)}) {
    auto out = Post("/api/auth/logout", Json::object(), h);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(Body(out), J(R"({"success":true,"message":"操作成功"})"));
  }
  // Signing out ended the token and the one refreshed from it.
  for (const auto& ended : {token, json::GetString(body, "access_token")}) {
    auto me = Get(server_.URL("/api/auth/me"), Bearer(ended));
    EXPECT_EQ(me.status, 401);
    EXPECT_EQ(Detail(me), "Invalid token");
  }
}

// Sign-out, a password change and an administrator's reset end every token the user holds,
// those issued within the same second included, while a sign-in right after works at once and
// other users keep theirs. The answers of the routes stay as they were.
TEST_F(LoginTest, SignOutAndNewPasswordsEndTheTokensIssuedBefore) {
  // Signed in once before the loop and used by the reset case, so the administrator's token must
  // survive the earlier cases ending other users' tokens.
  const Headers admin = Bearer(TokenOf(server_, "admin", AdminPassword(server_)));
  CreateUser(DB(), {.username = "bystander"});
  const Headers bystander = Bearer(TokenOf(server_, "bystander", "secret123"));
  struct Case {
    const char* name;
    // Each case ends the session in its own way and uses only the argument it needs: the owner's
    // headers, or the user id when the administrator acts.
    std::function<HttpResponse(const Headers& own, int64_t id)> end;
    const char* password_after;
  } cases[] = {
      {"sign-out", [&](const Headers& own, int64_t) { return Post("/api/auth/logout", Json::object(), own); },
       "first-pw"},
      {"password change",
       [&](const Headers& own, int64_t) {
         return Post("/api/auth/change-password", {{"old_password", "first-pw"}, {"new_password", "second-pw"}}, own);
       },
       "second-pw"},
      {"administrator's reset",
       [&](const Headers&, int64_t id) {
         // The request carries no password; the reset itself sets the one listed below, which the
         // later sign-in relies on.
         return Post("/api/users/" + std::to_string(id) + "/reset-password", Json::object(), admin);
       },
       "123456"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "owner" + std::to_string(++n);
    // Every case gets its own user, because the one before has lost its tokens and may have a new
    // password.
    const int64_t id = CreateUser(DB(), {.username = name, .password = "first-pw"});
    const std::string signed_in = TokenOf(server_, name, "first-pw");
    // Refreshing gives the user a second live token, so the loop below can show that ending one
    // session ends both.
    auto refreshed = Post("/api/auth/refresh", Json::object(), Bearer(signed_in));
    ASSERT_EQ(refreshed.status, 200);
    const std::string refreshed_token = json::GetString(Body(refreshed), "access_token");

    auto ended = c.end(Bearer(signed_in), id);
    ASSERT_EQ(ended.status, 200) << ended.body;
    EXPECT_TRUE(json::GetBool(Body(ended), "success"));
    for (const auto& old : {signed_in, refreshed_token}) {
      auto me = Get(server_.URL("/api/auth/me"), Bearer(old));
      EXPECT_EQ(me.status, 401);
      EXPECT_EQ(Detail(me), "Invalid token");
      // An ended token must not be refreshed either, or its holder could trade it for a working
      // one.
      EXPECT_EQ(Post("/api/auth/refresh", Json::object(), Bearer(old)).status, 401);
    }

    // Signs in with no pause, so the new token may share its second with the ended ones. A rule
    // that compared whole seconds alone could not tell them apart.
    const std::string again = TokenOf(server_, name, c.password_after);
    EXPECT_EQ(Get(server_.URL("/api/auth/me"), Bearer(again)).status, 200) << "a sign-in right after the end";
    EXPECT_EQ(Get(server_.URL("/api/auth/me"), bystander).status, 200);
  }
}

// A token is tied to the user row it was issued from. A sign-in reads the row, then checks the
// password for a while: a password change that commits meanwhile must end the token it then
// issues, whatever second that happens in. Seen from outside, an old password that signed in
// during the change never gives a token that works after both answered.
TEST_F(LoginTest, ASignInOverlappingAPasswordChangeKeepsNoValidToken) {
  // Plays the overlap by hand, step by step: read the row, change the password, then issue a token
  // from the copy read before. This gives the same order on every run, which racing threads cannot
  // promise.
  const int64_t id = CreateUser(DB(), {.username = "overlap", .password = "first-pw"});
  auto read_before = db::FindById(DB(), UserModel(), id);
  ASSERT_TRUE(read_before);
  ASSERT_TRUE(base::login::SetPassword(DB(), id, "second-pw"));
  // The slow check ends in a later second than the change.
  const auto next_second = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now());
  // Waits past the next full second, so a change at 10.3 is followed by a token at about 11.02. By
  // time alone that token looks newer than the change, so it must be refused because of the row it
  // came from.
  std::this_thread::sleep_until(next_second + std::chrono::milliseconds(20));
  auto late = auth::IssueToken(server_.server().Settings(), *read_before);
  ASSERT_TRUE(late);
  auto me = Get(server_.URL("/api/auth/me"), Bearer(*late));
  EXPECT_EQ(me.status, 401) << "a token from the row before the change works after it";
  // The counterpart: a token from the row as it is now works, so the refusal above is not a
  // general failure.
  EXPECT_EQ(Get(server_.URL("/api/auth/me"), Bearer(TokenOf(server_, "overlap", "second-pw"))).status, 200);

  // Through the routes: sign-ins with the old password racing the change.
  for (int round = 0; round < 6; ++round) {
    const std::string name = "racer" + std::to_string(round);
    CreateUser(DB(), {.username = name, .password = "first-pw"});
    const Headers own = Bearer(TokenOf(server_, name, "first-pw"));
    // Sized before the threads start, so each thread writes its own element and nothing is
    // reallocated; no lock is needed.
    std::vector<std::string> tokens(3);
    std::vector<std::thread> signing;
    for (size_t i = 0; i < tokens.size(); ++i) {
      // The index is captured by value, since the loop changes i while earlier threads still run.
      signing.emplace_back([&, i] {
        // Starts the three sign-ins after 0, 15 and 30 ms, to spread them over the time the change
        // takes.
        std::this_thread::sleep_for(std::chrono::milliseconds(15 * static_cast<int>(i)));
        auto r = Login(server_, name, "first-pw");
        if (r.status == 200) tokens[i] = json::GetString(Body(r), "access_token");
      });
    }
    auto changed =
        Post("/api/auth/change-password", {{"old_password", "first-pw"}, {"new_password", "second-pw"}}, own);
    // Joins before the assertion: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable terminates the program. Joining also makes the tokens ready to read.
    for (auto& t : signing) t.join();
    ASSERT_EQ(changed.status, 200) << changed.body;
    for (const auto& token : tokens) {
      // An empty slot means the old password was already refused, which is as good an outcome as a
      // token that no longer works.
      if (token.empty()) continue;
      EXPECT_EQ(Get(server_.URL("/api/auth/me"), Bearer(token)).status, 401) << "round " << round;
    }
  }
}

// Tokens issued before the user row carried a generation still read: the stamp's second
// decides for them, as it did.
TEST_F(LoginTest, TokensWithoutAGenerationAreEndedByTheStamp) {
  const int64_t id = CreateUser(DB(), {.username = "legacy", .password = "first-pw"});
  const std::string& key = server_.server().Settings().Sys.SecretKey;
  // Built with CreateToken from an id and a name, not from a user row, so it carries no
  // generation; the next check confirms that.
  const std::string old = *auth::CreateToken(key, static_cast<uint64_t>(id), "legacy", std::chrono::minutes(5));
  EXPECT_FALSE(auth::ParseToken(key, old)->Generation);
  // The token has to work first, otherwise the 401 after the change would prove nothing.
  EXPECT_EQ(Get(server_.URL("/api/auth/me"), Bearer(old)).status, 200);
  ASSERT_TRUE(base::login::SetPassword(DB(), id, "second-pw"));
  EXPECT_EQ(Get(server_.URL("/api/auth/me"), Bearer(old)).status, 401);
}

TEST_F(LoginTest, ChangePassword) {
  CreateUser(DB(), {.username = "pat", .password = "old-password"});
  const Headers auth = Bearer(TokenOf(server_, "pat", "old-password"));

  // Length checks come before the token check.
  auto short_pw = Post("/api/auth/change-password", {{"old_password", "x"}, {"new_password", "12345"}});
  // This request had no token and still gets 400, not 401.
  EXPECT_EQ(short_pw.status, 400);
  EXPECT_EQ(Detail(short_pw), "密码长度不能少于6位");
  // 73 bytes is one over the limit; the accepted password further down has exactly 72.
  auto long_pw = Post("/api/auth/change-password", {{"old_password", "x"}, {"new_password", std::string(73, 'a')}}, auth);
  EXPECT_EQ(long_pw.status, 400);
  EXPECT_EQ(Detail(long_pw), "密码长度不能超过72字节");
  // Six characters pass the length check, so the missing token is now what gets refused. This also
  // shows that the lower limit is inclusive.
  EXPECT_EQ(Post("/api/auth/change-password", {{"old_password", "x"}, {"new_password", "123456"}}).status, 401);

  auto wrong_old = Post("/api/auth/change-password", {{"old_password", "nope"}, {"new_password", "123456"}}, auth);
  // A wrong old password is 400 rather than 401, because the token itself is valid.
  EXPECT_EQ(wrong_old.status, 400);
  EXPECT_EQ(Detail(wrong_old), "旧密码错误");

  const std::string longest(72, 'z');
  auto changed = Post("/api/auth/change-password", {{"old_password", "old-password"}, {"new_password", longest}}, auth);
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(json::GetString(Body(changed), "message"), "密码修改成功");
  // Both directions are tried: the old password stops working and the 72-byte one signs in.
  EXPECT_EQ(Login(server_, "pat", "old-password").status, 401);
  EXPECT_EQ(Login(server_, "pat", longest).status, 200);
}

TEST_F(LoginTest, StepsOfOtherModulesNeverFailSignIn) {
  CreateUser(DB(), {.username = "hooked"});
  std::vector<std::string> calls;
  // Taken by reference, so the functions set below are the ones the running server calls. They are
  // set before the first request.
  auto& hooks = server_.server().Services().Get<base::login::SignInHooks>();
  hooks.gateway_login = [&](const db::DB&, const identity::User& u) {
    calls.push_back("gateway " + u.username);
    base::login::GatewayLogin g;
    g.base_url = "http://gateway.test";
    g.default_model = "model-a";
    // The hook reports a failure together with a URL and a model. Sign-in must still answer 200
    // and pass both values on.
    g.error = "gateway unreachable";
    return g;
  };
  hooks.activate_user = [&](const identity::User& u) { calls.push_back("activate " + u.username); };
  hooks.deactivate_user = [&](int64_t) { calls.push_back("deactivate"); };

  auto r = Login(server_, "hooked", "secret123");
  const Headers auth = Bearer(json::GetString(Body(r), "access_token"));
  Get(server_.URL("/api/auth/me"), auth);
  Post("/api/auth/logout", Json::object(), auth);

  ASSERT_EQ(r.status, 200);
  // Compared with a sign-in without a gateway, two keys are added at the end; the error text is
  // not among them.
  EXPECT_EQ(KeysOf(InOrder(r)), (std::vector<std::string>{"access_token", "token_type", "user_info", "newapi_base_url",
                                                          "newapi_default_model"}));
  // The list covers all three requests in order: the gateway is asked once, before the first
  // activation, and deactivation comes last.
  EXPECT_EQ(calls, (std::vector<std::string>{"gateway hooked", "activate hooked", "activate hooked", "deactivate"}));
}

}  // namespace
}  // namespace orv::test
