#pragma once
// bcrypt password hashes (cost 10). Length limits for new passwords are the callers' rule.
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace orv::auth {

inline constexpr int kBcryptCost = 10;
// bcrypt reads no further than this; a longer password would be stored cut short.
inline constexpr size_t kBcryptMaxBytes = 72;

// "$2b$10$..." over a fresh random salt; fails for a password over kBcryptMaxBytes.
Result<std::string> HashPassword(std::string_view plain);

// 400 "密码长度不能超过72字节" for a password over kBcryptMaxBytes: the check of every route that
// takes a new password and answers this refusal.
Result<> CheckPasswordFits(std::string_view plain);

// Accepts "$2a$", "$2b$" and "$2y$" hashes of any cost; anything else is a mismatch.
bool CheckPassword(std::string_view hash, std::string_view plain);

}  // namespace orv::auth
