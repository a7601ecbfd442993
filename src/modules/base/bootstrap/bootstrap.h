#pragma once
// The administration data every database holds: the admin role and the admin account.
#include <string>
#include <string_view>

#include "config/settings.h"
#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::base::bootstrap {

// [sys] key of the password given to the "admin" account when it is created.
inline constexpr std::string_view kAdminPasswordSetting = "admin_initial_password";
inline constexpr std::string_view kDefaultAdminPassword = "Orvane88";

// The setting, or the built-in default when it is missing or empty.
std::string InitialAdminPassword(const config::Settings& settings);

// Creates the role "admin" and the user "admin" (linked to it) when missing; renames an admin
// still called "管理员". An existing administrator's password is never touched.
Result<> InitData(db::Database& db, const config::Settings& settings);

}  // namespace orv::base::bootstrap
