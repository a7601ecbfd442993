/*
 * Ties a database to one token signing key through a fingerprint kept in its settings table.
 * CheckSigningKey compares a key with the stored fingerprint and writes nothing; RecordSigningKey
 * stores the given key's own, over another if there is one. The check therefore has to come first:
 * once the record has run, the old fingerprint is gone and a foreign key passes. Both read through
 * StoredSigningKeyFingerprint, which answers no value for an absent table, row or fingerprint, and
 * an error for a failed query.
 */
#include "common/settings_group/signing_key.h"

#include <fmt/format.h>

#include "common/settings_group/store.h"
#include "common/settings_group/system_config.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::settings_group {

namespace {

// Changing this text changes the fingerprint of every key, so CheckSigningKey would then refuse
// the very key a database is tied to.
constexpr std::string_view kFingerprintLabel = "OrvaneAI token signing key fingerprint";
constexpr const char* kField = "fingerprint";

// The fingerprint in a row of the group; empty when the row holds none.
std::string FingerprintIn(const SystemConfig& row) {
  auto value = json::Parse(row.value_json);
  return value && value->is_object() ? json::GetString(*value, kField) : "";
}

}  // namespace

std::string SigningKeyFingerprint(std::string_view key) {
  return crypto::Base64URLRaw(crypto::Hmac(crypto::Hash::kSha256, key, kFingerprintLabel));
}

Result<std::optional<std::string>> StoredSigningKeyFingerprint(db::Executor& ex) {
  // A database older than the settings groups has no table to look in.
  auto table = db::Exists(ex, "table", SystemConfigModel().Def().name);
  if (!table) return Fail(table.error());
  if (!*table) return std::optional<std::string>();
  auto row = db::Query(ex, SystemConfigModel()).Where("\"key\" = ?", {db::V(kSigningKeyGroup)}).Order("\"id\"").Take();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<std::string>();
  const std::string stored = FingerprintIn(**row);
  // A row without a fingerprint in it ties nothing: the next start keeps the key's.
  if (stored.empty()) return std::optional<std::string>();
  return std::optional<std::string>(stored);
}

Result<> CheckSigningKey(db::Executor& ex, std::string_view key, std::string_view key_path) {
  if (key.empty()) return Ok();
  auto stored = StoredSigningKeyFingerprint(ex);
  if (!stored) return Fail(Wrap("read the token signing key's fingerprint", stored.error()));
  if (!*stored || crypto::EqualConstantTime(**stored, SigningKeyFingerprint(key))) return Ok();
  return Fail(fmt::format("token signing key {} is not the key that signed this database's sign-ins (the file "
                          "belongs to another install, or was overwritten): restore the key file of this install, "
                          "or remove {} to start with a new key, which signs every user out",
                          key_path, key_path));
}

Result<bool> RecordSigningKey(db::Database& db, std::string_view key) {
  const std::string fingerprint = SigningKeyFingerprint(key);
  // The usual start finds its own key's: one look, nothing written.
  auto stored = StoredSigningKeyFingerprint(db);
  if (!stored) return Fail(Wrap("read the token signing key's fingerprint", stored.error()));
  // An empty optional equals no string, so a database without a fingerprint goes on to the write.
  if (*stored == fingerprint) return false;
  bool replaced = false;
  auto written = WriteGroup(db, kSigningKeyGroup, std::nullopt, [&](const std::optional<SystemConfig>& row) -> Result<std::string> {
    // Read again inside the write's transaction, since another process may have stored a
    // fingerprint after the look above. With A stored and B given, replaced becomes true; with
    // nothing stored, or B already there, it stays false.
    const std::string now = row ? FingerprintIn(*row) : "";
    replaced = !now.empty() && now != fingerprint;
    return json::Dump(Json{{kField, fingerprint}});
  });
  if (!written) return Fail(Wrap("keep the token signing key's fingerprint", written.error()));
  return replaced;
}

}  // namespace orv::settings_group
