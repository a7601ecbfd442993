/*
 * Checks the sign-in tokens from both sides: CreateToken's exact wire form, and what ParseToken
 * accepts or refuses. Forge builds tokens that CreateToken would not make, with a free choice of
 * header, payload and digest, so that a refusal can be tied to one property. The last tests cover
 * the token lifetime, the detection of hybrid headers, reserved usernames and the remote
 * platform's address.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include <chrono>

#include "common/auth/auth.h"
#include "common/auth/codec.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace orv::auth {
namespace {

using std::chrono::seconds;

// Wall-clock seconds since the Unix epoch, the unit of exp and nbf in a token.
int64_t Now() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A token built by hand: any header, any payload, signed with the named HMAC digest.
std::string Forge(const std::string& header, const std::string& payload, const std::string& key,
                  const EVP_MD* md = EVP_sha256()) {
  // The signature covers the two encoded segments with their dot, not the raw JSON.
  std::string input = Base64URLRaw(header) + "." + Base64URLRaw(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest comes from md and not from the header's alg, so a test can let the two agree or
  // differ.
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
       mac, &len);
  // The length depends on the digest: 32 bytes for SHA-256, 48 for SHA-384, 64 for SHA-512.
  return input + "." + Base64URLRaw(std::string(reinterpret_cast<char*>(mac), len));
}

TEST(Token, RoundTripAndWireForm) {
  auto token = CreateToken("k1", 7, "alice<&>", seconds(3600));
  ASSERT_TRUE(token);
  auto claims = ParseToken("k1", *token);
  ASSERT_TRUE(claims) << claims.error().message;
  EXPECT_EQ(claims->UserID, 7u);
  EXPECT_EQ(claims->Username, "alice<&>");
  ASSERT_TRUE(claims->ExpiresAt && claims->IssuedAt);
  EXPECT_EQ(*claims->ExpiresAt - *claims->IssuedAt, 3600);
  EXPECT_FALSE(claims->NotBefore);

  auto parts = str::Split(*token, ".");
  ASSERT_EQ(parts.size(), 3u);
  // Compared as exact text, so a change in key order or spacing shows up here.
  EXPECT_EQ(*DecodeBase64URLRaw(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(*DecodeBase64URLRaw(parts[1]),
            fmt::format(R"({{"user_id":7,"username":"alice\u003c\u0026\u003e","exp":{},"iat":{}}})",
                        *claims->ExpiresAt, *claims->IssuedAt));
  // The segments use base64url without padding.
  EXPECT_EQ(parts[2].find('='), std::string::npos);
}

TEST(Token, OtherHMACDigestsAreAccepted) {
  const std::string payload = fmt::format(R"({{"user_id":3,"exp":{}}})", Now() + 60);
  // The alg in the header and the digest used for signing match, and the key is the same; only the
  // digest differs from CreateToken's.
  auto c384 = ParseToken("key", Forge(R"({"alg":"HS384","typ":"JWT"})", payload, "key", EVP_sha384()));
  auto c512 = ParseToken("key", Forge(R"({"alg":"HS512"})", payload, "key", EVP_sha512()));
  ASSERT_TRUE(c384);
  ASSERT_TRUE(c512);
  EXPECT_EQ(c512->UserID, 3u);
}

TEST(Token, Refusals) {
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const int64_t now = Now();
  auto valid = *CreateToken("key", 1, "a", seconds(60));
  std::string tampered = valid;
  // Three past the dot is the third character of the payload segment. The payload starts with {"u,
  // encoded as eyJ1, so J becomes K: still valid base64url, but no longer the text that was
  // signed.
  tampered[tampered.find('.') + 3] ^= 1;
  // The closing dot leaves an empty third segment, so the token has the right shape and must fail
  // because of its algorithm.
  auto unsigned_token = Base64URLRaw(R"({"alg":"none"})") + "." + Base64URLRaw(R"({"user_id":1})") + ".";

  // The forged tokens carry a correct HMAC made with "key", so a wrong signature is not what
  // refuses them; the claim, payload or algorithm named in the case is.
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"signed with another key", *CreateToken("other", 1, "a", seconds(60))},
      {"expired", *CreateToken("key", 1, "a", seconds(-1))},
      {"expired a second ago", Forge(hs256, fmt::format(R"({{"user_id":1,"exp":{}}})", now - 1), "key")},
      {"not valid yet", Forge(hs256, fmt::format(R"({{"user_id":1,"nbf":{}}})", now + 600), "key")},
      {"payload changed", tampered},
      {"algorithm none", unsigned_token},
      {"algorithm not HMAC", Forge(R"({"alg":"RS256"})", R"({"user_id":1})", "key")},
      {"negative user id", Forge(hs256, R"({"user_id":-1})", "key")},
      {"fractional user id", Forge(hs256, R"({"user_id":1.5})", "key")},
      {"text user id", Forge(hs256, R"({"user_id":"1"})", "key")},
      {"exp as text", Forge(hs256, R"({"user_id":1,"exp":"soon"})", "key")},
      {"payload not JSON", Forge(hs256, "user 1", "key")},
      {"two segments", valid.substr(0, valid.rfind('.'))},
      {"four segments", valid + ".x"},
      {"padded segment", valid + "="},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseToken("key", c.token)) << c.name;
}

TEST(Token, ClaimsWithoutTimesAreAccepted) {
  // Without exp the token has no end, and a null username reads as empty text instead of being
  // refused.
  auto claims = ParseToken("key", Forge(R"({"alg":"HS256"})", R"({"user_id":9,"username":null})", "key"));
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->UserID, 9u);
  EXPECT_EQ(claims->Username, "");
}

TEST(Token, DurationFollowsSettings) {
  config::Settings s;
  s.Sys.AccessTokenExpireMinutes = 90;
  // The setting is in minutes: 90 gives 5400 seconds.
  EXPECT_EQ(TokenDuration(s), seconds(90 * 60));
}

TEST(Authorization, HybridDetectionAndReservedNames) {
  // Leading blanks and an exact "Bearer " are dropped before the prefix is looked for. Nothing has
  // to follow "hybrid:" for a match, so an empty remote token still counts as hybrid.
  EXPECT_TRUE(IsHybridAuthorization("Bearer hybrid:abc"));
  EXPECT_TRUE(IsHybridAuthorization("  hybrid:abc"));
  EXPECT_TRUE(IsHybridAuthorization("Bearer  hybrid:"));
  EXPECT_FALSE(IsHybridAuthorization("Bearer eyJhbGciOi"));
  EXPECT_FALSE(IsHybridAuthorization("bearer hybrid:abc x"));  // "bearer " is not dropped
  // Blanks around the name and letter case are ignored, but the name has to start with "hybrid_",
  // underscore included, as the shadow users' names do.
  EXPECT_TRUE(IsReservedUsername("hybrid_1"));
  EXPECT_TRUE(IsReservedUsername(" HYBRID_x"));
  EXPECT_FALSE(IsReservedUsername("hybrid"));
  EXPECT_FALSE(IsReservedUsername("my_hybrid_1"));
}

TEST(Authorization, RemotePlatformAddressSettingWinsOverBuildValue) {
  config::Settings s;
  // Blanks around the address and its final slash are removed, so a path can be appended directly.
  s.Sys.Extra["remote_platform_url"] = " http://127.0.0.1:9/ ";
  EXPECT_EQ(RemotePlatformURL(s), "http://127.0.0.1:9");
  // An entry that is present but empty still wins and yields no address.
  s.Sys.Extra["remote_platform_url"] = "";
  EXPECT_EQ(RemotePlatformURL(s), "");
}

}  // namespace
}  // namespace orv::auth
