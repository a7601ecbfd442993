/*
 * Talks to the model gateway over HTTP and keeps the users' accounts, their last known balances
 * and a mirror of the gateway's models in the database. Requests go out under two identities: the
 * administrator, logged in afresh for an operation, and the user, whose own login is needed to
 * create keys. EnsureUser answers from the stored link when it can; otherwise it takes the user's
 * set-up lock and SetUpAccount creates, finds, updates and credits the account, logs in as the
 * user, makes a key and saves the result last. Balance, credit and key-reset calls depend on the
 * gateway id saved there. SyncModels fills the model table that AvailableModels reads without a
 * request.
 */
#include "modules/agent/newapi/service.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/settings_group/definitions.h"
#include "common/settings_group/store.h"
#include "modules/agent/model/billing.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"
#include "platform/httpclient/httpclient.h"

namespace orv::agent::newapi {
namespace {

using identity::User;

// The look-alikes I, O, l, 0 and 1 are left out, which leaves 24 capitals, 25 small letters and 8
// digits, 57 in all.
constexpr std::string_view kPasswordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
// Counted in bytes, so a name with multi-byte characters keeps fewer than 18 characters.
constexpr size_t kGatewayNameBytes = 18;

// Who a request is sent as: the session cookie and the "New-Api-User" value.
struct Caller {
  std::string cookie;
  // The id of the account at the gateway, not the id of the users table.
  std::string user_id;
};

// Lets a field arrive as text or as another JSON value: " a " reads as "a", 42 as "42" and null as
// the empty string.
std::string PlainText(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return str::Trim(v.get<std::string>());
  return str::Trim(json::Dump(v));
}

std::string TextAt(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it == obj.end() ? "" : PlainText(*it);
}

// Text counts as a number just when all of it is one: "12.5" gives 12.5, while "12 units" and an
// empty text give 0. Callers that read ids therefore take 0 as absent.
double NumberOf(const Json& v) {
  if (v.is_number()) return v.get<double>();
  const std::string text = PlainText(v);
  double out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return (ec == std::errc() && end == text.data() + text.size()) ? out : 0;
}

double NumberAt(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it == obj.end() ? 0 : NumberOf(*it);
}

// A part of a unit is dropped, not rounded: a product of 12.9 gives 12 units, so the credit does
// not exceed the amount paid.
int64_t Units(double yuan) { return static_cast<int64_t>(std::trunc(yuan * kUnitsPerYuan)); }

// The trimmed body with runs of white space as one blank, cut at 300 bytes.
std::string CompactBody(std::string_view body) {
  std::string out;
  bool blank = false;
  for (char c : str::TrimView(body)) {
    // White space is remembered and written as one blank when the next visible character comes: "a
    // \n\t b" becomes "a b".
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  if (out.empty()) return "<empty>";
  if (out.size() > 300) out = out.substr(0, 300) + "...";
  return out;
}

httpclient::Request NewRequest(const Env& env, std::string method, std::string url) {
  httpclient::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  // The limits come from env for both Send and Login, so a gateway that does not answer cannot
  // hold a request beyond them.
  req.timeout = env.limits.whole;
  req.connect_timeout = env.limits.connect;
  req.headers.emplace_back("Content-Type", "application/json");
  return req;
}

// One request of the gateway protocol. A status of 400 or above is the error "HTTP %d %s"; a
// body that is not a JSON object reads as {}.
Result<Json> Send(const Env& env, const std::string& base, std::string method, const std::string& path,
                  const Caller& as, const Json* body = nullptr) {
  auto req = NewRequest(env, std::move(method), base + path);
  std::string cookie = as.cookie;
  // A cookie given as a bare value gets the name the gateway expects: "abc" is sent as
  // "session=abc", while "session=abc" goes unchanged.
  if (!cookie.empty() && cookie.find('=') == std::string::npos) cookie = "session=" + cookie;
  if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
  req.headers.emplace_back("New-Api-User", as.user_id);
  if (body) req.body = json::Dump(*body);
  auto resp = httpclient::Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status >= 400) return Fail(fmt::format("HTTP {} {}", resp->status, resp->body));
  auto parsed = json::Parse(resp->body);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// A status below 400 can still carry a refusal, so a caller that depends on the outcome tests this
// after testing the Result of Send.
bool Succeeded(const Json& reply) { return json::GetBool(reply, "success"); }

struct Cookie {
  std::string name;
  std::string value;
};

// Keeps the part before the first semicolon and splits it at its first equals sign, so a value may
// contain more of them: "session=abc=; Path=/" gives "session" and "abc=". A header without an
// equals sign gives nothing.
std::optional<Cookie> ParseSetCookie(std::string_view header) {
  std::string_view first = header.substr(0, header.find(';'));
  const size_t eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Cookie{str::Trim(first.substr(0, eq)), str::Trim(first.substr(eq + 1))};
}

// The session cookie among cookies, as "name=value": a "session" cookie in any case, else one
// whose name contains "session", else the only cookie; empty values never count.
std::string PickLoginCookie(const std::vector<Cookie>& cookies) {
  for (const auto& c : cookies)
    if (str::EqualFold(c.name, "session") && !c.value.empty()) return c.name + "=" + c.value;
  for (const auto& c : cookies)
    if (str::ToLower(c.name).find("session") != std::string::npos && !c.value.empty()) return c.name + "=" + c.value;
  if (cookies.size() == 1 && !cookies.front().value.empty()) return cookies.front().name + "=" + cookies.front().value;
  return "";
}

std::vector<Cookie> JarCookies(const httpclient::CookieJar& jar) {
  std::vector<Cookie> out;
  for (const auto& line : jar.Lines()) {
    // A jar line has seven tab-separated fields with the name sixth and the value seventh; shorter
    // lines are passed over.
    auto fields = str::Split(line, "\t");
    if (fields.size() >= 7) out.push_back(Cookie{fields[5], fields[6]});
  }
  return out;
}

// Logs in through a client of its own cookie jar; the session cookie as "name=value".
Result<std::string> Login(const Env& env, const std::string& base, const std::string& name,
                          const std::string& password) {
  auto req = NewRequest(env, "POST", base + "/api/user/login");
  Json body = Json::object();
  body["username"] = name;
  body["password"] = password;
  req.body = json::Dump(body);
  // A fresh jar keeps the cookies of this login apart from those of others, so an administrator's
  // session cannot be picked up for a user.
  req.jar = std::make_shared<httpclient::CookieJar>();
  auto resp = httpclient::Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status >= 400)
    return Fail(fmt::format("NewAPI 登录失败: HTTP {} {}", resp->status, CompactBody(resp->body)));
  auto parsed = json::Parse(resp->body);
  const Json reply = parsed && parsed->is_object() ? *parsed : Json::object();
  auto success = reply.find("success");
  // Just an explicit false counts as a refusal. A reply without the flag, or one that is not JSON,
  // goes on, and the presence of a session cookie decides.
  if (!str::Trim(resp->body).empty() && success != reply.end() && success->is_boolean() && !success->get<bool>())
    return Fail("NewAPI 登录失败: " + json::GetString(reply, "message"));

  std::vector<Cookie> set;
  std::vector<std::string> names;
  const auto lines = resp->HeaderValues("Set-Cookie");
  for (const auto& line : lines) {
    if (auto c = ParseSetCookie(line)) {
      names.push_back(c->name);
      set.push_back(std::move(*c));
    }
  }
  std::string cookie = PickLoginCookie(set);
  // The jar is asked when the answer's own headers gave no usable cookie.
  if (cookie.empty()) cookie = PickLoginCookie(JarCookies(*req.jar));
  if (cookie.empty())
    return Fail(fmt::format("NewAPI 登录成功但未获取 session: status={} set_cookie={} cookie_names={} body={}",
                            resp->status, lines.size(), str::Join(names, ","), CompactBody(resp->body)));
  return cookie;
}

Result<Caller> AdminCaller(const Env& env, const Json& cfg) {
  auto cookie = Login(env, BaseURL(cfg), ConfigText(cfg, "admin_username"), ConfigText(cfg, "admin_password"));
  if (!cookie) return Fail(cookie.error());
  // Administrator requests carry the gateway user id "1" with the cookie of this login. The cookie
  // is not kept, so an operation of several steps should pass one Caller through them, as
  // SetUpAccount does.
  return Caller{std::move(*cookie), "1"};
}

// Sends an amount to add and not a new total. The Result covers the transport and status; whether
// the gateway accepted the amount is for the caller to read with Succeeded.
Result<Json> AddUnits(const Env& env, const std::string& base, const Caller& admin, int64_t gateway_id, int64_t units) {
  Json body = Json::object();
  body["id"] = gateway_id;
  body["action"] = "add_quota";
  body["mode"] = "add";
  body["value"] = units;
  return Send(env, base, "POST", "/api/user/manage", admin, &body);
}

// A value that cannot be opened reads as blank, the same as nothing stored. For a token this means
// LinkedAccount finds no link and the account is set up again.
std::string OpenStored(const Env& env, const std::string& stored) {
  if (stored.empty()) return "";
  auto opened = secret::Open(env.keys, stored);
  return opened ? *opened : "";
}

// Blank means sealing failed; callers test for it before writing, so a good stored value is not
// replaced by an empty one.
std::string SealForUser(const Env& env, const std::string& plain) {
  auto sealed = secret::Seal(env.keys, plain);
  return sealed ? *sealed : "";
}

std::string FirstTokenIn(const Json& obj) {
  if (!obj.is_object()) return "";
  for (const char* key : {"key", "token", "token_key"}) {
    // NormalizeToken turns a masked or blank value into the empty string, so the search moves on
    // to the next field name.
    if (std::string t = NormalizeToken(TextAt(obj, key)); !t.empty()) return t;
  }
  return "";
}

// Zero means no id was found, whether the field is missing, unreadable or 0 itself.
int64_t FirstIdIn(const Json& obj) {
  if (!obj.is_object()) return 0;
  for (const char* key : {"id", "token_id"}) {
    if (auto id = static_cast<int64_t>(NumberAt(obj, key)); id != 0) return id;
  }
  return 0;
}

std::string RevealKey(const Env& env, const std::string& base, const Caller& as, int64_t token_id) {
  if (token_id == 0) return "";
  auto reply = Send(env, base, "POST", "/api/token/" + std::to_string(token_id) + "/key", as);
  if (!reply) return "";
  auto data = reply->find("data");
  if (data == reply->end()) return "";
  // The key comes either as data.key or as data itself. Failures end in an empty string, which
  // lets CreateToken try its next way.
  return NormalizeToken(data->is_object() ? TextAt(*data, "key") : PlainText(*data));
}

// Makes a key as the user and gets its plain text by the first way that works: from the reply, by
// asking for the new id's key, or by finding the key in the user's list. The later ways serve
// replies that hold a masked key or none.
Result<std::string> CreateToken(const Env& env, const std::string& base, const std::string& cookie, int64_t gateway_id) {
  const Caller as{cookie, std::to_string(gateway_id)};
  // The nanosecond time sets this key's name apart from earlier ones of the account, which is what
  // allows it to be recognised in the list below.
  const std::string name = fmt::format("kuv_{}_{}", gateway_id, Time::Now().UnixNano());
  Json body = Json::object();
  body["name"] = name;
  body["expired_time"] = -1;
  body["remain_quota"] = 50;
  body["unlimited_quota"] = true;
  auto reply = Send(env, base, "POST", "/api/token/", as, &body);
  if (!reply) return Fail(reply.error());
  const Json data = reply->contains("data") ? (*reply)["data"] : Json();
  // The fields may lie at the top of the reply or under data; the top is tried first, for the key
  // and then for the id.
  if (std::string t = FirstTokenIn(*reply); !t.empty()) return t;
  if (std::string t = FirstTokenIn(data); !t.empty()) return t;
  int64_t id = FirstIdIn(*reply);
  if (id == 0) id = FirstIdIn(data);
  if (id != 0) {
    if (std::string t = RevealKey(env, base, as, id); !t.empty()) return t;
  }
  if (auto list = Send(env, base, "GET", "/api/token/?p=1&size=20", as)) {
    const Json d = list->contains("data") ? (*list)["data"] : Json();
    const Json items = d.is_object() && d.contains("items") ? d["items"] : Json();
    if (items.is_array()) {
      for (const auto& token : items) {
        // Other keys of the account are in the list too, and returning one of them would store the
        // wrong key.
        if (TextAt(token, "name") != name) continue;
        if (std::string t = NormalizeToken(TextAt(token, "key")); !t.empty()) return t;
        if (std::string t = RevealKey(env, base, as, static_cast<int64_t>(NumberAt(token, "id"))); !t.empty()) return t;
      }
    }
  }
  return Fail("NewAPI 创建令牌成功但无法获取明文 key");
}

// The gateway id of the user named exactly name.
Result<int64_t> FindUser(const Env& env, const std::string& base, const Caller& admin, const std::string& name) {
  auto reply = Send(env, base, "GET", "/api/user/search?keyword=" + httpclient::QueryEscape(name), admin);
  if (!reply) return Fail(reply.error());
  Json users = reply->contains("data") ? (*reply)["data"] : Json();
  // The matches come either as an array in data or as data.items.
  if (users.is_object()) users = users.contains("items") ? users["items"] : Json();
  if (users.is_array()) {
    for (const auto& u : users) {
      // The search goes by keyword and may return longer names as well: looking for "kuv_1_a" can
      // also bring "kuv_1_ab", so the name must be equal.
      if (u.is_object() && json::GetString(u, "username") == name) {
        const auto id = static_cast<int64_t>(NumberAt(u, "id"));
        if (id != 0) return id;
        break;
      }
    }
  }
  return Fail("NewAPI 搜索用户失败");
}

// The account's quota in gateway units, read as administrator.
Result<Json> RemoteUser(const Env& env, const std::string& base, const Caller& admin, int64_t gateway_id) {
  auto reply = Send(env, base, "GET", "/api/user/" + std::to_string(gateway_id), admin);
  if (!reply) return Fail(reply.error());
  if (!Succeeded(*reply)) return Fail("查询用户额度失败");
  return reply->contains("data") && (*reply)["data"].is_object() ? (*reply)["data"] : Json::object();
}

std::string DisplayName(const User& user) {
  std::string name = str::Trim(user.real_name);
  return name.empty() ? user.username : name;
}

// Needs both the gateway id and a token that opens; with one of them missing the user counts as
// not linked. Makes no gateway request.
std::optional<Account> LinkedAccount(const Env& env, const User& user) {
  if (!user.newapi_user_id) return std::nullopt;
  std::string token = StoredToken(env, user);
  if (token.empty()) return std::nullopt;
  return Account{user.newapi_user_id, std::move(token)};
}

// The newapi_* columns of the stored user copied onto user.
void RefreshAccountFields(const Env& env, User& user) {
  auto stored = db::Query(env.ex, identity::UserModel()).Where("\"id\" = ?", {db::V(user.id)}).Take();
  // A failed read or a missing row leaves user as it was passed.
  if (!stored || !*stored) return;
  const User& s = **stored;
  user.newapi_user_id = s.newapi_user_id;
  user.newapi_token_key = s.newapi_token_key;
  user.newapi_password = s.newapi_password;
  user.newapi_remain_quota = s.newapi_remain_quota;
  user.newapi_used_quota = s.newapi_used_quota;
  user.newapi_quota_updated_at = s.newapi_quota_updated_at;
}

// Runs under the user's set-up lock, taken by EnsureUser. The row is written after the gateway
// steps, so a failure before that leaves it unchanged and the next call starts over; the account
// it then meets at the gateway is taken over through the "already exists" branch.
Result<Account> SetUpAccount(const Env& env, const Json& cfg, User& user) {
  const std::string base = BaseURL(cfg);
  auto admin = AdminCaller(env, cfg);
  if (!admin) return Fail(admin.error());

  const std::string name = GatewayUserName(user);
  std::string password = OpenStored(env, user.newapi_password);
  // A stored password is used again when its length is from 8 to 20 bytes. A blank one, such as
  // for a first set-up, is replaced by a new one of 16 characters.
  if (password.size() < 8 || password.size() > 20) {
    auto made = RandomPassword();
    if (!made) return Fail(made.error());
    password = std::move(*made);
  }

  Json create = Json::object();
  create["username"] = name;
  create["password"] = password;
  create["display_name"] = DisplayName(user);
  create["email"] = user.email;
  create["role"] = 1;
  auto created_reply = Send(env, base, "POST", "/api/user/", *admin, &create);
  if (!created_reply) return Fail(created_reply.error());
  const bool created = Succeeded(*created_reply);
  if (!created) {
    const std::string message = json::GetString(*created_reply, "message");
    // Lower case lets a database message such as "UNIQUE constraint failed" match the marks below.
    // A refusal matching none of them ends the set-up.
    const std::string lower = str::ToLower(message);
    bool exists = false;
    for (const char* mark : {"已存在", "exists", "unique", "constraint"}) exists = exists || lower.find(mark) != std::string::npos;
    if (!exists) return Fail("NewAPI 创建用户失败: " + message);
  }

  // The id is looked up by name for a new and an existing account alike, since the create reply is
  // not read for it.
  auto gateway_id = FindUser(env, base, *admin, name);
  if (!gateway_id) return Fail(gateway_id.error());

  // An account that existed already keeps its quota: the update sends back what it holds.
  double quota_units = 0;
  // An existing account holding 700 units sends 700 back in the update; a new one sends 0 and gets
  // its default quota further down.
  if (!created) {
    auto remote = RemoteUser(env, base, *admin, *gateway_id);
    if (!remote) return Fail(remote.error());
    quota_units = NumberAt(*remote, "quota");
  }
  Json update = Json::object();
  update["id"] = *gateway_id;
  update["username"] = name;
  update["display_name"] = DisplayName(user);
  // Sets the password known here on an account that existed already; without it the login as the
  // user below could be refused.
  update["password"] = password;
  update["email"] = user.email;
  update["group"] = "default";
  update["quota"] = static_cast<int64_t>(quota_units);
  auto updated = Send(env, base, "PUT", "/api/user/", *admin, &update);
  if (!updated) return Fail(updated.error());
  if (!Succeeded(*updated)) return Fail("NewAPI 更新用户失败: " + json::GetString(*updated, "message"));

  // The default quota goes to an account created just now, so taking over an existing one does not
  // credit it again. A missing, zero or negative setting adds nothing.
  if (created) {
    if (const int64_t units = Units(ConfigNumber(cfg, "default_quota")); units > 0) {
      auto added = AddUnits(env, base, *admin, *gateway_id, units);
      if (!added) return Fail(added.error());
      if (!Succeeded(*added)) return Fail("NewAPI 增加默认额度失败: " + json::GetString(*added, "message"));
    }
  }

  // The key has to belong to the user, so it is made in the user's own session and not in the
  // administrator's.
  auto user_cookie = Login(env, base, name, password);
  if (!user_cookie) return Fail(user_cookie.error());
  auto token = CreateToken(env, base, *user_cookie, *gateway_id);
  if (!token) return Fail(token.error());

  const std::string sealed_token = SealForUser(env, *token);
  const std::string sealed_password = SealForUser(env, password);
  // Checked before the write, so that the row does not receive a blank secret.
  if (sealed_token.empty() || sealed_password.empty()) return Fail("NewAPI 账号密钥无法加密保存");
  const Time now = Time::Now();
  // The id, token and password go into one update, so the row does not hold a new id beside an old
  // token.
  auto written = db::UpdateById(env.ex, identity::UserModel(), user.id,
                                {{"newapi_user_id", db::V(*gateway_id)},
                                 {"newapi_token_key", db::V(sealed_token)},
                                 {"newapi_password", db::V(sealed_password)},
                                 {"newapi_quota_updated_at", db::V(now.DBText())}});
  if (!written) return Fail(written.error());
  // The caller's object follows the row, so a balance or credit call after this finds the gateway
  // id without reading the user again.
  user.newapi_user_id = *gateway_id;
  user.newapi_token_key = sealed_token;
  user.newapi_password = sealed_password;
  user.newapi_quota_updated_at = now;
  return Account{*gateway_id, std::move(*token)};
}

}  // namespace

Env EnvOf(const orv::contract::ModuleContext& ctx) { return EnvOf(ctx, *ctx.db); }

// Lets the caller choose the executor that the queries run on in place of the context's own
// database.
Env EnvOf(const orv::contract::ModuleContext& ctx, db::Executor& ex) {
  return Env{ex, ctx.Service<secret::KeyCache>(), ctx.Service<CallLimits>(), ctx.Service<SetupLocks>()};
}

Json RawConfig(const Env& env) {
  auto stored = settings_group::LoadStoredGroup(env.keys, env.ex, settings_group::kNewAPIService);
  // A group that is absent, fails to load or is not an object reads as {}, which Config then
  // treats as not configured.
  if (!stored || !*stored || !(*stored)->is_object()) return Json::object();
  Json group = std::move(**stored);
  // The settings may be wrapped in a "value" object; {"value": {"enabled": true}} and {"enabled":
  // true} read the same.
  if (auto inner = group.find("value"); inner != group.end() && inner->is_object()) return Json(*inner);
  return group;
}

std::optional<Json> Config(const Env& env) {
  Json group = RawConfig(env);
  auto enabled = group.find("enabled");
  // Just the boolean true enables the gateway; the text "true" or the number 1 does not.
  if (enabled == group.end() || !enabled->is_boolean() || !enabled->get<bool>()) return std::nullopt;
  if (ConfigText(group, "base_url").empty()) return std::nullopt;
  return group;
}

std::string ConfigText(const Json& group, std::string_view key) { return TextAt(group, key); }
double ConfigNumber(const Json& group, std::string_view key) { return NumberAt(group, key); }

// Trailing slashes go because the request paths begin with one: "host//" becomes "host".
std::string BaseURL(const Json& group) {
  std::string url = ConfigText(group, "base_url");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// User 7 named "workstation123" would be "kuv_7_workstation123", 20 bytes, and becomes
// "kuv_7_workstation1". The id stands before the name, so the cut leaves it whole. The result is
// not stored but worked out again for a key reset, so a change of this rule would make ResetToken
// log in under another name.
std::string GatewayUserName(const identity::User& user) {
  std::string name = "kuv_" + std::to_string(user.id) + "_" + user.username;
  if (name.size() <= kGatewayNameBytes) return name;
  // If a three-byte character starts at byte 17, byte 18 lies inside it and the cut moves back to
  // 17.
  size_t cut = kGatewayNameBytes;
  // Back to the start of a character so that the gateway's search returns the name as sent.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

// Gives 16 characters, one for each random byte and within the length SetUpAccount accepts from
// the store. The byte picks by its remainder: 60 leaves 3 of 57, which is "D".
Result<std::string> RandomPassword() {
  auto bytes = crypto::RandomBytes(16);
  if (!bytes) return Fail(Wrap("NewAPI 随机密码生成失败", bytes.error()));
  std::string out;
  for (unsigned char b : *bytes) out.push_back(kPasswordAlphabet[b % kPasswordAlphabet.size()]);
  // The random bytes determine the password, so they are wiped once it is made.
  crypto::Wipe(*bytes);
  return out;
}

// "abc" becomes "sk-abc" and "sk-abc" stays. A text with an asterisk is a masked key, useless for
// requests, and gives the empty string just as a blank does.
std::string NormalizeToken(std::string_view text) {
  std::string t = str::Trim(text);
  if (t.empty() || t.find('*') != std::string::npos) return "";
  if (t.starts_with("sk-")) return t;
  return "sk-" + t;
}

std::string StoredToken(const Env& env, const identity::User& user) {
  return NormalizeToken(OpenStored(env, user.newapi_token_key));
}

Result<Account> EnsureUser(const Env& env, identity::User& user) {
  // A linked user is answered without the lock, the settings or a request, and so also while the
  // gateway is disabled.
  if (auto linked = LinkedAccount(env, user)) return *linked;
  auto cfg = Config(env);
  // An empty account and not an error: callers must test the id or token before using it.
  if (!cfg) return Account{};
  // Held through SetUpAccount. Without it two first uses by one user could both create the account
  // and set different passwords on it.
  auto hold = env.setup_locks.Lock(user.id);
  // Another set-up of this user may have finished while this one waited.
  RefreshAccountFields(env, user);
  if (auto linked = LinkedAccount(env, user)) return *linked;
  return SetUpAccount(env, *cfg, user);
}

Result<std::string> ResetToken(const Env& env, identity::User& user) {
  auto cfg = Config(env);
  if (!cfg || !user.newapi_user_id) return Fail("NewAPI 未启用或用户不存在");
  const std::string base = BaseURL(*cfg);
  // Logs in as the user with the stored password, so it works for an account set up earlier and
  // does not open a new one.
  auto cookie = Login(env, base, GatewayUserName(user), OpenStored(env, user.newapi_password));
  if (!cookie) return Fail(cookie.error());
  auto token = CreateToken(env, base, *cookie, *user.newapi_user_id);
  if (!token) return Fail(token.error());
  const std::string sealed = SealForUser(env, *token);
  // Returning before the write leaves the former token in the row.
  if (sealed.empty()) return Fail("NewAPI 账号密钥无法加密保存");
  auto written = db::UpdateById(env.ex, identity::UserModel(), user.id, {{"newapi_token_key", db::V(sealed)}});
  if (!written) return Fail(written.error());
  user.newapi_token_key = sealed;
  return std::move(*token);
}

std::optional<Quota> UserQuota(const Env& env, identity::User& user, bool stored_fallback) {
  auto cfg = Config(env);
  if (cfg && user.newapi_user_id) {
    const std::string base = BaseURL(*cfg);
    auto admin = AdminCaller(env, *cfg);
    // A failed administrator login is turned into the same kind of result as a failed read, so
    // both reach the one log line and the fallback below.
    auto remote = admin ? RemoteUser(env, base, *admin, *user.newapi_user_id) : Result<Json>(Fail(admin.error()));
    if (remote) {
      // The gateway's "quota" is what is left, not the total, and both figures turn from units
      // into yuan here.
      Quota q{NumberAt(*remote, "used_quota") / kUnitsPerYuan, NumberAt(*remote, "quota") / kUnitsPerYuan};
      // The figures are stored for a later fallback. The outcome of that write is ignored, because
      // the fresh balance is good to return either way.
      const Time now = Time::Now();
      (void)db::UpdateById(env.ex, identity::UserModel(), user.id,
                           {{"newapi_used_quota", db::V(q.used)},
                            {"newapi_remain_quota", db::V(q.remain)},
                            {"newapi_quota_updated_at", db::V(now.DBText())}});
      user.newapi_used_quota = q.used;
      user.newapi_remain_quota = q.remain;
      user.newapi_quota_updated_at = now;
      return q;
    }
    log::Printf("[NewAPI] 查询用户额度失败 user_id={}: {}", user.id, remote.error().message);
  }
  // The fallback needs a stored remaining balance; a missing used figure alone reads as 0.
  if (!stored_fallback || !user.newapi_remain_quota) return std::nullopt;
  return Quota{user.newapi_used_quota.value_or(0), *user.newapi_remain_quota};
}

// False covers a disabled gateway, a user without a gateway id, a failed login or request and a
// refusal; just the failed request is logged here.
bool AddQuota(const Env& env, const identity::User& user, double yuan) {
  auto cfg = Config(env);
  if (!cfg || !user.newapi_user_id) return false;
  auto admin = AdminCaller(env, *cfg);
  if (!admin) return false;
  auto reply = AddUnits(env, BaseURL(*cfg), *admin, *user.newapi_user_id, Units(yuan));
  if (!reply) {
    log::Printf("[NewAPI] 增加额度失败 user_id={}: {}", user.id, reply.error().message);
    return false;
  }
  return Succeeded(*reply);
}

Result<int64_t> SyncModels(const Env& env) {
  auto cfg = Config(env);
  if (!cfg) return Fail("NewAPI 未启用或配置不完整");
  auto admin = AdminCaller(env, *cfg);
  if (!admin) return Fail(admin.error());
  auto reply = Send(env, BaseURL(*cfg), "GET", "/api/pricing", *admin);
  if (!reply) return Fail(reply.error());
  // The returns up to here leave the mirror untouched, so a gateway that fails does not turn the
  // stored models unavailable.
  if (!Succeeded(*reply)) return Fail("获取模型列表失败: " + json::GetString(*reply, "message"));

  const auto& m = model::NewAPIModelModel();
  const Time stamp = Time::Now();
  std::set<std::string> seen;
  const Json data = reply->contains("data") ? (*reply)["data"] : Json();
  if (data.is_array()) {
    for (const auto& entry : data) {
      if (!entry.is_object()) continue;
      const std::string name = TextAt(entry, "model_name");
      // Of entries with the same name the first is kept; nameless ones are skipped and not
      // counted.
      if (name.empty() || !seen.insert(name).second) continue;
      auto existing = db::Query(env.ex, m).Where("\"model_name\" = ?", {db::V(name)}).Take();
      const bool stored = existing && *existing;
      model::NewAPIModel rec = stored ? **existing : model::NewAPIModel{};
      rec.model_name = name;
      rec.model_type = TextAt(entry, "type");
      rec.vendor_name = TextAt(entry, "vendor_name");
      // Tags are kept as JSON text; "null" for missing ones reads back as a JSON null in
      // AvailableModels.
      rec.tags_json = entry.contains("tags") ? json::Dump(entry["tags"]) : "null";
      rec.available = true;
      rec.synced_at = stamp;
      (void)(stored ? db::Update(env.ex, m, rec) : db::Insert(env.ex, m, rec));
    }
  }
  // Models no longer offered are marked and not deleted, so one that returns takes up its old row.
  // With a and b stored and b and c received, b is updated, c inserted, a marked unavailable, and
  // the result is 2.
  if (auto all = db::Query(env.ex, m).All()) {
    for (auto& rec : *all) {
      if (seen.count(rec.model_name)) continue;
      (void)db::UpdateById(env.ex, m, rec.id, {{"available", db::V(false)}, {"synced_at", db::V(stamp.DBText())}});
    }
  }
  return static_cast<int64_t>(seen.size());
}

Json AvailableModels(db::Executor& ex) {
  Json out = Json::array();
  // The order by name decides which model counts as first where no default applies, so it stays
  // the same between calls while the mirror does.
  auto rows = db::Query(ex, model::NewAPIModelModel()).Where("\"available\" = ?", {db::V(true)}).Order("\"model_name\"").All();
  // A failed read gives an empty list, which callers cannot tell from a mirror without available
  // models.
  if (!rows) return out;
  for (const auto& m : *rows) {
    Json entry = Json::object();
    entry["model_name"] = m.model_name;
    entry["vendor_name"] = m.vendor_name;
    auto tags = json::Parse(m.tags_json);
    entry["tags"] = tags ? *tags : Json();
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace orv::agent::newapi
