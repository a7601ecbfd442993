#include "common/contract/routes.h"

#include "common/auth/auth.h"

namespace orv::contract {
namespace {

// The declared access check, then the handler.
http::Handler Guarded(std::shared_ptr<const ModuleContext> ctx, Access access, Bound h) {
  return [ctx = std::move(ctx), access, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    if (access == Access::kOpen || access == Access::kOwnCheck) return h(*ctx, w, r, nullptr);
    auto user = access == Access::kAdmin ? auth::RequireAdmin(*ctx, r) : auth::CurrentUser(*ctx, r);
    if (!user) return response::WriteError(w, user.error());
    h(*ctx, w, r, &*user);
  };
}

}  // namespace

RouteDoc& RouteDoc::Paged() {
  Query({"page", "integer", false, "page number, from 1 (default 1)"});
  return Query({"page_size", "integer", false, "rows per page, 1 to 1000 (default 20)"});
}

Error NoUser() { return Error{0, "route declared without a signed-in user"}; }

Group::Group(http::Router& router, RouteTable& table, Lifecycles& lifecycles, std::shared_ptr<const ModuleContext> ctx,
             std::string prefix, std::string tag)
    : router_(router),
      table_(table),
      lifecycles_(lifecycles),
      ctx_(std::move(ctx)),
      prefix_(std::move(prefix)),
      tag_(std::move(tag)) {}

Group Group::Sub(std::string_view prefix, std::string tag) const {
  return Group(router_, table_, lifecycles_, ctx_, prefix_ + std::string(prefix), std::move(tag));
}

RouteDoc Group::Add(std::string_view method, std::string_view pattern, Access access, Bound h) {
  http::Handler handler = Guarded(ctx_, access, std::move(h));
  // As the router's groups: "/" stands for the group's root with and without the slash.
  auto add = [&](std::string full) {
    router_.Handle(method, full, handler);
    table_.Add(RouteInfo{std::string(method), std::move(full), tag_, access, {}, {}, {}, handler});
  };
  const size_t first = table_.Size();
  if (pattern == "/" && !prefix_.empty()) add(prefix_);
  add(prefix_ + std::string(pattern));
  return RouteDoc(table_, first, table_.Size() - first);
}

}  // namespace orv::contract
