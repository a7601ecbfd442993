#pragma once
// Readers and writers of stored session data that every session route shares: the normalised
// member list of a group session, the content blocks of a message (with the "sender_meta"
// block that names who spoke), storing one message, and two readers of untyped request values.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/agent/model/session.h"
#include "platform/core/context.h"
#include "platform/db/db.h"
#include "platform/json/json_fwd.h"

namespace orv::http {
class Request;
}

namespace orv::agent::session {

// The members of a group session in their normalised form (eleven fields each); entries that
// are not objects or lack a role id or name are dropped.
std::vector<Json> GroupParticipantsFromConfig(const Json& config);

// Stores one message under a new random UUID and counts it in its session (message_count,
// last_activity), in one write, only while the session exists and, given the run that stores
// it, while the run's owner is there (kNotFound otherwise); a failed insert is the database's
// error, which the caller answers or reports.
Result<model::Message> CreateSessionMessage(db::Database& db, const std::string& session_id, const std::string& role,
                                            const Json& blocks, const std::string& status,
                                            const ContextPtr& run = nullptr);

// The block objects of a content value, "sender_meta" blocks dropped; [] for anything but a list.
std::vector<Json> NormalizeContentBlocks(const Json& content);
// The "text" of every text block, joined without separator.
std::string ContentBlocksText(const std::vector<Json>& blocks);
std::string ContentTextFromJSON(std::string_view content_json);
// The "name" of the first "sender_meta" block; empty when there is none.
std::string SenderNameFromContent(std::string_view content_json);

// A list of texts: the text items of a list, trimmed, without empty ones; [] for anything else.
std::vector<std::string> StringSlice(const Json& value);
// The leading decimal integer of a query parameter's first value; the default when it is
// missing, empty or holds no integer. No bounds: callers clamp.
int64_t QueryInt(const http::Request& r, const std::string& name, int64_t fallback);

}  // namespace orv::agent::session
