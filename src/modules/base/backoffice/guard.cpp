/*
 * Wraps back-office handlers so that the caller is resolved from the request before any handler
 * code runs; when that fails, the resolver's error is written and the handler is not called. The
 * wrappers for plain functions build on the other two and drop the user.
 */
#include "modules/base/backoffice/guard.h"

#include "common/auth/auth.h"
#include "common/response/response.h"

namespace orv::backoffice {

http::Handler SignedIn(DepsPtr deps, UserHandler h) {
  return [deps = std::move(deps), h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    auto user = auth::CurrentUser(deps->db, r, deps->settings);
    if (!user) return response::WriteError(w, user.error());
    h(w, r, *user);
  };
}

http::Handler AdminOnly(DepsPtr deps, UserHandler h) {
  return [deps = std::move(deps), h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    auto user = auth::RequireAdmin(deps->db, r, deps->settings);
    if (!user) return response::WriteError(w, user.error());
    h(w, r, *user);
  };
}

http::Handler ForSignedIn(DepsPtr deps, DepsHandler fn) {
  // Copied, not moved: argument evaluation order is unspecified, so a move could leave the lambda
  // an empty pointer.
  return SignedIn(deps, [deps, fn](http::ResponseWriter& w, http::Request& r, const identity::User&) {
    fn(deps, w, r);
  });
}

http::Handler ForAdmin(DepsPtr deps, DepsHandler fn) {
  return AdminOnly(deps, [deps, fn](http::ResponseWriter& w, http::Request& r, const identity::User&) {
    fn(deps, w, r);
  });
}

}  // namespace orv::backoffice
