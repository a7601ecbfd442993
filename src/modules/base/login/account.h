#pragma once
// Self-service accounts: e-mail codes, registration and password reset (open routes).
#include <cstdint>
#include <string_view>

#include "platform/core/result.h"
#include "platform/db/db.h"
#include "common/contract/routes.h"

namespace orv::base::login {

void RegisterAccountRoutes(contract::Group& group, const contract::ModuleContext& ctx);

// 400 "密码长度不能少于6位" / "密码长度不能超过72字节" for a new password; a password that is
// no valid UTF-8 is refused, and its length counts characters, not bytes.
Result<> CheckNewPasswordLength(std::string_view password);
// Whether a new password is valid UTF-8 of at least six characters.
bool LongEnoughPassword(std::string_view password);
// Hashes the password (bcrypt, cost 10) and writes it to the user's row; the user's tokens
// issued until now end with it.
Result<> SetPassword(db::Database& db, int64_t user_id, std::string_view password);

}  // namespace orv::base::login
