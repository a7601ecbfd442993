#pragma once
// The skill market routes under /api/agent: browse the Crestory market, install a market skill
// into the shared skills library or remove it, browse expert packs and install one as the
// user's own AI role. The market's address is the [sys] setting "skill_market_base_url".
#include "common/contract/routes.h"

namespace orv::agent::skillmarket {

// GET /market/skills, POST /market/skills/{slug}/install, DELETE /market/skills/{slug},
// GET /market/experts, POST /market/experts/{slug}/install.
void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::skillmarket
