#pragma once
// The agent mount: every agent module under the one group "/api/agent", in a fixed order.
#include "config/settings.h"
#include "platform/db/db.h"
#include "platform/http/router.h"

namespace orv::agent {

void Register(http::Router& router, const db::DB& db, bool local_mode, const config::Settings& settings);

}  // namespace orv::agent
