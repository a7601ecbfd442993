#pragma once
// The turn-taking of a group chat: the user's message stored, the members it addresses run one
// after another in their flow sessions, each reply copied into the group with its speaker, and
// the members that replies mention queued up to the group's hand-off limit.
#include <string>
#include <vector>

#include "modules/agent/kit/run_slots.h"
#include "modules/agent/session/session.h"
#include "modules/agent/session/stream_sse.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::session {

// Where a group message came from.
enum class GroupMessageOrigin {
  kLocalUser,  // the user of this desktop, through the stream route
  kLANPeer,    // a person on another desktop of a linked LAN conversation
};

// Handles one message of the group from the stored user message to the one final "done".
// Every outcome is an event on sse or a stored message. The turn holds the group's run slot:
// a delete of the group or its user, a sign-out of `signin` (the local user's, when they sent
// it) and the server's stop end it and every member's run, and nothing more is stored.
void StreamGroup(const Module& m, SSEStream& sse, const Json& payload, model::Session group,
                 GroupMessageOrigin origin, std::optional<kit::SignIn> signin = std::nullopt);

// The enabled participants, in list order, whose role id is among the ids (trimmed, empty ones
// ignored).
std::vector<Json> GroupTargetsByRoleIDs(const std::vector<Json>& participants, const std::vector<std::string>& ids);

}  // namespace orv::agent::session
