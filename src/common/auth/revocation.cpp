#include <chrono>
#include <thread>

#include "common/auth/auth.h"

namespace orv::auth {
namespace {

constexpr std::string_view kRevokedColumn = "tokens_revoked_at";

// A stamp further ahead than this is a clock that went back, not a sign-out of this second:
// sign-in does not wait for it.
constexpr auto kLongestWait = std::chrono::milliseconds(1100);

}  // namespace

std::pair<std::string, db::Value> EndTokensNow() {
  return {std::string(kRevokedColumn), db::V(Time::Now().DBText())};
}

Result<> EndTokens(db::Executor& ex, int64_t user_id) {
  auto [column, now] = EndTokensNow();
  auto ended = ex.Exec("UPDATE \"users\" SET \"" + column + "\" = ? WHERE \"id\" = ?", {now, db::V(user_id)});
  if (!ended) return Fail(ended.error());
  return Ok();
}

bool TokenEnded(const Claims& claims, const identity::User& user) {
  if (!user.tokens_revoked_at) return false;
  return !claims.IssuedAt || *claims.IssuedAt <= user.tokens_revoked_at->Unix();
}

Result<std::string> IssueToken(const config::Settings& settings, const identity::User& user) {
  if (user.tokens_revoked_at) {
    using namespace std::chrono;
    const auto first_valid = floor<seconds>(user.tokens_revoked_at->instant) + seconds(1);
    if (first_valid - system_clock::now() <= kLongestWait) {
      for (auto now = system_clock::now(); now < first_valid; now = system_clock::now())
        std::this_thread::sleep_for(first_valid - now);
    }
  }
  return CreateToken(settings.Sys.SecretKey, static_cast<uint64_t>(user.id), user.username, TokenDuration(settings));
}

}  // namespace orv::auth
