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

// Where the password of a newly created "admin" account is kept when the setting is missing:
// "admin_initial_password.txt" in the configuration folder (static/conf), mode 0600. The file
// holds a random password made when it was first needed, followed by a line feed.
std::string AdminPasswordPath();

// Creates the role "admin" and the user "admin" (linked to it) when missing; renames an admin
// still called "管理员". An existing administrator's password is never touched. A created
// account without the setting gets the password of AdminPasswordPath(), and the log names
// that file once.
Result<> InitData(db::Database& db, const config::Settings& settings);

}  // namespace orv::base::bootstrap
