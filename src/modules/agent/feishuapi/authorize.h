#pragma once
// A user authorisation started from an agent session: a one-use state bound to the session's
// token-cache key and its owner, the redirect address and the open platform's link.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/contract/context.h"
#include "platform/core/result.h"

namespace orv::agent::feishuapi {

struct SessionAuthorization {
  std::string state;
  std::string redirect_uri;
  std::string authorize_url;
};

// base_url: the public address the platform sends the user back to (empty: the local
// server's own); scopes empty: the default user scopes. The token lands under "session_" + the
// session id, for the session's owner only.
Result<SessionAuthorization> StartSessionAuthorization(const ::orv::contract::ModuleContext& ctx,
                                                       std::string_view app_id, std::string_view app_secret,
                                                       std::string_view session_id, int64_t owner_user_id,
                                                       std::string_view scopes, std::string_view base_url);

}  // namespace orv::agent::feishuapi
