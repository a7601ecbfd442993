#pragma once
// What the local LAN routes share.
#include "common/contract/routes.h"
#include "common/identity/user.h"
#include "platform/core/result.h"
#include "platform/http/http.h"

namespace orv::lan {

// 403 unless the service can run here and is switched on.
Result<> RequireEnabled(const contract::ModuleContext& c);
// The signed-in user, who becomes the node owner.
Result<identity::User> CurrentUser(const contract::ModuleContext& c, const http::Request& r);
// The service check, then the user.
Result<identity::User> EnabledUser(const contract::ModuleContext& c, const http::Request& r);
// The same checks as a route's rule of the caller (ChecksCallerFirst), before its body is read:
// the user is only looked up, not made the node owner.
Result<> EnabledCaller(const contract::ModuleContext& c, const http::Request& r, const identity::User*);

// The conversation routes: private and group conversations, members, removal, messages.
void RegisterConversationRoutes(contract::Group& g);

}  // namespace orv::lan
