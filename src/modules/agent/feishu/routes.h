#pragma once
// The Feishu routes under "/api/agent": a user's authorisation of the agent (start, the
// browser's callback, status, refresh) and the event callback of a bot channel.
//
// Authorisation acts for the caller only: a "session_id" must name one of the caller's
// sessions, else "app_id" must be the app of one of the caller's Feishu channels. A state
// remembers who started it (and, for a Feishu user's key, that user's open id): the callback
// keeps a token only for that user, and only while the session is still the starter's.
#include <cstdint>
#include <functional>

#include "common/contract/routes.h"

namespace orv::agent::feishu {

// The clock of the token cache's "cached_at" and validity (tests move it).
struct OAuthClock {
  std::function<int64_t()> now_unix;
  int64_t Now() const;
};

void RegisterRoutes(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::feishu
