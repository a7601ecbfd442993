/*
 * Hashes new passwords with bcrypt through libxcrypt and checks entered ones against a stored
 * hash. HashPassword refuses what CheckPasswordFits refuses, then runs crypt_rn over a salted
 * setting; CheckPassword repeats that run with the stored hash as the setting and compares the two
 * strings. Each call allocates its own crypt_data, so calls share no state.
 */
#include "common/auth/password/password.h"

#include <crypt.h>

#include <cstring>
#include <memory>

namespace orv::auth {

namespace {

bool IsBcrypt(std::string_view hash) {
  if (hash.size() < 7) return false;
  auto prefix = hash.substr(0, 4);
  return prefix == "$2a$" || prefix == "$2b$" || prefix == "$2y$";
}

// crypt_rn stops at the first NUL, so a phrase holding one cannot be hashed faithfully.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

Result<std::string> HashPassword(std::string_view plain) {
  if (auto fits = CheckPasswordFits(plain); !fits) return Fail(fits.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random-bytes argument makes libxcrypt draw the salt from the system's secure source.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Fail(std::string("hash password: generate salt: ") + std::strerror(errno));
  }
  auto data = std::make_unique<crypt_data>();
  std::string phrase(plain);
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  // A failure can come back as a string starting with '*'; a bcrypt hash starts with '$', so the
  // two cannot be confused.
  if (out == nullptr || out[0] == '*') {
    return Fail(std::string("hash password: ") + std::strerror(errno));
  }
  return std::string(out);
}

Result<> CheckPasswordFits(std::string_view plain) {
  if (HasNul(plain)) return Fail(Error{400, "密码不能包含 NUL 字符", ErrorCode::kInvalid});
  // The size counts bytes, not characters: 24 three-byte Chinese characters make 72 and fit, 25
  // make 75 and do not.
  if (plain.size() > kBcryptMaxBytes) return Fail(Error{400, "密码长度不能超过72字节", ErrorCode::kInvalid});
  return {};
}

bool CheckPassword(std::string_view hash, std::string_view plain) {
  if (!IsBcrypt(hash) || HasNul(plain) || HasNul(hash)) return false;
  auto data = std::make_unique<crypt_data>();
  std::string phrase(plain), setting(hash);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  std::string_view got(out);
  if (got.size() != hash.size()) return false;
  // Differences are gathered over the whole length before the verdict, so the time taken does not
  // show where the first mismatch lies.
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ hash[i]);
  return diff == 0;
}

}  // namespace orv::auth
