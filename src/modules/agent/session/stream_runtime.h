#pragma once
// The runtime that answers for a session, and the hand-over of group sessions.
#include <memory>

// session.h first: its "contract::" names the module contract, which the runtime contract's
// namespace (agent::contract) would hide once declared.
#include "modules/agent/session/session.h"
#include "modules/agent/kit/contract.h"
#include "modules/agent/kit/run_slots.h"
#include "modules/agent/session/stream_sse.h"

namespace orv::agent::session {

// The session's runtime by name ("zede" when empty). A name without a runtime gets the
// registry's unavailable runtime, which answers through events: the lookup never fails.
std::shared_ptr<contract::Runtime> SessionRuntime(const Module& m, const model::Session& session);

// Streams a message of a "group" session through the group's turn-taking (group_turn.cpp).
// Returns true when it handled the message; false leaves it to the session's runtime. The turn
// and its members' runs end with the caller's sign-in.
bool StreamGroupTurn(const Module& m, SSEStream& sse, http::Request& r, const Json& payload,
                     const model::Session& session, kit::SignIn signin);

}  // namespace orv::agent::session
