#pragma once
// The stored value of a settings group as its readers get it. Fields flagged "encrypted" are
// sealed in the row (common/secret, under the keys of the module context) and opened here, so that no reader opens the row itself.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret/secret.h"
#include "common/settings_group/system_config.h"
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
// Writes a group's row in one immediate transaction, so that what text reads of the stored row
// is what its answer replaces: text gets the row (none when the key has none) and answers the
// text to store; a missing row is made. updated_by is written when given.
Result<> WriteGroup(db::Database& db, std::string_view key, std::optional<int64_t> updated_by,
                    const std::function<Result<std::string>(const std::optional<SystemConfig>&)>& text);

}  // namespace orv::settings_group
