#pragma once
// Text rules of the memory service: letter case of any script, hashtags, the normal forms of
// entry types, statuses and sources.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::agent::memory {

// Lower case of any script.
std::string LowerText(std::string_view text);
// Each tag without one leading "#", trimmed and lower-cased; empty ones dropped.
std::vector<std::string> NormalizeTags(const std::vector<std::string>& tags);

// "reminder" for "reminder" or "todo" (any case) or when the entry has a reminder, else "note".
std::string NormalizeEntryType(std::string_view type, bool has_reminder);
// "pending" (also "active") or "confirmed" (also "completed"); nothing for any other text.
std::optional<std::string> NormalizeStatus(std::string_view status);
// "agent" for "agent" in any case, else "manual".
std::string NormalizeSource(std::string_view source);

}  // namespace orv::agent::memory
