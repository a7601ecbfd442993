#pragma once
// A session's runtime_state as the built-in runtime keeps it: partial objects merged into the
// stored object, and the interruption marker that a user's stop leaves for the next turn.
// Every change is one immediate transaction over the column, so writers of other keys
// ("acp", "platform_mcp", ...) running at the same time lose nothing.
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/json/json.h"

namespace orv::agent::zede {

// Keys of runtime_state that the built-in runtime writes.
inline constexpr std::string_view kStateModel = "model";
inline constexpr std::string_view kStateCompact = "compact";
inline constexpr std::string_view kStateContext = "context";
inline constexpr std::string_view kStateInterruption = "interruption";

// The object in a stored text; {} when the text is empty, not JSON, null or not an object.
Json DecodeObject(std::string_view text);

// Deep merge in place: an object in the patch over an object in the target merges key by
// key; any other patch value replaces the target's. Keys the patch lacks stay.
void MergeObject(Json& target, const Json& patch);

// Merges patch into the session's runtime_state. A missing session fails with the not-found
// error and changes nothing. Callers inside a turn ignore failures.
Result<> SaveRuntimeState(db::Database& db, const std::string& session_id, const Json& patch);

// Leaves {"interruption": {"reason": <trimmed>, "created_at": <now>}} in the runtime state.
Result<> MarkInterrupted(db::Database& db, const std::string& session_id, std::string_view reason);

struct Interruption {
  std::string reason;
  bool found = false;
};
// Takes the interruption marker away and returns its reason (empty when the marker is not an
// object with a string "reason"). Not found when there is no marker, no session, or the
// database fails; the marker then stays.
Interruption ConsumeInterrupted(db::Database& db, const std::string& session_id);

}  // namespace orv::agent::zede
