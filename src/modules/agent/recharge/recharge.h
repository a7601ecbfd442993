#pragma once
// Recharge of model-gateway quota through WeChat Pay Native payments: plans (administrators),
// orders and bills (each user their own, administrators all), the payment notification, and
// the administrator's retry of a credit. The 13 routes under "/api/agent/recharge".
#include "common/contract/routes.h"

namespace orv::agent::recharge {

void Register(orv::contract::Group group, const orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::recharge
