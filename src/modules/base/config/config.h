#pragma once
// The routes of the system settings groups, mounted under "/api/config". Administrators only.
#include "common/contract/routes.h"

namespace orv::base::sysconfig {

void Register(contract::Group group, const contract::ModuleContext& ctx);

}  // namespace orv::base::sysconfig
