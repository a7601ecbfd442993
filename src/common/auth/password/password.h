#pragma once
// bcrypt password hashes (cost 10). Length limits for new passwords are the callers' rule.
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace orv::auth {

inline constexpr int kBcryptCost = 10;
// bcrypt reads no further than this; a longer password would be stored cut short.
inline constexpr size_t kBcryptMaxBytes = 72;

// "$2b$10$..." over a fresh random salt; a password CheckPasswordFits refuses fails with its
// refusal.
Result<std::string> HashPassword(std::string_view plain);

// 400 "密码不能包含 NUL 字符" for a password holding a NUL byte (bcrypt reads up to the first),
// 400 "密码长度不能超过72字节" for one over kBcryptMaxBytes: the check of every route that takes
// a new password.
Result<> CheckPasswordFits(std::string_view plain);

// Accepts "$2a$", "$2b$" and "$2y$" hashes of any cost; anything else is a mismatch.
bool CheckPassword(std::string_view hash, std::string_view plain);

}  // namespace orv::auth
