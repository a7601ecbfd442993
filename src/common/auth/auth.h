#pragma once
// Access tokens and the signed-in user of a request.
//
// Handlers that act for a user resolve it first and answer the error unchanged:
//
// Routes declare their access (contract::Access) and get the user resolved through CurrentUser
// or RequireAdmin before their handler runs. IsAdmin on a resolved user is the one check for
// "an active role whose code is exactly admin".
#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/contract/context.h"
#include "config/settings.h"
#include "common/identity/user.h"
#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/http/http.h"

namespace orv::auth {

// Claims of a local access token. Times are whole seconds since the Unix epoch.
struct Claims {
  uint64_t UserID = 0;       // "user_id"
  std::string Username;      // "username"; informative only, never compared again
  std::optional<int64_t> ExpiresAt;  // "exp"
  std::optional<int64_t> IssuedAt;   // "iat"
  std::optional<int64_t> NotBefore;  // "nbf", read when present, never written
  // "gen": the user's token_generation when the token was issued; tokens issued before it was
  // written carry none.
  std::optional<int64_t> Generation;
};

// A signed HS256 token; "exp" = now + lifetime, "iat" = now, "gen" when given.
Result<std::string> CreateToken(std::string_view secret_key, uint64_t user_id, std::string_view username,
                                std::chrono::seconds lifetime, std::optional<int64_t> generation = std::nullopt);
// Checks the signature (HS256/384/512 as the header names), "exp" and "nbf" and decodes the claims.
Result<Claims> ParseToken(std::string_view secret_key, std::string_view token);
// AccessTokenExpireMinutes of the settings, as given.
std::chrono::seconds TokenDuration(const config::Settings& settings);

// Ending a user's local tokens. Sign-out, a password change, an administrator's reset and a
// disable count the user's token_generation up (and stamp tokens_revoked_at with now). A token
// carries the generation of the user row it was issued from, and CurrentUser refuses ("Invalid
// token") one whose generation is not the row's: a token issued from a row read before the end
// (a sign-in whose password check overlapped a password change) is refused like one issued
// before it. Tokens without a generation, from before it was carried, are refused when their
// "iat" is not after the stamp's second.
//
// Ends every token of the user issued until now. The row's updated_at stays.
Result<> EndTokens(db::Executor& ex, int64_t user_id);
// Whether the user's tokens were ended after this token was issued.
bool TokenEnded(const Claims& claims, const identity::User& user);
// A new access token from the user's row (CreateToken with the settings' key and lifetime and
// the row's generation): valid only while no end of the user's tokens came after the row was read.
Result<std::string> IssueToken(const config::Settings& settings, const identity::User& user);

// The user of an "Authorization" header value: "Bearer <local token>" or "Bearer hybrid:<remote
// token, base64url>". Local tokens give the user with roles and their permissions loaded; remote
// tokens give the shadow user (roles not loaded). Fails with 401/403 HTTP errors in English, or
// with a database error.
// A remote token's authorisation is kept in the context's RemoteAuthorizations.
Result<identity::User> CurrentUser(const contract::ModuleContext& ctx, std::string_view authorization);
Result<identity::User> CurrentUser(const contract::ModuleContext& ctx, const http::Request& r);

// The permissions a role holds, in ascending id.
Result<std::vector<identity::Permission>> LoadRolePermissions(db::Executor& ex, int64_t role_id);
// The roles of a user, each with its permissions loaded.
Result<std::vector<identity::Role>> LoadRolesWithPermissions(db::Executor& ex, int64_t user_id);

// An active role whose code is exactly "admin" among the user's loaded roles.
bool IsAdmin(const identity::User& user);
// CurrentUser, then 403 "仅管理员可操作" unless IsAdmin.
Result<identity::User> RequireAdmin(const contract::ModuleContext& ctx, const http::Request& r);
inline constexpr std::string_view kAdminOnly = "仅管理员可操作";

// user id -> the "Bearer <remote token>" of a user who signed in with a remote-platform token.
// A service of the module context (contract::Services); it lives in memory only.
class RemoteAuthorizations {
 public:
  void Put(int64_t user_id, std::string value);
  std::string Get(int64_t user_id) const;  // empty when none
  void Erase(int64_t user_id);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, std::string> map_;
};

// The stored authorisation of the user, trimmed, or empty text.
std::string HybridRemoteAuthorization(const contract::ModuleContext& ctx, int64_t user_id);
void ClearHybridRemoteAuthorization(const contract::ModuleContext& ctx, int64_t user_id);
// Whether a header value carries a remote-platform token ("[Bearer ]hybrid:...").
bool IsHybridAuthorization(std::string_view authorization);

// Shadow users of remote identities are named "hybrid_..."; local accounts may not take such names.
inline constexpr std::string_view kHybridUserPrefix = "hybrid_";
bool IsReservedUsername(std::string_view username);

// The remote platform's base address, trimmed, without a trailing "/": the [sys] setting
// "remote_platform_url" when present, else the build-time address. Empty: remote sign-in is off.
std::string RemotePlatformURL(const config::Settings& settings);

}  // namespace orv::auth
