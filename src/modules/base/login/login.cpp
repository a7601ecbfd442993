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

using identity::User;

struct Hooks {
  GatewayLoginHook gateway_login;
  std::function<void(const User&)> activate_user;
  std::function<void(int64_t)> deactivate_user;
};

Hooks& CurrentHooks() {
  static Hooks hooks;
  return hooks;
}

void Activate(const User& user) {
  if (CurrentHooks().activate_user) CurrentHooks().activate_user(user);
}

struct Module {
  db::DB db;
  config::Settings settings;
};

Result<std::vector<identity::Permission>> RolePermissions(db::Executor& ex, int64_t role_id) {
  return db::Query(ex, identity::PermissionModel())
      .Where("\"id\" IN (SELECT \"permission_id\" FROM \"role_permissions\" WHERE \"role_id\" = ?)", {db::V(role_id)})
      .Order("\"id\"")
      .All();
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
  auto roles = identity::LoadUserRoles(ex, (*user)->id);
  if (!roles) return Fail(roles.error());
  for (auto& role : *roles) {
    auto perms = RolePermissions(ex, role.id);
    if (!perms) return Fail(perms.error());
    role.permissions = std::move(*perms);
  }
  (*user)->roles = std::move(*roles);
  return user;
}

// Checked against the password when no account matches, so that an unknown name takes as long
// to refuse as a wrong password: the answer time must not tell which names exist.
const std::string& DummyHash() {
  static const std::string hash = auth::HashPassword("no account has this password").value_or("");
  return hash;
}

void HandleLogin(const Module& m, http::ResponseWriter& w, http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return response::WriteError(w, body.error());
  auto username = auth::BodyString(*body, "username");
  auto password = auth::BodyString(*body, "password");
  if (!username || !password) return response::WriteError(w, response::BadRequest(std::string(auth::kBadBody)));
  const std::string name = str::Trim(*username);
  if (name.empty() || password->empty())
    return response::WriteError(w, response::BadRequest("请输入用户名或邮箱和密码"));

  auto found = FindSignInUser(*m.db, name);
  if (!found) return response::WriteError(w, found.error());
  const std::string& hash = *found ? (*found)->password_hash : DummyHash();
  if (!auth::CheckPassword(hash, *password) || !*found)
    return response::WriteError(w, response::Unauthorized("用户名、邮箱或密码错误"));
  User& user = **found;
  if (!user.is_active) return response::WriteError(w, response::Forbidden("用户已禁用"));

  const Time now = Time::Now();
  if (db::UpdateById(*m.db, identity::UserModel(), user.id, {{"last_login", db::V(now.DBText())}})) user.last_login = now;

  auto token = auth::CreateToken(m.settings.Sys.SecretKey, static_cast<uint64_t>(user.id), user.username,
                                 auth::TokenDuration(m.settings));
  if (!token) return response::WriteError(w, token.error());

  GatewayLogin gateway;
  if (CurrentHooks().gateway_login) {
    gateway = CurrentHooks().gateway_login(m.db, user);
    if (gateway.error) log::Printf("登录时 NewAPI 自动开户失败 user_id={}: {}", user.id, *gateway.error);
  }
  Activate(user);

  Json out = Json::object();
  out["access_token"] = *token;
  out["token_type"] = "bearer";
  out["user_info"] = ToInfo(user);
  if (!gateway.token_key.empty()) out["newapi_token_key"] = gateway.token_key;
  if (!gateway.base_url.empty()) out["newapi_base_url"] = gateway.base_url;
  if (gateway.models.is_array() && !gateway.models.empty()) out["newapi_models"] = gateway.models;
  if (!gateway.default_model.empty()) out["newapi_default_model"] = gateway.default_model;
  response::WriteJSON(w, 200, out);
}

void HandleMe(const Module& m, http::ResponseWriter& w, http::Request& r) {
  auto user = auth::CurrentUser(m.db, r, m.settings);
  if (!user) return response::WriteError(w, user.error());
  Activate(*user);
  response::WriteJSON(w, 200, ToInfo(*user));
}

void HandleRefresh(const Module& m, http::ResponseWriter& w, http::Request& r) {
  auto user = auth::CurrentUser(m.db, r, m.settings);
  if (!user) return response::WriteError(w, user.error());
  auto token = auth::CreateToken(m.settings.Sys.SecretKey, static_cast<uint64_t>(user->id), user->username,
                                 auth::TokenDuration(m.settings));
  if (!token) return response::WriteError(w, token.error());
  Json out = Json::object();
  out["access_token"] = *token;
  out["token_type"] = "bearer";
  response::WriteJSON(w, 200, out);
}

void HandleLogout(const Module& m, http::ResponseWriter& w, http::Request& r) {
  if (auto user = auth::CurrentUser(m.db, r, m.settings); user && CurrentHooks().deactivate_user)
    CurrentHooks().deactivate_user(user->id);
  response::WriteJSON(w, 200, response::ApiResponse(true, "操作成功"));
}

void HandleChangePassword(const Module& m, http::ResponseWriter& w, http::Request& r) {
  auto body = auth::DecodeJSONBody(r);
  if (!body) return response::WriteError(w, body.error());
  auto old_password = auth::BodyString(*body, "old_password");
  auto new_password = auth::BodyString(*body, "new_password");
  if (!old_password || !new_password)
    return response::WriteError(w, response::BadRequest(std::string(auth::kBadBody)));
  if (auto bad = CheckNewPasswordLength(*new_password); !bad) return response::WriteError(w, bad.error());

  auto user = auth::CurrentUser(m.db, r, m.settings);
  if (!user) return response::WriteError(w, user.error());
  if (!auth::CheckPassword(user->password_hash, *old_password))
    return response::WriteError(w, response::BadRequest("旧密码错误"));
  if (auto saved = SetPassword(*m.db, user->id, *new_password); !saved) return response::WriteError(w, saved.error());
  response::WriteJSON(w, 200, response::ApiResponse(true, "密码修改成功"));
}

}  // namespace

void SetGatewayLoginHook(GatewayLoginHook hook) { CurrentHooks().gateway_login = std::move(hook); }

void SetActivationHooks(std::function<void(const User&)> activate, std::function<void(int64_t)> deactivate) {
  CurrentHooks().activate_user = std::move(activate);
  CurrentHooks().deactivate_user = std::move(deactivate);
}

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

void Register(http::Router::Group group, const db::DB& db, const config::Settings& settings) {
  auto m = std::make_shared<Module>(Module{db, settings});
  DummyHash();  // made now rather than during the first sign-in
  auto bind = [m](void (*fn)(const Module&, http::ResponseWriter&, http::Request&)) {
    return [m, fn](http::ResponseWriter& w, http::Request& r) { fn(*m, w, r); };
  };
  group.Post("/login", bind(HandleLogin));
  group.Get("/me", bind(HandleMe));
  group.Post("/refresh", bind(HandleRefresh));
  group.Post("/logout", bind(HandleLogout));
  group.Post("/change-password", bind(HandleChangePassword));
  RegisterAccountRoutes(group, db);
}

}  // namespace orv::base::login
