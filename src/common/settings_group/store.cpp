/*
 * Moves settings groups between their database rows and JSON values. Reading goes from the row
 * through OpenStored, which opens the encrypted fields; WriteGroup stores whatever text its
 * callback answers and seals nothing itself, so secrets have to pass through SealForStorage first.
 * EncryptedFields decides for both directions which members are concerned.
 */
#include "common/settings_group/store.h"

#include "common/secret/secret.h"
#include "common/settings_group/definitions.h"
#include "common/settings_group/system_config.h"
#include "platform/core/logf.h"
#include "platform/db/mapper.h"

namespace orv::settings_group {

Result<std::optional<Json>> LoadStoredGroup(secret::KeyCache& keys, db::Executor& ex, std::string_view key) {
  auto row = db::Query(ex, settings_group::SystemConfigModel()).Where("\"key\" = ?", {db::V(key)}).Take();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<Json>();
  return std::optional<Json>(OpenStored(keys, key, (*row)->value_json));
}

Json OpenStored(secret::KeyCache& keys, std::string_view key, const std::string& text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Json(text);
  Json value = std::move(*parsed);
  if (!value.is_object()) return value;
  // The loop runs over the field names, not over the members of value, so the erase below does not
  // disturb it.
  for (const auto& name : EncryptedFields(key)) {
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) continue;
    auto opened = secret::Open(keys, it->get_ref<const std::string&>());
    if (opened) {
      *it = std::move(*opened);
    } else {
      log::Errorf("[Config] {}.{}: {}; the field is treated as not set", key, name, opened.error().message);
      value.erase(it);
    }
  }
  return value;
}

Result<std::string> SealForStorage(secret::KeyCache& keys, std::string_view key, Json value) {
  if (value.is_object()) {
    for (const auto& name : EncryptedFields(key)) {
      auto it = value.find(name);
      if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
      auto sealed = secret::Seal(keys, it->get_ref<const std::string&>());
      // One field that cannot be sealed fails the whole value, so its plain text is not handed on
      // for storing.
      if (!sealed) return Fail(Wrap("sealing " + name, sealed.error()));
      *it = std::move(*sealed);
    }
  }
  return json::Dump(value);
}

Result<> WriteGroup(db::Database& db, std::string_view key, std::optional<int64_t> updated_by,
                    const std::function<Result<std::string>(const std::optional<SystemConfig>&)>& text) {
  return db.ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto row = db::Query(tx, SystemConfigModel()).Where("\"key\" = ?", {db::V(key)}).Order("\"id\"").Take();
    if (!row) return Fail(row.error());
    auto value = text(*row);
    // An error from the callback ends the transaction before the row is touched.
    if (!value) return Fail(value.error());
    // Starting from the stored row keeps its id, its created_at and, when no updated_by is given,
    // the previous one.
    SystemConfig rec = *row ? **row : SystemConfig{};
    rec.key = std::string(key);
    rec.value_json = std::move(*value);
    if (updated_by) rec.updated_by = updated_by;
    return *row ? db::Update(tx, SystemConfigModel(), rec) : db::Insert(tx, SystemConfigModel(), rec);
  });
}

}  // namespace orv::settings_group
