#pragma once
// bcrypt password hashes (cost 10). Length limits for new passwords are the callers' rule.
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace orv::auth {

inline constexpr int kBcryptCost = 10;

// "$2b$10$..." over a fresh random salt.
Result<std::string> HashPassword(std::string_view plain);

// Accepts "$2a$", "$2b$" and "$2y$" hashes of any cost; anything else is a mismatch.
bool CheckPassword(std::string_view hash, std::string_view plain);

}  // namespace orv::auth
