#pragma once
// The memories' tags by their normal form (without "#", lower case in every script), one row a
// tag, so that a listing filtered by tags finds its entries with an index instead of reading
// every entry of the user whole.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::agent::memory {

inline constexpr std::string_view kTagIndexTable = "agent_memory_tags";

// Makes the table, its index and the trigger that drops an entry's tags with the entry; a table
// made here is filled from the entries' stored tags.
Result<> MigrateTagIndex(db::Executor& ex);

// Puts the entry's tags (its stored JSON list) in place of those indexed before.
Result<> IndexTags(db::Executor& ex, int64_t memory_id, std::string_view tags_json);

// The condition that an entry holds every one of the normal forms given, with one argument a
// form; empty when none is given.
std::string HasEveryTagCondition(size_t tag_count);

}  // namespace orv::agent::memory
