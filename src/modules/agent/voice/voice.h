#pragma once
// Voice: the speech settings, reading stored answers aloud through the speech service (with an
// audio cache under the data folder), and recognising uploaded recordings and live browser
// audio. Routes under "/api/agent/voice".
#include "common/contract/routes.h"

namespace orv::agent::voice {

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

// The stored "conversation_require_wake_word": whether recognised speech of a live voice
// conversation must name a role before it counts as a turn. False without stored settings.
bool ConversationRequiresWakeWord(const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::voice
