#pragma once
// The JSON views of entries and attachments, single and in batches.
#include <vector>

#include "modules/agent/model/memory.h"
#include "platform/db/db.h"
#include "platform/json/json.h"

namespace orv::agent::memory {

Json AttachmentView(const model::MemoryAttachment& attachment);
// One entry with its role (one look-up) and its attachments (one query).
Result<Json> SingleView(db::Executor& ex, const model::MemoryEntry& entry);
// A page of entries with one role query and one attachment query; a failed query leaves its
// part out.
Json BatchViews(db::Executor& ex, const std::vector<model::MemoryEntry>& entries);

}  // namespace orv::agent::memory
