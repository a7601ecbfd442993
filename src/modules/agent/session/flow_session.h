#pragma once
// Flow sessions: the private session ("flow") in which one member of a group runs. The group's
// "flow_sessions" maps each member's role id to it; it is made the first time the member is
// needed and found again after that.
#include <optional>
#include <string>

#include "common/contract/context.h"
#include "modules/agent/model/role.h"
#include "modules/agent/model/session.h"
#include "platform/core/result.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::session {

// The role record that a participant entry stands for (id, name, runtime, avatar, colour).
model::Role RoleFromParticipant(const Json& participant);

// "zede" for a blank runtime name.
std::string RoleRuntime(const model::Role& role);

// The permission mode a member's flow session takes from its group: the group's own setting;
// without one, "default" (ask before commands, file writes and MCP tools) when the group mirrors
// a LAN conversation or the turn came from a LAN peer; otherwise nothing (the session's own).
std::optional<std::string> FlowPermissionMode(const Json& group_config, bool peer_turn);

// The member's flow session, made when the group has none for it (or the one it names is gone).
// The group record in hand gets the group's config as written. Runtime and workspace access of
// a found session are brought in line with the role and the group. A blank role id is 400.
Result<model::Session> GetOrCreateFlowSession(const ::orv::contract::ModuleContext& ctx, model::Session& group,
                                              const model::Role& role);

}  // namespace orv::agent::session
