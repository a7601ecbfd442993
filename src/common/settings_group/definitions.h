#pragma once
// The built-in definitions of the system settings groups and the masking of their secrets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret/secret.h"
#include "platform/db/record.h"
#include "platform/json/json.h"

namespace orv::settings_group {

inline constexpr std::string_view kEmailNotification = "email_notification";
inline constexpr std::string_view kNewAPIService = "newapi_service";
inline constexpr std::string_view kWechatPay = "wechat_pay";
inline constexpr std::string_view kMask = secret::kMask;

// One field of a settings group as the settings page draws it.
struct FieldDefinition {
  std::string key, label, type, component;
  std::optional<bool> required;
  Json default_value;  // "default"; absent when the field has none
  std::optional<std::string> placeholder, help;
  std::optional<int64_t> min, max;
  std::optional<bool> encrypted, sensitive;  // a secret: sealed at rest, answered as the mask
};
BOOST_DESCRIBE_STRUCT(FieldDefinition, (), (key, label, type, component, required, default_value, placeholder, help,
                                            min, max, encrypted, sensitive))
const db::RecordFields<FieldDefinition>& Fields(const FieldDefinition*);

// A settings group: what the page shows of it and its fields in order.
struct GroupDefinition {
  std::string key, label, description, icon, group;
  int64_t order = 0;
  std::vector<FieldDefinition> fields;
};
BOOST_DESCRIBE_STRUCT(GroupDefinition, (), (key, label, description, icon, group, order, fields))
const db::RecordFields<GroupDefinition>& Fields(const GroupDefinition*);

// Every group with a definition, by key.
struct GroupDefinitions {
  GroupDefinition email_notification, newapi_service, wechat_pay;
};
BOOST_DESCRIBE_STRUCT(GroupDefinitions, (), (email_notification, newapi_service, wechat_pay))

// The groups served by other routes of their own, or kept by the server for itself: never by
// the settings routes.
bool IsHidden(std::string_view key);

// {"email_notification": ..., "newapi_service": ..., "wechat_pay": ...}, built afresh.
Json Definitions();
// The definition of one key, or null.
Json Definition(std::string_view key);
// The same as described values.
GroupDefinitions DefinedGroups();
std::optional<GroupDefinition> DefinedGroup(std::string_view key);
// One member per field with a default; {} for a key without a definition.
Json DefaultValue(std::string_view key);
// The keys of the fields flagged "encrypted", which are sealed at rest; none without a definition.
std::vector<std::string> EncryptedFields(std::string_view key);
// Sensitive string members that are non-empty answered as the mask.
Json Masked(std::string_view key, Json value);
// Before storing: sensitive members sent empty, missing or masked keep the stored member when
// there is one; a mask without a stored member is dropped.
Json KeepSecrets(std::string_view key, Json incoming, const Json* stored);

}  // namespace orv::settings_group
