/*
 * Finds the user behind an Authorization value. Resolve strips the "Bearer " scheme and then
 * splits: a "hybrid:" token is confirmed with the remote platform and mapped to a local shadow
 * row, created on first use, while another token is parsed locally and its user loaded with roles
 * and permissions. Both paths refuse inactive users. The remote path also keeps the remote token
 * in RemoteAuthorizations under the user's id, where later calls read or erase it. RequireAdmin
 * builds on CurrentUser and checks the roles it loaded.
 */
#include <build_settings.h>
#include <fmt/format.h>

#include "common/auth/auth.h"
#include "common/auth/codec.h"
#include "common/response/response.h"
#include "common/identity/user.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/json.h"

namespace orv::auth {
namespace {

using identity::Permission;
using identity::Role;
using identity::User;

constexpr std::string_view kHybridPrefix = "hybrid:";
constexpr std::string_view kShadowPassword = "hybrid-remote-user";

Error InvalidHybrid() { return response::Unauthorized("Invalid hybrid token"); }

// The token's user with roles and their permissions, read once; the row also tells whether
// the user's tokens were ended after this one was issued. Only a user that is not there is
// refused (401, and the client signs out); a lookup that failed is the server's failure (503
// when the store could not answer), never a refusal of a valid token.
Result<User> TokenUser(db::Executor& ex, const Claims& claims) {
  // The cast below would turn a larger id negative, so it is refused before a query runs.
  if (claims.UserID > static_cast<uint64_t>(INT64_MAX)) return Fail(response::Unauthorized("Invalid token user"));
  const auto id = static_cast<int64_t>(claims.UserID);
  auto user = db::Query(ex, identity::UserModel()).Where("\"id\" = ?", {db::V(id)}).Take();
  if (!user) return Fail(Wrap("look up the token's user", user.error()));
  if (!*user) return Fail(response::Unauthorized("Invalid token user"));
  if (TokenEnded(claims, **user)) return Fail(response::Unauthorized("Invalid token"));
  auto roles = LoadRolesWithPermissions(ex, id);
  if (!roles) return Fail(Wrap("look up the token user's roles", roles.error()));
  User u = std::move(**user);
  u.roles = std::move(*roles);
  return u;
}

// --- remote-platform tokens ------------------------------------------------------

std::string StringFromMap(const Json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end()) return "";
  if (it->is_string()) return str::Trim(it->get<std::string>());
  // Numeric ids become text without a fraction, so the claim 42 and the claim "42" name the same
  // identity.
  if (it->is_number()) return fmt::format("{:.0f}", it->get<double>());
  return "";
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    std::string t = str::Trim(v);
    if (!t.empty()) return t;
  }
  return "";
}

struct RemoteIdentity {
  std::string id;
  std::string username;
  std::string display_name;
  std::string email;
};

// Reads the claims from the token's second dot-separated part and checks no signature, so the
// token must have been confirmed by the remote platform before this is called. A token without a
// readable JSON object there leaves the claims empty, and only the hashed id is set.
RemoteIdentity HybridIdentity(std::string_view remote_token) {
  Json claims = Json::object();
  auto parts = str::Split(remote_token, ".");
  if (parts.size() >= 2) {
    if (auto payload = DecodeBase64URLRaw(parts[1])) {
      if (auto parsed = json::Parse(*payload); parsed && parsed->is_object()) claims = std::move(*parsed);
    }
  }
  RemoteIdentity id;
  id.id = FirstNonEmpty({StringFromMap(claims, "user_id"), StringFromMap(claims, "uid"), StringFromMap(claims, "sub")});
  // With no id claim, the first 24 hex digits of the token's hash stand in, so another token of
  // the same person gives another shadow user.
  if (id.id.empty()) id.id = Sha256Hex(remote_token).substr(0, 24);
  id.username = StringFromMap(claims, "username");
  id.display_name = FirstNonEmpty({StringFromMap(claims, "real_name"), StringFromMap(claims, "name")});
  id.email = StringFromMap(claims, "email");
  return id;
}

// Reduces a remote id to at most 48 ASCII letters and digits for use in a username: "u-1001"
// becomes "u1001". An id with none of these, such as one written in Chinese, is hashed instead of
// ending up empty.
std::string SafeIdentity(std::string_view identity) {
  std::string trimmed = str::Trim(identity);
  if (trimmed.empty()) return "unknown";
  std::string out;
  for (char c : trimmed)
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += c;
  if (out.empty()) return Sha256Hex(trimmed).substr(0, 24);
  if (out.size() > 48) out.resize(48);
  return out;
}

// The remote platform answers its own current-user route only for tokens it issued and still
// accepts.
bool ConfirmedByRemote(const config::Settings& settings, std::string_view remote_token, const ContextPtr& ctx) {
  const std::string base = RemotePlatformURL(settings);
  // An empty address means remote sign-in is off, so hybrid tokens are refused without a request.
  if (base.empty()) return false;
  httpclient::Request req;
  req.url = base + "/api/auth/me";
  req.headers = {{"Authorization", "Bearer " + str::Trim(remote_token)}, {"Accept", "application/json"}};
  req.timeout = std::chrono::seconds(15);
  req.ctx = ctx;
  auto resp = httpclient::Do(req);
  // A failed or timed-out call counts as not confirmed, just like a refusal.
  return resp && resp->OK();
}

// The order matters: the token is decoded, then confirmed remotely, and only after that are its
// claims read and a row looked up or created.
Result<User> HybridShadowUser(const contract::ModuleContext& mc, std::string_view rest, const ContextPtr& ctx) {
  const db::DB& db = mc.db;
  const config::Settings& settings = mc.settings;
  // The token may arrive with its padding stripped. A length of 1 mod 4 gains three "=" here and
  // is then refused by the decoder.
  std::string padded(rest);
  while (padded.size() % 4 != 0) padded += '=';
  auto remote = DecodeBase64URLPadded(padded);
  if (!remote || str::Trim(*remote).empty()) return Fail(InvalidHybrid());
  if (!ConfirmedByRemote(settings, *remote, ctx)) return Fail(InvalidHybrid());

  RemoteIdentity identity = HybridIdentity(*remote);
  const std::string username = std::string(kHybridUserPrefix) + SafeIdentity(identity.id);
  const auto& model = identity::UserModel();

  // An existing row is used as it stands; the names and email from the claims matter only when the
  // row is created.
  auto existing = db::Query(*db, model).Where("\"username\" = ?", {db::V(username)}).Take();
  if (!existing) return Fail(existing.error());
  User user;
  if (*existing) {
    user = std::move(**existing);
  } else {
    User shadow;
    shadow.username = username;
    shadow.real_name = FirstNonEmpty({identity.display_name, identity.username, "远程用户"});
    shadow.email = identity.email;
    shadow.password_hash = std::string(kShadowPassword);
    shadow.is_active = true;
    // The hook and the timestamps are applied by hand because the INSERT is built here; both must
    // come before InsertValues, which takes its values from the row.
    model.RunBeforeCreate(shadow);
    const Time now = Time::Now();
    model.Stamp(shadow, now, true);
    // Two first requests of one identity may race here; the loser's insert does nothing and
    // both read the same row back.
    std::string cols, marks;
    db::Args args;
    // Columns, marks and arguments grow together, so the n-th "?" belongs to the n-th column:
    // columns a and b give "a","b" and ?,?.
    for (auto& [col, value] : model.InsertValues(shadow)) {
      if (!cols.empty()) {
        cols += ",";
        marks += ",";
      }
      cols += "\"" + col + "\"";
      marks += "?";
      args.push_back(std::move(value));
    }
    auto inserted = db->Exec(fmt::format("INSERT INTO \"users\" ({}) VALUES ({}) ON CONFLICT DO NOTHING", cols, marks),
                             args);
    if (!inserted) return Fail(inserted.error());
    // Read back after a successful insert too, since Put below needs the id of the stored row.
    auto reread = db::Query(*db, model).Where("\"username\" = ?", {db::V(username)}).First();
    if (!reread) return Fail(reread.error());
    user = std::move(*reread);
  }
  // Checked before Put, so a disabled user's remote token is not stored.
  if (!user.is_active) return Fail(response::Forbidden("User is disabled"));
  mc.Service<RemoteAuthorizations>().Put(user.id, "Bearer " + str::Trim(*remote));
  return user;
}

}  // namespace

std::string RemotePlatformURL(const config::Settings& settings) {
  return settings.Sys.ServiceAddress("remote_platform_url", build::kRemotePlatformURL);
}

void RemoteAuthorizations::Put(int64_t user_id, std::string value) {
  std::unique_lock lock(mu_);
  map_[user_id] = std::move(value);
}

std::string RemoteAuthorizations::Get(int64_t user_id) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(user_id);
  return it == map_.end() ? std::string() : it->second;
}

void RemoteAuthorizations::Erase(int64_t user_id) {
  std::unique_lock lock(mu_);
  map_.erase(user_id);
}

static Result<User> Resolve(const contract::ModuleContext& mc, std::string_view authorization, const ContextPtr& ctx) {
  std::string_view rest = authorization;
  if (rest.starts_with("Bearer ")) rest.remove_prefix(7);
  const std::string token = str::Trim(rest);
  // An unchanged length means no "Bearer " was removed, so a bare token is refused like an empty
  // one. The scheme is matched exactly, case included.
  if (token.empty() || rest.size() == authorization.size()) return Fail(response::Unauthorized("Missing bearer token"));

  if (std::string_view(token).starts_with(kHybridPrefix))
    return HybridShadowUser(mc, std::string_view(token).substr(kHybridPrefix.size()), ctx);

  auto claims = ParseToken(mc.settings.Sys.SecretKey, token);
  if (!claims) return Fail(response::Unauthorized("Invalid token"));
  auto user = TokenUser(*mc.db, *claims);
  if (!user) return user;
  if (!user->is_active) return Fail(response::Forbidden("User is disabled"));
  return user;
}

Result<User> CurrentUser(const contract::ModuleContext& ctx, std::string_view authorization) {
  return Resolve(ctx, authorization, nullptr);
}

Result<User> CurrentUser(const contract::ModuleContext& ctx, const http::Request& r) {
  return Resolve(ctx, r.Header("Authorization"), r.ctx);
}

Result<std::vector<Permission>> LoadRolePermissions(db::Executor& ex, int64_t role_id) {
  return db::Query(ex, identity::PermissionModel())
      .Where("\"id\" IN (SELECT \"permission_id\" FROM \"role_permissions\" WHERE \"role_id\" = ?)",
             {db::V(role_id)})
      .Order("\"id\"")
      .All();
}

Result<std::vector<Role>> LoadRolesWithPermissions(db::Executor& ex, int64_t user_id) {
  auto roles = identity::LoadUserRoles(ex, user_id);
  if (!roles) return Fail(roles.error());
  // Runs one permission query per role; if one fails, the whole result fails rather than return a
  // role with its permissions missing.
  for (auto& role : *roles) {
    auto perms = LoadRolePermissions(ex, role.id);
    if (!perms) return Fail(perms.error());
    role.permissions = std::move(*perms);
  }
  return roles;
}

// Needs user.roles loaded: a shadow user comes from HybridShadowUser without them, so RequireAdmin
// refuses it.
bool IsAdmin(const User& user) {
  for (const auto& role : user.roles)
    if (role.is_active && role.code == identity::kAdminRoleCode) return true;
  return false;
}

Result<User> RequireAdmin(const contract::ModuleContext& ctx, const http::Request& r) {
  auto user = CurrentUser(ctx, r);
  if (!user) return user;
  if (!IsAdmin(*user)) return Fail(response::Forbidden(std::string(kAdminOnly)));
  return user;
}

std::string HybridRemoteAuthorization(const contract::ModuleContext& ctx, int64_t user_id) {
  return str::Trim(ctx.Service<RemoteAuthorizations>().Get(user_id));
}

void ClearHybridRemoteAuthorization(const contract::ModuleContext& ctx, int64_t user_id) {
  ctx.Service<RemoteAuthorizations>().Erase(user_id);
}

bool IsHybridAuthorization(std::string_view authorization) {
  std::string_view v = authorization;
  if (v.starts_with("Bearer ")) v.remove_prefix(7);
  return std::string_view(str::Trim(v)).starts_with(kHybridPrefix);
}

bool IsReservedUsername(std::string_view username) {
  // Trimmed and lower-cased first, so " Hybrid_x" is reserved too.
  std::string name = str::ToLower(str::Trim(username));
  return std::string_view(name).starts_with(kHybridUserPrefix);
}

}  // namespace orv::auth
