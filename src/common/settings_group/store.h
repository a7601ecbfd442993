#pragma once
// The stored value of a settings group as its readers get it. Fields flagged "encrypted" are
// sealed in the row (common/secret, under the keys of the module context) and opened here, so that no reader opens the row itself.
#include <optional>
#include <string>
#include <string_view>

#include "common/secret/secret.h"
#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/json/json_fwd.h"

namespace orv::settings_group {

// The stored value of a group with its encrypted fields opened; nothing when the key has no
// row. A field that does not open (altered, or sealed under a lost key file) is left out, as if
// it had never been set, and a line is logged.
Result<std::optional<Json>> LoadStoredGroup(secret::KeyCache& keys, db::Executor& ex, std::string_view key);

// Stored text to value: its JSON, or a string holding text that is not JSON; encrypted fields
// opened as above.
Json OpenStored(secret::KeyCache& keys, std::string_view key, const std::string& text);
// Value to stored text, each encrypted field holding a non-empty string sealed.
Result<std::string> SealForStorage(secret::KeyCache& keys, std::string_view key, Json value);

}  // namespace orv::settings_group
