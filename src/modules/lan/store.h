#pragma once
// Look-ups of the owner's conversation copy that the LAN code shares.
#include <optional>
#include <string>
#include <vector>

#include "modules/agent/model/role.h"
#include "modules/agent/model/session.h"
#include "modules/lan/model/lan.h"
#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/http/http.h"

namespace orv::lan {

// Setting of the LAN's own message writes: the replication hook leaves them alone.
inline constexpr std::string_view kSkipReplication = "lan:skip-message-replication";

Result<std::optional<model::Conversation>> FindConversation(db::Executor& ex, int64_t owner, std::string_view id);
// Active members in ascending id order.
Result<std::vector<model::ConversationMember>> ActiveMembers(db::Executor& ex, int64_t owner, std::string_view id);
// Whether the node's person is an active member of the owner's stored copy. A peer changes,
// reads or reports on a conversation only as such a member, whatever a request lists.
bool IsPersonMember(db::Executor& ex, int64_t owner, std::string_view conversation_id, std::string_view node_id);
// The conversations of the owner's stored copies in which the node's person is an active member,
// in the order of their first member rows: all that a peer is told about.
Result<std::vector<std::string>> ConversationsOfPerson(db::Executor& ex, int64_t owner, std::string_view node_id);
Result<std::optional<agent::model::Session>> FindSession(db::Executor& ex, std::string_view session_id, int64_t user);
// The role of that id when it is active and the owner's or a system role.
std::optional<agent::model::Role> UsableRole(db::Executor& ex, int64_t owner, std::string_view role_id);
// A peer route's plain-text answer.
void WritePlain(http::ResponseWriter& w, int status, std::string_view text);

// Replaces every member row of the conversation by the given list, in order, all active.
Result<> RewriteMembers(db::Executor& ex, int64_t owner, std::string_view conversation_id,
                        std::vector<model::ConversationMember> rows);

}  // namespace orv::lan
