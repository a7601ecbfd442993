#pragma once
// What a member of a group chat is told and how its words are read: the prompts of a member's
// flow session, the "@{name}" mentions, the members' read cursors with the block of unread
// group messages that opens every member turn, and readers of a session's latest reply.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/model/role.h"
#include "modules/agent/model/session.h"
#include "platform/db/db.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::session {

// The group keys with their bounds: hand-offs per message (default 6, 1 to 20) and unread
// messages per turn (default 1000, 1 to 5000).
int64_t GroupMaxHandoffs(const Json& config);
int64_t GroupUnreadContextLimit(const Json& config);

// Whether the group mirrors a LAN conversation, and this desktop's node id there ("" when none).
bool GroupLANEnabled(const Json& config);
std::string GroupLocalNodeID(const Json& config);

std::string BuildGroupRolePrompt(const model::Role& role);
std::string BuildGroupRuntimePrompt(const std::string& workspace_prompt, const model::Role& role);
std::string BuildFlowRolePrompt(const model::Role& role);
// The member's own workspace, the group's and the group's added folders.
std::string BuildGroupWorkspacePrompt(const ::orv::contract::ModuleContext& ctx, const model::Session& group,
                                      const model::Session& flow);

// Plain mentions of enabled members ("@name", "＠name", by name, mention key or role id)
// rewritten as "@{name}".
std::string NormalizeGroupMentions(std::string text, const std::vector<Json>& participants);
// The enabled members that "@{...}" mentions name, in the order of their first mention, each
// once; members whose role id is excluded are never matched.
std::vector<Json> MatchGroupMentions(const std::string& text, const std::vector<Json>& participants,
                                     const std::set<std::string>& excluded = {});
// The text without a leading "name:" (or "**name**：") speaker prefix, trimmed.
std::string StripRoleSpeakerPrefix(const std::string& text, const std::string& name);

// Moves the member's read cursor to the message; the group record in hand gets the config as
// written. Failures leave the cursor where it was.
void UpdateGroupReadCursor(db::Database& db, model::Session& group, const std::string& role_id,
                           const model::Message& read_until);

// How the group shows its own user: real name, else user name, else "用户".
std::string GroupUserDisplayName(db::Executor& ex, int64_t user_id);

// The speaker of a stored group message as members see it: a member's name for a reply ("AI"
// when it has none); for a user message the local user's display name, or the LAN peer's own
// name when the message came from another desktop.
std::string GroupMessageSender(const model::Message& message, const Json& config, const std::string& user_name);

// The block of group messages the member has not read, up to and including read_until, ending
// with who triggered the turn.
std::string BuildGroupUnreadContext(db::Executor& ex, const std::string& group_session_id, const Json& config,
                                    const std::string& role_id, const std::string& trigger_sender,
                                    const model::Message& read_until, const std::string& user_name);

// The row id of the session's newest assistant message, 0 when none.
int64_t LatestAssistantMessageID(db::Executor& ex, const std::string& session_id);
// The content blocks of the newest assistant message after a row id; [] when none.
std::vector<Json> LatestAssistantContentAfter(db::Executor& ex, const std::string& session_id, int64_t row_id);

}  // namespace orv::agent::session
