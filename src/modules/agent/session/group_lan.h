#pragma once
// The entry for messages that a person on another desktop writes into a group linked to a LAN
// conversation: the LAN module calls it, in a task of its own, after it stored such a message.
#include <string>

#include "common/contract/context.h"

namespace orv::agent::session {

// Lets this desktop's members answer the stored "user" message message_id of the group
// session_id, with no client listening: the turn's events are dropped, its replies stored.
// Returns when the turn-taking has ended; a group or message that is not there, or a message
// without text, does nothing.
void RunLANGroupMessage(const ::orv::contract::ModuleContext& ctx, const std::string& session_id,
                        const std::string& message_id);

}  // namespace orv::agent::session
