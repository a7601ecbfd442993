/*
 * Handles sign-in, profile, token refresh, sign-out and password change for an existing account.
 * Sign-in finds the user, checks the password, issues a token and then runs the optional hooks
 * that other modules placed in SignInHooks; sign-out ends the tokens and runs the opposite hooks.
 * Info turns a user with loaded roles into the summary that sign-in and profile share. Register
 * mounts these handlers and passes the same group on for the open account routes.
 */
#include "modules/base/login/login.h"

#include <fmt/format.h>

#include "common/auth/auth.h"
#include "common/auth/password/password.h"
#include "common/auth/request.h"
#include "common/response/envelope.h"
#include "common/response/response.h"
#include "modules/base/login/account.h"
#include "common/identity/user.h"
#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::base::login {
namespace {

using contract::Access;
using contract::ModuleContext;
using identity::User;

// Stands for the request body in the route table; HandleLogin reads the two keys itself, so names
// here and there must agree.
struct Credentials {
  std::string username, password;
};
BOOST_DESCRIBE_STRUCT(Credentials, (), (username, password))
const db::RecordFields<Credentials>& Fields(const Credentials*) {
  static const db::RecordFields<Credentials> f = {
      {&Credentials::username, {.doc = "user name, phone or e-mail", .required = true}},
      {&Credentials::password, {.required = true}},
  };
  return f;
}

// As with Credentials, this describes the body for the route table, and HandleChangePassword reads
// the keys on its own.
struct PasswordChange {
  std::string old_password, new_password;
};
BOOST_DESCRIBE_STRUCT(PasswordChange, (), (old_password, new_password))

struct InfoRole {
  int64_t id = 0;
  std::string name, code;
};
BOOST_DESCRIBE_STRUCT(InfoRole, (), (id, name, code))

// The signed-in user as the sign-in and profile routes answer it.
struct UserInfo {
  int64_t id = 0;
  std::string username, employee_number, real_name, email, phone, avatar;
  Json department;
  std::vector<InfoRole> roles;           // by id
  std::vector<std::string> permissions;  // ["*"] for an administrator
  Json invite_code;
};
BOOST_DESCRIBE_STRUCT(UserInfo, (), (id, username, employee_number, real_name, email, phone, avatar, department, roles,
                                     permissions, invite_code))
const db::RecordFields<UserInfo>& Fields(const UserInfo*) {
  static const db::RecordFields<UserInfo> f = {
      {&UserInfo::department, {.doc = "always null"}},
      {&UserInfo::invite_code, {.doc = "always null"}},
  };
  return f;
}

// The answer of a refresh: just the token, without the user summary that SignedIn adds.
struct TokenAnswer {
  std::string access_token;
  std::string token_type = "bearer";
};
BOOST_DESCRIBE_STRUCT(TokenAnswer, (), (access_token, token_type))

struct SignedIn {
  std::string access_token;
  std::string token_type = "bearer";
  UserInfo user_info;
  // Optional, so that an unset value leaves its key out of the answer instead of sending an empty
  // one; HandleLogin sets each of them when the gateway supplied something.
  std::optional<std::string> newapi_token_key, newapi_base_url;
  std::optional<Json> newapi_models;
  std::optional<std::string> newapi_default_model;
};
BOOST_DESCRIBE_STRUCT(SignedIn, (), (access_token, token_type, user_info, newapi_token_key, newapi_base_url,
                                     newapi_models, newapi_default_model))
const db::RecordFields<SignedIn>& Fields(const SignedIn*) {
  static const db::RecordFields<SignedIn> f = {
      {&SignedIn::newapi_token_key, {.omit_absent = true, .doc = "the model gateway's key, in hybrid mode"}},
      {&SignedIn::newapi_base_url, {.omit_absent = true}},
      {&SignedIn::newapi_models, {.omit_absent = true, .doc = "the gateway's model list"}},
      {&SignedIn::newapi_default_model, {.omit_absent = true}},
  };
  return f;
}

// Declared ahead because HandleLogin uses it before its definition near the end.
UserInfo Info(const User& user);

// The hook may be unset, and calling an empty std::function throws, hence the test.
void Activate(const ModuleContext& m, const User& user) {
  if (auto& activate = m.Service<SignInHooks>().activate_user) activate(user);
}

// The one user whose user name or phone is the text, or whose e-mail matches it in any letter
// case; the lowest id when several do. Roles and permissions loaded.
Result<std::optional<User>> FindSignInUser(db::Executor& ex, const std::string& name) {
  // The text is lower-cased for the e-mail comparison alone; user name and phone must match
  // exactly. One text may be the name of one user and the phone of another, so the order by id
  // decides which account is meant.
  auto user = db::Query(ex, identity::UserModel())
                  .Where("\"username\" = ? OR \"phone\" = ? OR LOWER(\"email\") = ?",
                         {db::V(name), db::V(name), db::V(str::ToLower(name))})
                  .Order("\"id\"")
                  .Take();
  // An error and an empty result go back unchanged; roles are loaded for a real match.
  if (!user || !*user) return user;
  auto roles = auth::LoadRolesWithPermissions(ex, (*user)->id);
  if (!roles) return Fail(roles.error());
  (*user)->roles = std::move(*roles);
  return user;
}

// Checked against the password when no account matches, so that an unknown name takes as long
// to refuse as a wrong password: the answer time must not tell which names exist. A hash of the
// cost of HashPassword, written out here so that no start spends a hashing on it.
constexpr std::string_view kDummyHash = "$2b$10$YimMRxen9SJlld7dGQcYa.zhK99buCM2oOwLRbwZ44Vdc.hzWS/hu";

Result<Json> HandleLogin(const ModuleContext& m, http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto username = auth::BodyString(*body, "username");
  auto password = auth::BodyString(*body, "password");
  if (!username || !password) return Fail(response::BadRequest(std::string(auth::kBadBody)));
  // The name is trimmed but the password is not, as in registration, so spaces typed into a
  // password count.
  const std::string name = str::Trim(*username);
  if (name.empty() || password->empty())
    return Fail(response::BadRequest("请输入用户名或邮箱和密码"));

  auto found = FindSignInUser(*m.db, name);
  if (!found) return Fail(found.error());
  // The view points into the user held by "found", which must stay alive and unchanged until the
  // check below is done.
  const std::string_view hash = *found ? std::string_view((*found)->password_hash) : kDummyHash;
  // CheckPassword must stay on the left: with the operands swapped, an unknown name would skip the
  // hashing and be refused sooner. Both cases share one message.
  if (!auth::CheckPassword(hash, *password) || !*found)
    return Fail(response::Unauthorized("用户名、邮箱或密码错误"));
  User& user = **found;
  // Tested after the password, so someone who does not know it cannot learn that the account is
  // disabled.
  if (!user.is_active) return Fail(response::Forbidden("用户已禁用"));

  const Time now = Time::Now();
  // A failed write does not stop the sign-in; the user in memory then keeps the former time, in
  // step with the row.
  if (db::UpdateById(*m.db, identity::UserModel(), user.id, {{"last_login", db::V(now.DBText())}})) user.last_login = now;

  // Issued before the hooks run, so a failure here opens no gateway account and activates nobody.
  auto token = auth::IssueToken(m.settings, user);
  if (!token) return Fail(token.error());

  // Without a hook this keeps its empty defaults, and no gateway field appears in the answer.
  GatewayLogin gateway;
  if (auto& gateway_login = m.Service<SignInHooks>().gateway_login) {
    // The hook runs inside the request, so sign-in waits for it. Its error is logged, and whatever
    // members it did fill are still used below.
    gateway = gateway_login(m.db, user);
    if (gateway.error) log::Printf("登录时 NewAPI 自动开户失败 user_id={}: {}", user.id, *gateway.error);
  }
  Activate(m, user);

  SignedIn out;
  out.access_token = *token;
  out.user_info = Info(user);
  if (!gateway.token_key.empty()) out.newapi_token_key = gateway.token_key;
  if (!gateway.base_url.empty()) out.newapi_base_url = gateway.base_url;
  if (gateway.models.is_array() && !gateway.models.empty()) out.newapi_models = gateway.models;
  if (!gateway.default_model.empty()) out.newapi_default_model = gateway.default_model;
  return record::ToJson(out);
}

// Activating here as well covers a client that returns with a token it already holds and does not
// pass through HandleLogin.
Result<Json> HandleMe(const ModuleContext& m, http::Request&, const User& user) {
  Activate(m, user);
  return ToInfo(user);
}

// Issues a further token from the same settings as sign-in. The token that came with the request
// is not ended here.
Result<Json> HandleRefresh(const ModuleContext& m, http::Request&, const User& user) {
  auto token = auth::IssueToken(m.settings, user);
  if (!token) return Fail(token.error());
  return record::ToJson(TokenAnswer{*token});
}

Result<Json> HandleLogout(const ModuleContext& m, http::Request& r) {
  auto user = auth::CurrentUser(m, r);
  // Without a valid token there is nothing to end, so the client gets its success and can forget
  // the token.
  if (!user) return response::ApiResponse(true, "操作成功");
  // A failure is logged and the hooks below still run, so the desktop is released and the runs are
  // ended in that case too.
  if (auto ended = auth::EndTokens(*m.db, user->id); !ended)
    log::Printf("sign-out: ending the tokens of user_id={} failed: {}", user->id, ended.error().message);
  auto& hooks = m.Service<SignInHooks>();
  // The user was read before EndTokens ran, so this is the generation of the sign-ins being ended;
  // reading it again here could give a newer one.
  if (hooks.end_sign_in_runs) hooks.end_sign_in_runs(user->id, user->token_generation);
  if (hooks.deactivate_user) hooks.deactivate_user(user->id);
  return response::ApiResponse(true, "操作成功");
}

Result<Json> HandleChangePassword(const ModuleContext& m, http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto old_password = auth::BodyString(*body, "old_password");
  auto new_password = auth::BodyString(*body, "new_password");
  if (!old_password || !new_password)
    return Fail(response::BadRequest(std::string(auth::kBadBody)));
  // The new password is judged before the caller is identified, so a bad one is answered with 400
  // even when the token is missing or expired.
  if (auto bad = CheckNewPasswordLength(*new_password); !bad) return Fail(bad.error());

  auto user = auth::CurrentUser(m, r);
  if (!user) return Fail(user.error());
  // A valid token is not enough: the old password must match too. The refusal is a 400, not a 401,
  // since the sign-in itself is in order.
  if (!auth::CheckPassword(user->password_hash, *old_password))
    return Fail(response::BadRequest("旧密码错误"));
  // This ends the caller's tokens as well, including the one sent with this request, so the client
  // has to sign in again.
  if (auto saved = SetPassword(*m.db, user->id, *new_password); !saved) return Fail(saved.error());
  return response::ApiResponse(true, "密码修改成功");
}

}  // namespace

namespace {

// Expects the user's roles and their permissions to be loaded; without them both lists come out
// empty. The projection copies the plain columns, and the roles are then rebuilt in order of id.
UserInfo Info(const User& user) {
  UserInfo info = record::Project<UserInfo>(user);
  info.roles.clear();
  // Pointers are sorted because the user is const and its roles need not be copied; they stay
  // valid as long as the user does.
  std::vector<const identity::Role*> roles;
  for (const auto& role : user.roles) roles.push_back(&role);
  std::stable_sort(roles.begin(), roles.end(), [](auto* a, auto* b) { return a->id < b->id; });
  for (const auto* role : roles) info.roles.push_back(record::Project<InfoRole>(*role));

  for (const auto* role : roles) {
    if (role->code == identity::kAdminRoleCode) {
      // Replaces whatever earlier roles had added, and the loop ends, so the star stands alone
      // wherever the administrator role comes in the order.
      info.permissions = {"*"};
      break;
    }
    std::vector<const identity::Permission*> held;
    for (const auto& p : role->permissions) held.push_back(&p);
    std::stable_sort(held.begin(), held.end(), [](auto* a, auto* b) { return a->id < b->id; });
    for (const auto* p : held) {
      // Keeps the first occurrence of a code. If role 1 holds a and b and role 2 holds b and c,
      // the list is a, b, c.
      if (p->code.empty() || std::find(info.permissions.begin(), info.permissions.end(), p->code) != info.permissions.end())
        continue;
      info.permissions.push_back(p->code);
    }
  }
  return info;
}

}  // namespace

Json ToInfo(const User& user) { return record::ToJson(Info(user)); }

// Open routes run without a sign-in, and signed-in routes receive the user as a handler argument.
// The two own-check routes look the user up themselves, which lets them choose their answer when
// there is none.
void Register(contract::Group group, const ModuleContext& ctx) {
  group.Post("/login", Access::kOpen, HandleLogin)
      .Does("Login", "Signs in with a user name and password and answers an access token")
      .Takes<Credentials>().Answers<SignedIn>()
      .Fails(401, "A user name and password that do not match an enabled account");
  group.Get("/me", Access::kSignedIn, HandleMe)
      .Does("Me", "The signed-in user, with roles and permissions")
      .Answers<UserInfo>();
  group.Post("/refresh", Access::kSignedIn, HandleRefresh)
      .Does("Refresh", "A fresh access token for the signed-in user")
      .TakesNothing().Answers<TokenAnswer>();
  // Sign-out answers with or without a valid token; a password change reads its body first.
  group.Post("/logout", Access::kOwnCheck, HandleLogout)
      .Does("Logout", "Signs the caller out: their tokens stop working")
      .TakesNothing().Answers<record::Message>();
  group.Post("/change-password", Access::kOwnCheck, HandleChangePassword)
      .Does("ChangePassword", "Changes the caller's password and signs their tokens out")
      .Takes<PasswordChange>().Answers<record::Message>();
  RegisterAccountRoutes(group, ctx);
}

}  // namespace orv::base::login
