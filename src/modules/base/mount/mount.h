#pragma once
// The administration mount: one route group per administration module under /api/.
#include "config/settings.h"
#include "platform/db/db.h"
#include "platform/http/router.h"

namespace orv::base {

void Register(http::Router& router, const db::DB& db, const config::Settings& settings);

}  // namespace orv::base
