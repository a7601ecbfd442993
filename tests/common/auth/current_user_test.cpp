/*
 * Drives the server's /api/auth/me over HTTP to settle which Authorization headers name a user and
 * which are refused. Local tokens are signed here with the server's own key. Remote tokens travel
 * behind a "hybrid:" prefix, and the server puts them to a fake platform that confirms what a test
 * has passed to Accept. A confirmed remote token becomes a row named hybrid_ plus an identity, so
 * the tests also read the server's database to see what was written, or that nothing was.
 */
#include <gtest/gtest.h>

#include "common/auth/auth.h"
#include "common/auth/codec.h"
#include "fakes/remote_platform.h"
#include "common/auth/auth_fixture.h"

namespace orv::test {
namespace {

using identity::User;
using identity::UserModel;

// The header a client sends for a remote-platform token.
std::string HybridHeader(const std::string& remote_token) {
  // The whole remote token is encoded once more, so the dots of a JWT do not show in the header.
  // The server has to undo this before it asks the platform, which then sees the plain token.
  return "Bearer hybrid:" + auth::Base64URLRaw(remote_token);
}

// A remote token shaped like a JSON Web Token with the given claims (the signature is the
// remote platform's business).
std::string RemoteJWT(const std::string& claims_json) {
  // Header and claims are encoded one by one and joined by dots. The last segment is fixed text,
  // so acceptance rests on Accept and not on a signature.
  return auth::Base64URLRaw(R"({"alg":"HS256"})") + "." + auth::Base64URLRaw(claims_json) + ".sig";
}

// A failed query and an absent row both come back as nullopt, so a caller cannot tell the two
// apart.
std::optional<User> UserNamed(db::Database& db, const std::string& name) {
  auto u = db::Query(db, UserModel()).Where("username = ?", {db::V(name)}).Take();
  return u ? *u : std::nullopt;
}

// GoogleTest builds a new fixture object for each TEST_F, so tokens accepted by one test's fake
// platform are unknown to the next.
class CurrentUserTest : public ::testing::Test {
 protected:
  CurrentUserTest() : server_("remote_platform_url = " + remote_.URL() + "\n") {}

  // The header value goes out exactly as given, blanks and wrong prefixes included; the refusal
  // cases depend on that.
  HttpResponse Me(const std::string& authorization) {
    return Get(server_.URL("/api/auth/me"), AuthHeader(authorization));
  }
  db::Database& DB() { return *server_.server().Database(); }
  // The running server's own secret: a token signed with it passes as one the server issued.
  const std::string& Key() { return server_.server().Settings().Sys.SecretKey; }

  // Must stay declared before server_: members are built in this order, and server_'s settings
  // line needs the address of a fake that already exists. Destruction runs the other way, so the
  // server goes first.
  fakes::RemotePlatform remote_;
  TestServer server_;
};

TEST_F(CurrentUserTest, LocalTokenAnswers) {
  const int64_t alice = CreateUser(DB(), {.username = "alice"});
  const int64_t bob = CreateUser(DB(), {.username = "bob"});
  const int64_t carol = CreateUser(DB(), {.username = "carol"});
  // Carol keeps her row but is inactive, while bob's row is removed. The two must answer
  // differently: 403 for a disabled user, 401 for a missing one.
  ASSERT_TRUE(db::UpdateById(DB(), UserModel(), carol, {{"is_active", db::V(false)}}));
  ASSERT_TRUE(db::DeleteWhere(DB(), UserModel(), "id = ?", {db::V(bob)}));
  // An empty key stands for the server's own key. A negative lifetime puts the expiry in the past:
  // -5 gives a token that ended five seconds before it was issued.
  auto token = [&](int64_t id, const std::string& key = "", int lifetime = 600) {
    return *auth::CreateToken(key.empty() ? Key() : key, id, "x", std::chrono::seconds(lifetime));
  };

  // The detail text tells two stages apart: "Missing bearer token" when no token is found behind
  // the exact, case-sensitive prefix, "Invalid token" when one is found but does not verify. For
  // status 200 the detail is not compared.
  struct Case {
    const char* name;
    std::string header;
    long status;
    const char* detail;
  } cases[] = {
      {"no header", "", 401, "Missing bearer token"},
      {"prefix alone", "Bearer ", 401, "Missing bearer token"},
      {"prefix and blanks", "Bearer    ", 401, "Missing bearer token"},
      {"lower-case prefix", "bearer " + token(alice), 401, "Missing bearer token"},
      {"bare token", token(alice), 401, "Missing bearer token"},
      {"garbage", "Bearer not-a-token", 401, "Invalid token"},
      {"signed with another key", "Bearer " + token(alice, "another key"), 401, "Invalid token"},
      {"expired", "Bearer " + token(alice, "", -5), 401, "Invalid token"},
      {"deleted user", "Bearer " + token(bob), 401, "Invalid token user"},
      {"unknown user id", "Bearer " + token(987654), 401, "Invalid token user"},
      {"disabled user", "Bearer " + token(carol), 403, "User is disabled"},
      {"valid, blanks around the token", "Bearer  " + token(alice) + " ", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Me(c.header);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(Detail(r), c.detail) << c.name;
    } else {
      // The token itself carries the name "x", so "alice" shows that the answer comes from the
      // database row and not from the claims.
      EXPECT_EQ(json::GetString(Body(r), "username"), "alice") << c.name;
    }
  }
}

TEST_F(CurrentUserTest, LocalUserComesWithRolesAndPermissions) {
  const int64_t role = CreateRole(DB(), "auditor", {"logs:read", "logs:export"});
  const int64_t id = CreateUser(DB(), {.username = "dave", .roles = {role}});
  // Calls the function directly instead of over HTTP, to inspect the role and permission objects
  // it loads.
  auto user = auth::CurrentUser(server_.server().Context(),
                                "Bearer " + *auth::CreateToken(Key(), id, "dave", std::chrono::minutes(5)));
  ASSERT_TRUE(user);
  ASSERT_EQ(user->roles.size(), 1u);
  EXPECT_EQ(user->roles[0].code, "auditor");
  ASSERT_EQ(user->roles[0].permissions.size(), 2u);
  // CreateRole added logs:read first. By code logs:export would sort before it, so the expected
  // order is that of adding, not the alphabet.
  EXPECT_EQ(user->roles[0].permissions[0].code, "logs:read");
  EXPECT_FALSE(auth::IsAdmin(*user));
}

TEST(IsAdmin, NeedsAnActiveRoleCodedExactlyAdmin) {
  auto role = [](std::string code, bool active) {
    identity::Role r;
    r.code = std::move(code);
    r.is_active = active;
    return r;
  };
  User user;
  EXPECT_FALSE(auth::IsAdmin(user));
  // Each role misses by one thing: letter case, a trailing blank, or being inactive.
  user.roles = {role("Admin", true), role("admin ", true), role("admin", false)};
  EXPECT_FALSE(auth::IsAdmin(user));
  // The three near misses stay in the list, so one matching role is enough whatever stands beside
  // it.
  user.roles.push_back(role("admin", true));
  EXPECT_TRUE(auth::IsAdmin(user));
}

TEST_F(CurrentUserTest, RemoteTokenConfirmedMapsToShadowUser) {
  // The id is a JSON number and the name has blanks around it; the row must hold "hybrid_12345"
  // and the trimmed name.
  const std::string remote = RemoteJWT(R"({"user_id":12345,"name":" Remote Person ","email":"r@example.com"})");
  remote_.Accept(remote);

  auto r = Me(HybridHeader(remote));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::GetString(Body(r), "username"), "hybrid_12345");
  EXPECT_EQ(Body(r)["roles"], Json::array());
  // The platform must receive the decoded token behind "Bearer ", without the hybrid prefix.
  EXPECT_EQ(remote_.Seen().back(), "Bearer " + remote);

  auto shadow = UserNamed(DB(), "hybrid_12345");
  ASSERT_TRUE(shadow);
  EXPECT_EQ(shadow->real_name, "Remote Person");
  EXPECT_EQ(shadow->email, "r@example.com");
  EXPECT_TRUE(shadow->is_active);
  EXPECT_EQ(auth::HybridRemoteAuthorization(server_.server().Context(), shadow->id), "Bearer " + remote);
  // Shadow accounts have no password: sign-in with the marker text fails.
  EXPECT_EQ(Login(server_, "hybrid_12345", "hybrid-remote-user").status, 401);

  // Later claims never change the row; the stored authorization follows the latest token.
  const std::string renamed = RemoteJWT(R"({"user_id":12345,"name":"Other Name","email":"new@example.com"})");
  // The same user_id leads to the same row, so only the stored authorization may differ after this
  // request.
  remote_.Accept(renamed);
  ASSERT_EQ(Me(HybridHeader(renamed)).status, 200);
  auto again = UserNamed(DB(), "hybrid_12345");
  EXPECT_EQ(again->id, shadow->id);
  EXPECT_EQ(again->real_name, "Remote Person");
  EXPECT_EQ(again->email, "r@example.com");
  EXPECT_EQ(auth::HybridRemoteAuthorization(server_.server().Context(), shadow->id), "Bearer " + renamed);

  // Clearing drops the stored authorization only; the user row stays and is used again below.
  auth::ClearHybridRemoteAuthorization(server_.server().Context(), shadow->id);
  EXPECT_EQ(auth::HybridRemoteAuthorization(server_.server().Context(), shadow->id), "");

  // An administrator may disable the shadow account like any other.
  ASSERT_TRUE(db::UpdateById(DB(), UserModel(), shadow->id, {{"is_active", db::V(false)}}));
  // 403 and not 401: the platform still confirms this token, and the refusal comes from the row's
  // is_active.
  auto disabled = Me(HybridHeader(remote));
  EXPECT_EQ(disabled.status, 403);
  EXPECT_EQ(Detail(disabled), "User is disabled");
}

// Signing out ends the shadow user's local tokens; the remote token itself is the remote
// platform's to end.
TEST_F(CurrentUserTest, SignOutLeavesRemoteTokensToTheRemotePlatform) {
  const std::string remote = RemoteJWT(R"({"user_id":"r-1"})");
  remote_.Accept(remote);
  // Refreshing with a remote token yields a local access token for the shadow user, so one user
  // now holds both kinds.
  auto refreshed = PostJSON(server_.URL("/api/auth/refresh"), "{}", AuthHeader(HybridHeader(remote)));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const std::string local = json::GetString(Body(refreshed), "access_token");
  ASSERT_EQ(Me("Bearer " + local).status, 200);

  // The sign-out is sent with the remote header, yet it must end the local token too, since both
  // belong to one shadow user.
  ASSERT_EQ(PostJSON(server_.URL("/api/auth/logout"), "{}", AuthHeader(HybridHeader(remote))).status, 200);
  EXPECT_EQ(Me(HybridHeader(remote)).status, 200);
  EXPECT_EQ(Me("Bearer " + local).status, 401);
}

// The username is built from an identity claim, with uid ahead of sub, keeping letters and digits:
// "ab.c-d_e" becomes "abcde". The identity part is cut at 48 characters, so 60 times x leaves 48.
// When nothing usable remains, the first 24 hex digits of a SHA-256 take its place. Without a name
// claim, real_name falls back to a fixed text.
TEST_F(CurrentUserTest, RemoteIdentityNames) {
  // With no claims to read, the digest is taken over the token itself.
  const std::string opaque = "opaque-remote-token";
  // None of these characters is kept in a username, so the digest is taken over the claim, not
  // over the token. The same person thus keeps one account when the token changes.
  const std::string chinese_sub = "张三";
  struct Case {
    const char* name;
    std::string token;
    std::string username;
    std::string real_name;
  } cases[] = {
      {"not a JWT", opaque, "hybrid_" + auth::Sha256Hex(opaque).substr(0, 24), "远程用户"},
      {"sub with dots and hyphens", RemoteJWT(R"({"sub":"ab.c-d_e","username":"neo"})"), "hybrid_abcde", "neo"},
      {"uid before sub", RemoteJWT(R"({"uid":"u1","sub":"s1","real_name":"Real"})"), "hybrid_u1", "Real"},
      {"Chinese sub", RemoteJWT(R"({"sub":"张三"})"), "hybrid_" + auth::Sha256Hex(chinese_sub).substr(0, 24), "远程用户"},
      {"long identity", RemoteJWT(R"({"sub":")" + std::string(60, 'x') + R"("})"), "hybrid_" + std::string(48, 'x'),
       "远程用户"},
  };
  for (const auto& c : cases) {
    // Without this the platform would not confirm the token, and the answer would be 401 before a
    // name is built.
    remote_.Accept(c.token);
    auto r = Me(HybridHeader(c.token));
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(json::GetString(Body(r), "username"), c.username) << c.name;
    EXPECT_EQ(json::GetString(Body(r), "real_name"), c.real_name) << c.name;
  }
}

TEST_F(CurrentUserTest, RemoteTokenRefusals) {
  // Never passed to Accept, so it is well formed but unconfirmed.
  const std::string refused = RemoteJWT(R"({"sub":"nobody"})");
  struct Case {
    const char* name;
    std::string header;
  } cases[] = {
      {"nothing after the prefix", "Bearer hybrid:"},
      {"not base64url", "Bearer hybrid:***"},
      {"only blanks inside", HybridHeader("   ")},
      {"not confirmed", HybridHeader(refused)},
  };
  // All four causes share one status and one detail, so the client is not told which step refused.
  for (const auto& c : cases) {
    auto r = Me(c.header);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(Detail(r), "Invalid hybrid token") << c.name;
  }
  // A refused token must leave no account behind; its sub would have produced this name.
  EXPECT_FALSE(UserNamed(DB(), "hybrid_nobody"));
}

TEST(CurrentUserRemoteOff, UnreachableOrUnsetPlatformRefuses) {
  const std::string remote = "some-remote-token";
  // The first setting points at a port where no platform is expected to listen, the second leaves
  // the address empty. Both must refuse rather than let the token through unconfirmed.
  for (const std::string& ini : {std::string("remote_platform_url = http://127.0.0.1:") + std::to_string(FreePort()) + "\n",
                                std::string("remote_platform_url =\n")}) {
    TestServer server(ini);
    auto r = Get(server.URL("/api/auth/me"), AuthHeader(HybridHeader(remote)));
    EXPECT_EQ(r.status, 401) << ini;
    EXPECT_EQ(Detail(r), "Invalid hybrid token") << ini;
    // In LIKE the underscore matches any single character, so the pattern covers a little more
    // than the hybrid_ prefix; a count of 0 still proves that no shadow user was made.
    auto count = db::Query(*server.server().Database(), UserModel()).Where("username LIKE 'hybrid_%'").Count();
    EXPECT_EQ(*count, 0) << ini;
  }
}

TEST_F(CurrentUserTest, AgentGroupAnswersNotFoundForUnservedPaths) {
  // Sent without an Authorization header: the unserved path must answer 404, not ask for a
  // sign-in.
  auto r = Get(server_.URL("/api/agent/no-such-module"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Detail(r), "Not Found");
}

}  // namespace
}  // namespace orv::test
