/*
 * Makes and verifies HMAC-signed JSON Web Tokens. CreateToken encodes a header and claims, signs
 * the joined text and appends the signature. ParseToken goes the other way: it splits and decodes
 * the three segments, checks the signature, and only then copies claims out and tests the times.
 * It does not look at the user row, so whether a token was ended early is for the caller to ask
 * with the returned claims.
 */
#include <chrono>
#include <cmath>

#include "common/auth/auth.h"
#include "common/auth/codec.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"

namespace orv::auth {
namespace {

// This closed list decides which header algorithms are accepted; "none" and the public-key ones
// give nullopt.
std::optional<crypto::Hash> HashFor(std::string_view alg) {
  if (alg == "HS256") return crypto::Hash::kSha256;
  if (alg == "HS384") return crypto::Hash::kSha384;
  if (alg == "HS512") return crypto::Hash::kSha512;
  return std::nullopt;
}

std::string EncodeCompact(const Json& value) {
  std::string s = json::Dump(value);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A NumericDate claim: absent and null are "not set"; any number is seconds (fractions allowed).
Result<std::optional<double>> NumericDate(const Json& claims, const char* key) {
  auto it = claims.find(key);
  // There are two levels to check: the Result fails for a claim of the wrong type, while the
  // optional inside is empty for a claim that is not set.
  if (it == claims.end() || it->is_null()) return std::optional<double>{};
  if (!it->is_number()) return Fail(std::string("token claim ") + key + " is not a number");
  return std::optional<double>{it->get<double>()};
}

Error Invalid(std::string why) { return Error{0, "invalid token: " + std::move(why)}; }

}  // namespace

Result<std::string> CreateToken(std::string_view secret_key, uint64_t user_id, std::string_view username,
                                std::chrono::seconds lifetime, std::optional<int64_t> generation) {
  // HMAC computes happily with an empty key, and anyone could then make the same signature.
  if (secret_key.empty()) return Fail("token signing key is empty");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Json header = Json::object();
  header["alg"] = "HS256";
  header["typ"] = "JWT";
  Json claims = Json::object();
  claims["user_id"] = user_id;
  claims["username"] = std::string(username);
  // Issued at 1700000000 with a lifetime of 30 minutes, a token gets exp 1700001800.
  claims["exp"] = now + lifetime.count();
  claims["iat"] = now;
  // A token made without a generation is judged by its iat in TokenEnded.
  if (generation) claims["gen"] = *generation;
  // The signature covers exactly this encoded text, so the same string must go into the token
  // unchanged.
  std::string signing_input = Base64URLRaw(EncodeCompact(header)) + "." + Base64URLRaw(EncodeCompact(claims));
  return signing_input + "." + Base64URLRaw(crypto::Hmac(crypto::Hash::kSha256, secret_key, signing_input));
}

Result<Claims> ParseToken(std::string_view secret_key, std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return Fail(Invalid("malformed"));
  auto second = token.find('.', first + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both malformed.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return Fail(Invalid("malformed"));
  std::string_view h64 = token.substr(0, first);
  // For "aa.bbb.cc" the dots are at 2 and 6, so the payload starts at 3 and is 6 - 2 - 1 = 3 long.
  std::string_view p64 = token.substr(first + 1, second - first - 1);
  std::string_view s64 = token.substr(second + 1);

  auto header_text = DecodeBase64URLRaw(h64);
  auto payload_text = DecodeBase64URLRaw(p64);
  auto signature = DecodeBase64URLRaw(s64);
  if (!header_text || !payload_text || !signature) return Fail(Invalid("malformed"));
  auto header = json::Parse(*header_text);
  auto claims = json::Parse(*payload_text);
  if (!header || !header->is_object() || !claims || !claims->is_object()) return Fail(Invalid("malformed"));

  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return Fail(Invalid("no signing method"));
  // The token names its own algorithm, but every accepted one is an HMAC under the same secret, so
  // the choice changes the digest and not the kind of key.
  auto hash = HashFor(alg->get<std::string>());
  if (!hash) return Fail(Invalid("signing method not accepted"));
  if (secret_key.empty()) return Fail(Invalid("signing key is empty"));
  // The HMAC runs over the token's text as received, since writing the parsed JSON out again could
  // give other bytes. No claim is used before this passes.
  if (!crypto::EqualConstantTime(crypto::Hmac(*hash, secret_key, token.substr(0, second)), *signature))
    return Fail(Invalid("signature is invalid"));

  Claims out;
  auto uid = claims->find("user_id");
  if (uid != claims->end() && !uid->is_null()) {
    // Unsigned is tested first because is_number_integer holds for both kinds; the second branch
    // lets in a signed value that is not negative.
    if (uid->is_number_unsigned()) out.UserID = uid->get<uint64_t>();
    else if (uid->is_number_integer() && uid->get<int64_t>() >= 0) out.UserID = static_cast<uint64_t>(uid->get<int64_t>());
    else return Fail(Invalid("user_id is not an unsigned integer"));
  }
  auto name = claims->find("username");
  if (name != claims->end() && !name->is_null()) {
    if (!name->is_string()) return Fail(Invalid("username is not text"));
    out.Username = name->get<std::string>();
  }
  if (auto gen = claims->find("gen"); gen != claims->end() && !gen->is_null()) {
    if (!gen->is_number_integer()) return Fail(Invalid("gen is not an integer"));
    out.Generation = gen->get<int64_t>();
  }
  auto exp = NumericDate(*claims, "exp");
  auto iat = NumericDate(*claims, "iat");
  auto nbf = NumericDate(*claims, "nbf");
  if (!exp || !iat || !nbf) return Fail(Invalid("malformed time claim"));

  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // At exactly exp the token is already expired, while at exactly nbf it is valid. A claim that is
  // not set skips its test.
  if (*exp && !(now < **exp)) return Fail(Invalid("token is expired"));
  if (*nbf && now < **nbf) return Fail(Invalid("token is not valid yet"));
  if (*exp) out.ExpiresAt = static_cast<int64_t>(std::floor(**exp));
  if (*iat) out.IssuedAt = static_cast<int64_t>(std::floor(**iat));
  if (*nbf) out.NotBefore = static_cast<int64_t>(std::floor(**nbf));
  return out;
}

std::chrono::seconds TokenDuration(const config::Settings& settings) {
  // Minutes convert to seconds implicitly and without loss: 30 becomes 1800.
  return std::chrono::minutes(settings.Sys.AccessTokenExpireMinutes);
}

}  // namespace orv::auth
