#pragma once
// The built-in definitions of the system settings groups and the masking of their secrets.
#include <string>
#include <string_view>
#include <vector>

#include "common/secret/secret.h"
#include "platform/json/json_fwd.h"

namespace orv::settings_group {

inline constexpr std::string_view kEmailNotification = "email_notification";
inline constexpr std::string_view kNewAPIService = "newapi_service";
inline constexpr std::string_view kWechatPay = "wechat_pay";
inline constexpr std::string_view kMask = secret::kMask;

// The groups served by other routes of their own, never by the settings routes.
bool IsHidden(std::string_view key);

// {"email_notification": ..., "newapi_service": ..., "wechat_pay": ...}, built afresh.
Json Definitions();
// The definition of one key, or null.
Json Definition(std::string_view key);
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
