#pragma once
// Which external agents are installed: a quick lookup of each profile's command on the search
// path, and a full check that starts the agent and performs the "initialize" handshake.
#include <vector>

#include "modules/agent/profiles/profiles.h"
#include "platform/core/context.h"

namespace orv::agent::acp {

// The profile with its command looked up on the environment's PATH; starts nothing. Found:
// ResolvedCommand and Available set. Missing: Error "未找到命令: <command>".
Profile DetectCommand(const Profile& profile);
// Profiles() through DetectCommand, in table order.
std::vector<Profile> DetectCommands();
// The full check under ctx: the lookup, then the agent started and "initialize" answered
// within 30 seconds, the agent's own report copied in, and the agent closed again. Failures
// are reported in Available and Error, never as a separate error. An agent that starts through
// npx is started offline (installed or cached packages only): detection reaches no registry,
// and a package that is not there reads "未找到命令: <package> (...)".
Profile Detect(const ContextPtr& ctx, const Profile& profile);

}  // namespace orv::agent::acp
