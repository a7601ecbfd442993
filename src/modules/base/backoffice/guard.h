#pragma once
// Who may call a back-office route. Every route resolves the signed-in user first and answers
// its 401/403 unchanged; administrative operations then also need IsAdmin.
#include <functional>
#include <memory>

#include "config/settings.h"
#include "common/identity/user.h"
#include "platform/db/db.h"
#include "platform/http/http.h"

namespace orv::backoffice {

// What every back-office module keeps: the shared database handle and the process settings.
struct Deps {
  db::DB db;
  config::Settings settings;
};
using DepsPtr = std::shared_ptr<const Deps>;

inline DepsPtr MakeDeps(const db::DB& db, const config::Settings& settings) {
  return std::make_shared<const Deps>(Deps{db, settings});
}

using UserHandler = std::function<void(http::ResponseWriter&, http::Request&, const identity::User&)>;

// Any active signed-in user.
http::Handler SignedIn(DepsPtr deps, UserHandler h);
// A signed-in administrator; others get 403 "仅管理员可操作".
http::Handler AdminOnly(DepsPtr deps, UserHandler h);

// The same for handlers that need only the module's dependencies.
using DepsHandler = void (*)(const DepsPtr&, http::ResponseWriter&, http::Request&);
http::Handler ForSignedIn(DepsPtr deps, DepsHandler fn);
http::Handler ForAdmin(DepsPtr deps, DepsHandler fn);

}  // namespace orv::backoffice
