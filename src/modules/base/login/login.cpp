#include "modules/base/login/login.h"

#include <fmt/format.h>

#include "common/auth/auth.h"
#include "common/auth/password/password.h"
#include "common/auth/request.h"
#include "common/response/envelope.h"
#include "common/response/response.h"
#include "modules/base/login/account.h"
#include "common/identity/user.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::base::login {
namespace {

using contract::Access;
using contract::ModuleContext;
using identity::User;

void Activate(const ModuleContext& m, const User& user) {
  if (auto& activate = m.Service<SignInHooks>().activate_user) activate(user);
}

// The one user whose user name or phone is the text, or whose e-mail matches it in any letter
// case; the lowest id when several do. Roles and permissions loaded.
Result<std::optional<User>> FindSignInUser(db::Executor& ex, const std::string& name) {
  auto user = db::Query(ex, identity::UserModel())
                  .Where("\"username\" = ? OR \"phone\" = ? OR LOWER(\"email\") = ?",
                         {db::V(name), db::V(name), db::V(str::ToLower(name))})
                  .Order("\"id\"")
                  .Take();
  if (!user || !*user) return user;
  auto roles = auth::LoadRolesWithPermissions(ex, (*user)->id);
  if (!roles) return Fail(roles.error());
  (*user)->roles = std::move(*roles);
  return user;
}

// Checked against the password when no account matches, so that an unknown name takes as long
// to refuse as a wrong password: the answer time must not tell which names exist.
const std::string& DummyHash() {
  static const std::string hash = auth::HashPassword("no account has this password").value_or("");
  return hash;
}

Result<Json> HandleLogin(const ModuleContext& m, http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto username = auth::BodyString(*body, "username");
  auto password = auth::BodyString(*body, "password");
  if (!username || !password) return Fail(response::BadRequest(std::string(auth::kBadBody)));
  const std::string name = str::Trim(*username);
  if (name.empty() || password->empty())
    return Fail(response::BadRequest("请输入用户名或邮箱和密码"));

  auto found = FindSignInUser(*m.db, name);
  if (!found) return Fail(found.error());
  const std::string& hash = *found ? (*found)->password_hash : DummyHash();
  if (!auth::CheckPassword(hash, *password) || !*found)
    return Fail(response::Unauthorized("用户名、邮箱或密码错误"));
  User& user = **found;
  if (!user.is_active) return Fail(response::Forbidden("用户已禁用"));

  const Time now = Time::Now();
  if (db::UpdateById(*m.db, identity::UserModel(), user.id, {{"last_login", db::V(now.DBText())}})) user.last_login = now;

  auto token = auth::CreateToken(m.settings.Sys.SecretKey, static_cast<uint64_t>(user.id), user.username,
                                 auth::TokenDuration(m.settings));
  if (!token) return Fail(token.error());

  GatewayLogin gateway;
  if (auto& gateway_login = m.Service<SignInHooks>().gateway_login) {
    gateway = gateway_login(m.db, user);
    if (gateway.error) log::Printf("登录时 NewAPI 自动开户失败 user_id={}: {}", user.id, *gateway.error);
  }
  Activate(m, user);

  Json out = Json::object();
  out["access_token"] = *token;
  out["token_type"] = "bearer";
  out["user_info"] = ToInfo(user);
  if (!gateway.token_key.empty()) out["newapi_token_key"] = gateway.token_key;
  if (!gateway.base_url.empty()) out["newapi_base_url"] = gateway.base_url;
  if (gateway.models.is_array() && !gateway.models.empty()) out["newapi_models"] = gateway.models;
  if (!gateway.default_model.empty()) out["newapi_default_model"] = gateway.default_model;
  return out;
}

Result<Json> HandleMe(const ModuleContext& m, http::Request&, const User& user) {
  Activate(m, user);
  return ToInfo(user);
}

Result<Json> HandleRefresh(const ModuleContext& m, http::Request&, const User& user) {
  auto token = auth::CreateToken(m.settings.Sys.SecretKey, static_cast<uint64_t>(user.id), user.username,
                                 auth::TokenDuration(m.settings));
  if (!token) return Fail(token.error());
  Json out = Json::object();
  out["access_token"] = *token;
  out["token_type"] = "bearer";
  return out;
}

Result<Json> HandleLogout(const ModuleContext& m, http::Request& r) {
  auto& deactivate = m.Service<SignInHooks>().deactivate_user;
  if (auto user = auth::CurrentUser(m, r); user && deactivate) deactivate(user->id);
  return response::ApiResponse(true, "操作成功");
}

Result<Json> HandleChangePassword(const ModuleContext& m, http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return Fail(body.error());
  auto old_password = auth::BodyString(*body, "old_password");
  auto new_password = auth::BodyString(*body, "new_password");
  if (!old_password || !new_password)
    return Fail(response::BadRequest(std::string(auth::kBadBody)));
  if (auto bad = CheckNewPasswordLength(*new_password); !bad) return Fail(bad.error());

  auto user = auth::CurrentUser(m, r);
  if (!user) return Fail(user.error());
  if (!auth::CheckPassword(user->password_hash, *old_password))
    return Fail(response::BadRequest("旧密码错误"));
  if (auto saved = SetPassword(*m.db, user->id, *new_password); !saved) return Fail(saved.error());
  return response::ApiResponse(true, "密码修改成功");
}

}  // namespace

Json ToInfo(const User& user) {
  Json info = Json::object();
  info["id"] = user.id;
  info["username"] = user.username;
  info["employee_number"] = user.employee_number;
  info["real_name"] = user.real_name;
  info["email"] = user.email;
  info["phone"] = user.phone;
  info["avatar"] = user.avatar;
  info["department"] = nullptr;

  std::vector<const identity::Role*> roles;
  for (const auto& role : user.roles) roles.push_back(&role);
  std::stable_sort(roles.begin(), roles.end(), [](auto* a, auto* b) { return a->id < b->id; });

  Json role_list = Json::array();
  for (const auto* role : roles) {
    Json simple = Json::object();
    simple["id"] = role->id;
    simple["name"] = role->name;
    simple["code"] = role->code;
    role_list.push_back(std::move(simple));
  }
  info["roles"] = std::move(role_list);

  Json perms = Json::array();
  std::vector<std::string> seen;
  for (const auto* role : roles) {
    if (role->code == identity::kAdminRoleCode) {
      perms = Json::array({"*"});
      break;
    }
    std::vector<const identity::Permission*> held;
    for (const auto& p : role->permissions) held.push_back(&p);
    std::stable_sort(held.begin(), held.end(), [](auto* a, auto* b) { return a->id < b->id; });
    for (const auto* p : held) {
      if (p->code.empty() || std::find(seen.begin(), seen.end(), p->code) != seen.end()) continue;
      seen.push_back(p->code);
      perms.push_back(p->code);
    }
  }
  info["permissions"] = std::move(perms);
  info["invite_code"] = nullptr;
  return info;
}

void Register(contract::Group group, const ModuleContext& ctx) {
  DummyHash();  // made now rather than during the first sign-in
  group.Post("/login", Access::kOpen, HandleLogin);
  group.Get("/me", Access::kSignedIn, HandleMe);
  group.Post("/refresh", Access::kSignedIn, HandleRefresh);
  // Sign-out answers with or without a valid token; a password change reads its body first.
  group.Post("/logout", Access::kOwnCheck, HandleLogout);
  group.Post("/change-password", Access::kOwnCheck, HandleChangePassword);
  RegisterAccountRoutes(group, ctx);
}

}  // namespace orv::base::login
