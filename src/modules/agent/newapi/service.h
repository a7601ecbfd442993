#pragma once
// The model-gateway account service: every local user's account on the outside model gateway,
// created with the gateway administrator's log-in, the user's API token, quota reads and
// credits, and the mirror of the gateway's model list in newapi_models. Nothing is kept between
// calls: the "newapi_service" settings group is read afresh by every operation, and the account
// lives on the user record (its password and token sealed at rest).
//
// Quota is held in yuan; only requests to the gateway use its units (kUnitsPerYuan per yuan,
// cut toward zero).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/contract/context.h"
#include "common/identity/user.h"
#include "common/secret/secret.h"
#include "platform/core/keyed_locks.h"
#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/json/json.h"

namespace orv::agent::newapi {

inline constexpr double kUnitsPerYuan = 500000;

// Time limits of every gateway request, so that sign-in and runs never hang on the gateway.
// A service of the module context; tests put shorter ones in place.
struct CallLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds whole{30'000};
};

// One account set-up at a time per local user: overlapping sign-ins of one user would otherwise
// each make a token, and the last stored would win. A service of the module context; a user's
// lock leaves the map when no set-up holds or awaits it.
struct SetupLocks : KeyedLocks<int64_t> {};

// What every operation works with.
struct Env {
  db::Executor& ex;
  secret::KeyCache& keys;
  CallLimits limits;
  SetupLocks& setup_locks;
};
Env EnvOf(const orv::contract::ModuleContext& ctx);
Env EnvOf(const orv::contract::ModuleContext& ctx, db::Executor& ex);

// The stored group, enabled or not ({} without a row or when it is not an object).
Json RawConfig(const Env& env);
// The group when "enabled" is the boolean true and "base_url" is not blank.
std::optional<Json> Config(const Env& env);
// Lenient readers of the group: the value printed plainly and trimmed; its number, else its
// text parsed as a decimal number, else 0.
std::string ConfigText(const Json& group, std::string_view key);
double ConfigNumber(const Json& group, std::string_view key);
// "base_url" without trailing "/".
std::string BaseURL(const Json& group);

// "kuv_" + local id + "_" + username, cut to its first 18 bytes (never inside a character).
std::string GatewayUserName(const identity::User& user);
// 16 characters from the secure random source; fails when the source does.
Result<std::string> RandomPassword();
// Trimmed; empty or masked ("*") is no token; "sk-" put in front when missing.
std::string NormalizeToken(std::string_view text);
// The user's stored token in normal form (opened from its sealed form), or empty.
std::string StoredToken(const Env& env, const identity::User& user);

struct Account {
  std::optional<int64_t> id;  // none: the gateway is disabled
  std::string token;
};
// The user's gateway account, created or re-linked when needed; the user record and the given
// object get the account's fields.
Result<Account> EnsureUser(const Env& env, identity::User& user);
// A new token for an existing account.
Result<std::string> ResetToken(const Env& env, identity::User& user);

struct Quota {
  double used = 0;
  double remain = 0;
};
// Refreshed from the gateway when possible, else the stored values (unless stored_fallback is
// false); none when neither is known.
std::optional<Quota> UserQuota(const Env& env, identity::User& user, bool stored_fallback = true);
// Credits yuan to the user's account; true only when the gateway answered "success": true.
bool AddQuota(const Env& env, const identity::User& user, double yuan);
// Mirrors the gateway's model list; the count of distinct names.
Result<int64_t> SyncModels(const Env& env);
// [{"model_name", "vendor_name", "tags"}] of the available models by name.
Json AvailableModels(db::Executor& ex);

}  // namespace orv::agent::newapi
