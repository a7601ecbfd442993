#pragma once
// The model gateway put to use: the gateway routes under "/api/agent/newapi", the gateway part
// of the sign-in answer, the gateway step of a run's model choice and the credit of paid
// recharges. Register mounts the routes and installs the sign-in step (SignInHooks) and the
// model-choice step (kit::ModelGatewaySlot).
#include <cstdint>
#include <optional>
#include <string>

#include "common/contract/routes.h"
#include "common/identity/user.h"
#include "modules/agent/model/provider.h"
#include "modules/agent/newapi/service.h"
#include "modules/base/login/login.h"
#include "platform/core/result.h"

namespace orv::agent::newapi {

void Register(orv::contract::Group group, const orv::contract::ModuleContext& ctx);

inline constexpr std::string_view kAdminOnly = "仅管理员可执行此操作";

// The gateway values of the sign-in answer; an account is opened on first sign-in while the
// gateway is enabled. A failure comes back in .error beside the values already known.
base::login::GatewayLogin LoginInfo(const Env& env, const identity::User& user);

// The gateway model a run uses: the wanted one when available, else the configured default
// when available, else the first available (empty when none). nullopt: the gateway is disabled.
std::optional<std::string> ResolveModel(const Env& env, const std::string& wanted);

// The provider through which a run reaches the gateway with the user's own token. nullopt: the
// gateway is disabled and the stored providers serve the run; an error stands otherwise.
struct GatewayProvider {
  model::Provider provider;
  std::string model;
};
std::optional<Result<GatewayProvider>> RuntimeProvider(const Env& env, int64_t user_id, const std::string& wanted);

struct Credit {
  bool ok = false;
  double before = 0;  // remaining quota in yuan
  double after = 0;
};
// Credits yuan to the user's gateway account (opening it when missing).
Credit CreditUser(const Env& env, identity::User& user, double yuan);

}  // namespace orv::agent::newapi
