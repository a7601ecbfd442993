/*
 * Reads and rewrites the stored conversation copies for the rest of the LAN code. The conversation
 * and member queries filter on the owning user, so copies of the same conversation held for two
 * users stay apart. The functions run on the executor they are given and keep no state of their
 * own. Most pass a database error on, while the yes-or-no member test and the role look-up treat
 * it as not found.
 */
#include "modules/lan/store.h"

#include "modules/lan/snapshot.h"
#include "platform/db/mapper.h"

namespace orv::lan {

// A failed result means the query failed; an empty optional means that the owner has no such
// conversation.
Result<std::optional<model::Conversation>> FindConversation(db::Executor& ex, int64_t owner, std::string_view id) {
  return db::Query(ex, model::ConversationModel())
      .Where("owner_user_id = ? AND conversation_id = ?", {db::V(owner), db::V(id)})
      .Take();
}

Result<std::vector<model::ConversationMember>> ActiveMembers(db::Executor& ex, int64_t owner, std::string_view id) {
  return db::Query(ex, model::ConversationMemberModel())
      .Where("owner_user_id = ? AND conversation_id = ? AND is_active = ?", {db::V(owner), db::V(id), db::V(true)})
      .Order("id asc")
      .All();
}

bool IsPersonMember(db::Executor& ex, int64_t owner, std::string_view conversation_id, std::string_view node_id) {
  // Without this, an empty node id could match a member row that has no node.
  if (node_id.empty()) return false;
  auto found = db::Query(ex, model::ConversationMemberModel())
                   .Where("owner_user_id = ? AND conversation_id = ? AND node_id = ? AND participant_type = ? AND "
                          "is_active = ?",
                          {db::V(owner), db::V(conversation_id), db::V(node_id), db::V(kHuman), db::V(true)})
                   .Exists();
  // A failed query counts as not being a member, so callers refuse rather than admit.
  return found && *found;
}

// Grouping lists a conversation once even if the person has several rows in it. Rows 3 (B), 5 (A)
// and 9 (B) give B, A.
Result<std::vector<std::string>> ConversationsOfPerson(db::Executor& ex, int64_t owner, std::string_view node_id) {
  auto rows = ex.Query(
      "SELECT conversation_id FROM lan_conversation_members WHERE owner_user_id = ? AND node_id = ? AND "
      "participant_type = ? AND is_active = ? GROUP BY conversation_id ORDER BY MIN(id)",
      {db::V(owner), db::V(node_id), db::V(kHuman), db::V(true)});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> ids;
  for (const auto& row : *rows) ids.emplace_back(row.Text("conversation_id"));
  return ids;
}

Result<std::optional<agent::model::Session>> FindSession(db::Executor& ex, std::string_view session_id, int64_t user) {
  return db::Query(ex, agent::model::SessionModel())
      .Where("session_id = ? AND user_id = ?", {db::V(session_id), db::V(user)})
      .Take();
}

std::optional<agent::model::Role> UsableRole(db::Executor& ex, int64_t owner, std::string_view role_id) {
  auto found = db::Query(ex, agent::model::RoleModel())
                   .Where("role_id = ? AND is_active = ? AND (created_by = ? OR is_system = ?)",
                          {db::V(role_id), db::V(true), db::V(owner), db::V(true)})
                   .Take();
  if (!found || !*found) return std::nullopt;
  return **found;
}

void WritePlain(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text);
}

// The delete and the inserts are separate statements, so a caller that needs the old list kept on
// failure has to pass a transaction.
Result<> RewriteMembers(db::Executor& ex, int64_t owner, std::string_view conversation_id,
                        std::vector<model::ConversationMember> rows) {
  if (auto gone = db::DeleteWhere(ex, model::ConversationMemberModel(), "owner_user_id = ? AND conversation_id = ?",
                                  {db::V(owner), db::V(conversation_id)});
      !gone)
    return Fail(gone.error());
  for (auto& row : rows) {
    // The old id is dropped so that the row is stored as a new one, and the id order that
    // ActiveMembers reads by follows the list.
    row.id = 0;
    row.owner_user_id = owner;
    row.conversation_id = std::string(conversation_id);
    row.is_active = true;
    row.created_at = row.updated_at = Time();
    if (auto put = db::Insert(ex, model::ConversationMemberModel(), row); !put) return Fail(put.error());
  }
  return Ok();
}

}  // namespace orv::lan
