#pragma once
// The account routes under "/api/auth": sign-in, profile, token refresh, sign-out, password
// change, and the open e-mail code, registration and password-reset routes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/contract/routes.h"
#include "common/identity/user.h"
#include "config/settings.h"
#include "platform/db/db.h"
#include "platform/json/json.h"

namespace orv::base::login {

void Register(contract::Group group, const contract::ModuleContext& ctx);

// The user summary of sign-in and profile answers: identity columns, "roles" as {id, name,
// code}, "permissions" (["*"] alone for an administrator), "department" and "invite_code" null.
Json ToInfo(const identity::User& user);

// What sign-in gets from the model-gateway account service. Empty members are left out of the
// answer; an error is logged and never fails sign-in.
struct GatewayLogin {
  std::string token_key;
  std::string base_url;
  Json models = Json::array();
  std::string default_model;
  std::optional<std::string> error;
};

// Steps of sign-in that belong to modules mounted elsewhere: a service of the module context
// (ctx.Service<SignInHooks>()). Each does nothing until its module sets it, while the server is
// assembled and before it serves.
using GatewayLoginHook = std::function<GatewayLogin(const db::DB&, const identity::User&)>;
struct SignInHooks {
  // Gateway sign-in data of a user; it may open the user's gateway account.
  GatewayLoginHook gateway_login;
  // Sign-in and the profile make the user the owner of this desktop on the local network;
  // sign-out ends that.
  std::function<void(const identity::User&)> activate_user;
  std::function<void(int64_t user_id)> deactivate_user;
  // A sign-out ends the work started under the sign-ins it ended: the user's runs started with
  // a token of this generation or older.
  std::function<void(int64_t user_id, int64_t generation)> end_sign_in_runs;
};

}  // namespace orv::base::login
