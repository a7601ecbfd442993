#pragma once
// The database's tie to the key file that signs its users' tokens. The database keeps a
// fingerprint of that key (an HMAC under the key of a fixed label: it shows whether a key is
// the one, and helps no guess of it) in a hidden settings group. A start compares the key in
// place with it before anything is written: the key of another install, or a key file that was
// overwritten, would accept that install's tokens and refuse every token of this one.
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::settings_group {

inline constexpr std::string_view kSigningKeyGroup = "token_signing_key";

// The fingerprint of a signing key, as URL-safe Base64 text.
std::string SigningKeyFingerprint(std::string_view key);

// The fingerprint the database keeps; nothing when it keeps none (a new database, or one from
// before the fingerprint was kept). Only reads: it runs on a read-only view of the database.
Result<std::optional<std::string>> StoredSigningKeyFingerprint(db::Executor& ex);

// Refuses a key file that is not the one whose fingerprint the database keeps, naming the file
// and what to do. Nothing to compare (no key, no fingerprint) passes.
Result<> CheckSigningKey(db::Executor& ex, std::string_view key, std::string_view key_path);

// Keeps the key's fingerprint in the database; answers whether it replaced another's.
Result<bool> RecordSigningKey(db::Database& db, std::string_view key);

}  // namespace orv::settings_group
