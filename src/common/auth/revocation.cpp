/*
 * Ends a user's tokens without keeping a list of them. IssueToken writes the user's current
 * generation into each token, EndTokens raises the stored generation and stamps the time, and
 * TokenEnded compares a token's claims with the user row.
 */
#include "common/auth/auth.h"

namespace orv::auth {

Result<> EndTokens(db::Executor& ex, int64_t user_id) {
  auto ended = ex.Exec(
      "UPDATE \"users\" SET \"tokens_revoked_at\" = ?, \"token_generation\" = \"token_generation\" + 1 WHERE \"id\" = ?",
      {db::V(Time::Now().DBText()), db::V(user_id)});
  if (!ended) return Fail(ended.error());
  return Ok();
}

bool TokenEnded(const Claims& claims, const identity::User& user) {
  // A token of generation 4 ends once the row says 5; its issue time is then not consulted.
  if (claims.Generation) return *claims.Generation != user.token_generation;
  if (!user.tokens_revoked_at) return false;
  // Without a generation, time decides in whole seconds: a token issued in the very second of the
  // revocation counts as ended, as does one with no issue time.
  return !claims.IssuedAt || *claims.IssuedAt <= user.tokens_revoked_at->Unix();
}

Result<std::string> IssueToken(const config::Settings& settings, const identity::User& user) {
  return CreateToken(settings.Sys.SecretKey, static_cast<uint64_t>(user.id), user.username, TokenDuration(settings),
                     user.token_generation);
}

}  // namespace orv::auth
