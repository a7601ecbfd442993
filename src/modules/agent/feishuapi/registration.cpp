/*
 * Runs a device flow of form-encoded POSTs to a single path, then patches the new app's
 * configuration through the open-platform client. Begin and Poll both send through Request, which
 * checks the address, limits the answer and turns transport and decoding failures into errors, so
 * they only judge JSON members. Begin's device code, base address and interval feed Poll, and the
 * base and interval of each status feed the next Poll. After "authorized", the id, secret and base
 * go to ConfigureApplication. The methods are const and leave the flow's progress to the caller;
 * the token cache is borrowed.
 */
#include "modules/agent/feishuapi/registration.h"

#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "modules/agent/feishuapi/client.h"
#include "modules/agent/feishuauth/oauth.h"
#include "platform/core/logf.h"
#include "platform/core/loopback.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/gzip.h"
#include "platform/http/http.h"
#include "platform/httpclient/httpclient.h"

namespace orv::agent::feishuapi {
namespace {

// Both steps of the flow post here; the "action" form field ("begin" or "poll") tells them apart.
constexpr std::string_view kRegistrationPath = "/oauth/v1/app/registration";
// Passed to the HTTP client as the limit on an answer's body: 2 * 1024 * 1024 = 2097152 bytes.
constexpr size_t kMaxRegistrationAnswer = 2 * 1024 * 1024;
// Floor for the interval Begin returns, so a missing or zero one doesn't let the caller poll
// without a pause. Poll doesn't apply it to the interval it is handed.
constexpr std::chrono::seconds kMinInterval{3};
// Used when the service gives no lifetime, or one of zero or less.
constexpr std::chrono::seconds kDefaultExpiry{600};
// Added to the caller's interval at each "slow_down" answer. From 3 seconds two of them lead to 8
// and then 13, provided the caller hands back the interval it was given.
constexpr std::chrono::seconds kSlowDownStep{5};
// Goes to the open-platform client in ConfigureApplication; timeout_ governs only the
// account-service requests.
constexpr std::chrono::seconds kConfigureTimeout{15};

// One text of names parted by spaces, which Names splits into an array. Adjacent literals are
// joined with nothing between them, so each line but the last must end in a space; without it the
// last name of one line and the first of the next would become one wrong scope.
constexpr std::string_view kTenantScopes =
    "application:app_slash_command:read application:app_slash_command:write application:application:patch "
    "application:application:self_manage application:application.bot.operator_name:readonly "
    "application:bot.basic_info:read application:bot.menu:readonly application:bot.menu:write "
    "approval:approval:readonly bitable:app bitable:app:readonly bitable:bitable base:app:copy base:app:create "
    "base:app:read base:app:update base:block:create base:block:delete base:block:read base:block:update "
    "base:collaborator:create base:collaborator:delete base:collaborator:read base:dashboard:copy "
    "base:dashboard:create base:dashboard:delete base:dashboard:read base:dashboard:update base:field:create "
    "base:field:delete base:field:read base:field:update base:field_group:create base:form:create "
    "base:form:delete base:form:read base:form:update base:history:read base:record:create base:record:delete "
    "base:record:read base:record:retrieve base:record:update base:role:create base:role:delete base:role:read "
    "base:role:update base:table:create base:table:delete base:table:read base:table:update base:view:read "
    "base:view:write_only base:workspace:create base:workspace:list base:workspace:read base:workspace:update "
    "board:whiteboard:node:create board:whiteboard:node:delete board:whiteboard:node:read "
    "board:whiteboard:node:update calendar:calendar calendar:calendar.calendar:readonly "
    "calendar:calendar.event:create calendar:calendar.event:delete calendar:calendar.event:read "
    "calendar:calendar.event:update calendar:calendar.event:writeonly calendar:calendar.free_busy:read "
    "calendar:calendar:read calendar:calendar:readonly cardkit:card:read cardkit:card:write "
    "cardkit:template:read contact:contact.base:readonly contact:department.base:readonly "
    "contact:user.base:readonly contact:user.employee_id:readonly contact:user.id:readonly "
    "directory:department.base:read directory:employee.base.active_status:read "
    "directory:employee.base.avatar:read directory:employee.base.background_image:read "
    "directory:employee.base.base:read directory:employee.base.custom_field:read "
    "directory:employee.base.data_source:read directory:employee.base.department_path:read "
    "directory:employee.base.department:read directory:employee.base.dept_order:read "
    "directory:employee.base.description:read directory:employee.base.dotted_line_leaders:read "
    "directory:employee.base.email:read directory:employee.base.enterprise_email_alias:read "
    "directory:employee.base.enterprise_email:read directory:employee.base.external_id:read "
    "directory:employee.base.gender:read directory:employee.base.geo:read directory:employee.base.is_admin:read "
    "directory:employee.base.is_primary_admin:read directory:employee.base.is_resigned:read "
    "directory:employee.base.leader_id:read directory:employee.base.leader:read "
    "directory:employee.base.mobile:read directory:employee.base.name.another_name:read "
    "directory:employee.base.name.first_name:read directory:employee.base.name.last_name:read "
    "directory:employee.base.name.name:read directory:employee.base.resign_time:read "
    "directory:employee.base.role:read directory:employee.base.status:read "
    "directory:employee.work.base_work:read directory:job_title.base:read directory:place.base:read docs:doc "
    "docs:doc:readonly docs:document.comment:create docs:document.comment:delete docs:document.comment:read "
    "docs:document.comment:update docs:document.comment:write_only docs:document.content:read "
    "docs:document.media:download docs:document.media:upload docs:document:copy docs:document:export "
    "docs:document:import docs:permission.member docs:permission.member:auth docs:permission.member:create "
    "docs:permission.member:delete docs:permission.member:readonly docs:permission.member:retrieve "
    "docs:permission.member:transfer docs:permission.member:update docs:permission.setting "
    "docs:permission.setting:read docs:permission.setting:readonly docs:permission.setting:write_only "
    "docx:document docx:document.block:convert docx:document:create docx:document:readonly "
    "docx:document:write_only drive:drive drive:drive.metadata:readonly drive:drive.search:readonly "
    "drive:drive:readonly drive:drive:version drive:drive:version:readonly drive:export:readonly drive:file "
    "drive:file:download drive:file.like:readonly drive:file:readonly drive:file:upload "
    "drive:file:view_record:readonly im:chat.members:bot_access im:chat.members:read im:chat.members:write_only "
    "im:chat:create im:chat:delete im:chat:read im:chat:readonly im:chat:update im:message "
    "im:message.group_at_msg:readonly im:message.group_msg im:message.p2p_msg:readonly im:message.pins:read "
    "im:message.pins:write_only im:message.reactions:read im:message.reactions:write_only im:message:readonly "
    "im:message:recall im:message:send_as_bot im:message:send_multi_users im:message:send_sys_msg "
    "im:message:update im:resource search:docs:read sheets:spreadsheet sheets:spreadsheet.meta:read "
    "sheets:spreadsheet.meta:write_only sheets:spreadsheet:create sheets:spreadsheet:read "
    "sheets:spreadsheet:readonly sheets:spreadsheet:write_only slides:presentation:create "
    "slides:presentation:read slides:presentation:screenshot slides:presentation:update "
    "slides:presentation:write_only task:comment:write task:personnel:writeonly task:task:delete task:task:read "
    "task:task:write task:task:writeonly task:tasklist:read task:tasklist:write task:tasklist:writeonly "
    "wiki:member:create wiki:member:retrieve wiki:member:update wiki:node:copy wiki:node:create wiki:node:move "
    "wiki:node:read wiki:node:retrieve wiki:node:update wiki:setting:read wiki:setting:write_only "
    "wiki:space:read wiki:space:retrieve wiki:space:write_only wiki:wiki wiki:wiki:readonly";

// Trims white space first, so that slashes followed by blanks are found too: " host// " gives
// "host". Paths appended to a base start with "/", and Poll compares bases as plain text, so both
// rely on this form. A text of slashes alone becomes empty.
std::string WithoutTrailingSlashes(std::string_view text) {
  std::string out(str::TrimView(text));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// A missing member and one that isn't a string both read as "", so callers need only one emptiness
// test for absent, null and mistyped values.
std::string Text(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Gives 0 for a missing member and for a number written as text, so callers can't tell those from
// a real 0 and must choose what 0 means. A fraction is cut: 5.9 gives 5.
int64_t Whole(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_number() ? it->get<int64_t>() : 0;
}

// The result refers either into the answer or to a static empty object, so the answer must outlive
// it. Returning an object in every case lets Poll read members without checking whether the user
// has been reported yet.
const Json& UserInfo(const Json& answer) {
  static const Json kNone = Json::object();
  auto it = answer.find("user_info");
  return it != answer.end() && it->is_object() ? *it : kNone;
}

// Prefers the description, then the error code, then a fixed text. Each is trimmed before the
// test, so a description of blanks falls through to the code.
Error RegistrationError(const Json& answer) {
  std::string reason = str::Trim(Text(answer, "error_description"));
  if (reason.empty()) reason = str::Trim(Text(answer, "error"));
  if (reason.empty()) reason = "未知错误";
  return Error{0, "飞书扫码注册失败: " + reason, ErrorCode::kIO};
}

// Form values in key order (values of one key in the order given), as a URL query or form body.
std::string EncodeForm(const std::multimap<std::string, std::string>& values) {
  // The map's order makes the output depend only on the values: b=2 put in before a=1 still gives
  // "a=1&b=2".
  std::string out;
  for (const auto& [key, value] : values) {
    // After the first pair the text holds at least its "=", so testing for emptiness is enough to
    // place the separator, even after an empty key and value.
    if (!out.empty()) out += '&';
    out += httpclient::QueryEscape(key) + "=" + httpclient::QueryEscape(value);
  }
  return out;
}

// The query of an address as key and value pairs; pairs that do not decode are left out.
std::multimap<std::string, std::string> QueryValues(std::string_view query) {
  std::multimap<std::string, std::string> out;
  for (std::string_view pair : str::Split(query, "&")) {
    // Skips the gaps left by an empty query or by doubled separators, as in "a=1&&b=2", which
    // would otherwise add an entry with an empty key.
    if (pair.empty()) continue;
    // Splits at the first "=", so "k=a=b" keeps "a=b" as its value. Without any "=", eq is npos
    // and the whole pair becomes the key with an empty value; EncodeForm later writes such a
    // "flag" as "flag=".
    const size_t eq = pair.find('=');
    auto key = http::QueryUnescape(pair.substr(0, eq));
    auto value = http::QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (key && value) out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

// The erase drops each value held under the key. A multimap's emplace alone would put the new
// value beside the one the service sent, and the address would carry both.
void Replace(std::multimap<std::string, std::string>& values, const std::string& key, std::string value) {
  values.erase(key);
  values.emplace(key, std::move(value));
}

// The code address with the client's parameters put into its query.
Result<std::string> CodeAddress(std::string_view address, std::string_view name, std::string_view description) {
  const size_t scheme = address.find("://");
  if (scheme == std::string_view::npos || scheme == 0 || address.size() == scheme + 3)
    return Fail("解析飞书扫码地址失败: 不是完整的地址", ErrorCode::kIO);
  std::string_view fragment;
  // The fragment has to come off before the query is looked for, since a "?" after "#" belongs to
  // the fragment. It keeps its "#", so it can be put back as it was, and stays empty when there is
  // none.
  if (const size_t hash = address.find('#'); hash != std::string_view::npos) {
    fragment = address.substr(hash);
    address = address.substr(0, hash);
  }
  std::string_view query;
  // From "p?a=1" this leaves "p" as the address and "a=1" as the query. Only the first "?" splits;
  // later ones stay in the query.
  if (const size_t question = address.find('?'); question != std::string_view::npos) {
    query = address.substr(question + 1);
    address = address.substr(0, question);
  }
  // Parameters the service put in the address survive unless they share a name with one set below,
  // in which case the client's value wins. Decoding and encoding again also sorts them by key.
  auto values = QueryValues(query);
  Replace(values, "from", "sdk");
  Replace(values, "tp", "sdk");
  Replace(values, "source", std::string(kRegistrationSource));
  Replace(values, "createOnly", "true");
  // An empty name or description leaves the service's own "name" or "desc", if present, untouched
  // rather than blanking it.
  if (!name.empty()) Replace(values, "name", std::string(name));
  if (!description.empty()) Replace(values, "desc", std::string(description));
  Replace(values, "addons", EncodeRegistrationAddons(DefaultRegistrationAddons()));
  // The values can't be empty here, as several are set unconditionally, so the "?" is always
  // followed by a query. The fragment must come last.
  return std::string(address) + "?" + EncodeForm(values) + std::string(fragment);
}

// Empty pieces from doubled or trailing spaces are dropped, so "a  b " gives ["a","b"]. Order and
// repeats are kept.
Json Names(std::string_view joined) {
  Json out = Json::array();
  for (std::string_view name : str::Split(joined, " "))
    if (!name.empty()) out.push_back(std::string(name));
  return out;
}

}  // namespace

// The Feishu open platform's address is taken from feishuauth::OpenBaseURL, so this client and the
// OAuth code follow the same setting and default. The values may still end in slashes; the
// RegistrationClient constructor removes them.
RegistrationBases RegistrationBases::FromSettings(const config::Settings& settings) {
  return {.feishu_accounts = settings.Sys.ServiceAddress("feishu_accounts_base_url", kFeishuAccountsBaseURL),
          .lark_accounts = settings.Sys.ServiceAddress("lark_accounts_base_url", kLarkAccountsBaseURL),
          .feishu_open = feishuauth::OpenBaseURL(settings),
          .lark_open = settings.Sys.ServiceAddress("lark_open_base_url", kLarkOpenBaseURL)};
}

// The user scopes are the list the OAuth code asks for by default, so the app is registered with
// what its users are later asked to grant. The event and callback names appear again in
// ConfigureApplication; change both places together.
Json DefaultRegistrationAddons() {
  Json addons = Json::object();
  addons["preset"] = true;
  addons["scopes"] = Json{{"tenant", Names(kTenantScopes)}, {"user", Names(feishuauth::DefaultScopes())}};
  // Event items are split into tenant and user lists, with the user list sent empty, while the
  // callback items below form one flat array.
  addons["events"] = Json{{"items", Json{{"tenant", Json::array({"im.message.receive_v1"})}, {"user", Json::array()}}}};
  addons["callbacks"] = Json{{"items", Json::array({"card.action.trigger"})}};
  return addons;
}

// The order is fixed: dump, compress, encode. The result holds only letters, digits, "-" and "_",
// so the query escaping in EncodeForm leaves it as it is.
std::string EncodeRegistrationAddons(const Json& addons) {
  return crypto::Base64URLRaw(crypto::GzipBytes(json::Dump(addons)));
}

// Keeps a pointer to the token cache without owning it, so the cache must outlive the client and
// its copies.
RegistrationClient::RegistrationClient(RegistrationBases bases, TenantTokenCache& tokens,
                                       std::chrono::milliseconds timeout)
    : bases_(std::move(bases)), tokens_(&tokens), timeout_(timeout) {
  // Walks pointers to the members so that the trimmed texts land in bases_ itself; the parameter
  // has already been moved from. Poll's comparison with lark_accounts counts on this.
  for (auto* base : {&bases_.feishu_accounts, &bases_.lark_accounts, &bases_.feishu_open, &bases_.lark_open})
    *base = WithoutTrailingSlashes(*base);
}

// The cache belongs to the context's services, so the client must not be used after they are gone.
// The timeout stays at the constructor's default of 20 seconds.
RegistrationClient RegistrationClient::ForContext(const ::orv::contract::ModuleContext& ctx) {
  return RegistrationClient(RegistrationBases::FromSettings(ctx.settings), ctx.Service<TenantTokenCache>());
}

// On success the result is a JSON object, empty when the service answered null. Statuses below 500
// pass through, 4xx included, because a device flow reports states such as "authorization_pending"
// as an error body that Poll has to read.
Result<Json> RegistrationClient::Request(const ContextPtr& ctx, std::string_view base_url,
                                         const std::vector<std::pair<std::string, std::string>>& form) const {
  const std::string base = WithoutTrailingSlashes(base_url);
  // Runs before anything is sent, because the form can carry the device code and the answer the
  // app's secret. Poll's base comes from its caller, so the check is made on each request and not
  // once in the constructor.
  if (!IsSecureOrLoopbackURL(base))
    return Fail("请求飞书扫码注册服务失败: 地址必须使用 https: " + base, ErrorCode::kInvalid);
  httpclient::Request req;
  req.method = "POST";
  req.url = base + std::string(kRegistrationPath);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Building the multimap from the list sorts the fields by name, so Begin's body starts with
  // "action=begin&archetype=PersonalAgent" whatever order the caller used.
  req.body = EncodeForm({form.begin(), form.end()});
  req.timeout = timeout_;
  req.max_body_bytes = kMaxRegistrationAnswer;
  req.ctx = ctx;
  auto answer = httpclient::Do(req);
  if (!answer) {
    // The cause names the service's address: for the log, not for the answer.
    log::Errorf("[Feishu] registration request: {}", answer.error().message);
    return Fail("请求飞书扫码注册服务失败：服务无法连接或没有回应", ErrorCode::kIO);
  }
  // The body is decoded before the status is looked at. A 502 with an HTML page is therefore
  // reported as an undecodable answer, and the status message below appears only when the body was
  // an object or null.
  auto decoded = json::Parse(answer->body);
  // Arrays, texts and numbers are refused as well, since the callers look members up by name.
  if (!decoded || !(decoded->is_object() || decoded->is_null()))
    return Fail("解析飞书扫码注册响应失败: " + (decoded ? std::string("不是 JSON 对象") : decoded.error().message),
                ErrorCode::kIO);
  if (answer->status >= 500)
    return Fail(fmt::format("飞书扫码注册服务返回 {} {}", answer->status, http::StatusText(answer->status)),
                ErrorCode::kIO);
  return decoded->is_null() ? Json::object() : std::move(*decoded);
}

// Starts at the Feishu account service for both brands, as the user's brand isn't known until
// someone has scanned; Poll makes the switch to Lark. Nothing is stored here, so the caller must
// keep the returned device code and base address.
Result<RegistrationStart> RegistrationClient::Begin(const ContextPtr& ctx, std::string_view name,
                                                    std::string_view description) const {
  auto answer = Request(ctx, bases_.feishu_accounts,
                        {{"action", "begin"},
                         {"archetype", "PersonalAgent"},
                         {"auth_method", "client_secret"},
                         {"request_user_info", "open_id"}});
  if (!answer) return Fail(answer.error());
  // Tested before the required members, so that a refusal is reported with the service's own
  // reason and not as a missing device code.
  if (!Text(*answer, "error").empty()) return Fail(RegistrationError(*answer));
  const std::string device_code = Text(*answer, "device_code");
  const std::string complete = Text(*answer, "verification_uri_complete");
  // Without the device code there is nothing to poll with, and without the address nothing to
  // show. A missing user code is let through as an empty text.
  if (device_code.empty() || complete.empty())
    return Fail("飞书扫码注册响应缺少 device_code 或二维码地址", ErrorCode::kIO);
  auto address = CodeAddress(complete, str::TrimView(name), str::TrimView(description));
  if (!address) return Fail(address.error());
  const int64_t expires_in = Whole(*answer, "expires_in");
  // An interval of 1 or a missing one becomes 3 seconds, while 5 stays 5. A lifetime of 0 or less
  // becomes 600 seconds.
  return RegistrationStart{
      .device_code = device_code,
      .qrcode_url = std::move(*address),
      .user_code = Text(*answer, "user_code"),
      .interval = std::max(std::chrono::seconds(Whole(*answer, "interval")), kMinInterval),
      .expires_in = expires_in > 0 ? std::chrono::seconds(expires_in) : kDefaultExpiry,
      .base_url = bases_.feishu_accounts,
  };
}

// Makes one request and returns without waiting; the pause between polls and the overall deadline
// are the caller's to keep. A status means the flow goes on or is done, while an error covers a
// refusal, an expired code and a failed request alike.
Result<RegistrationStatus> RegistrationClient::Poll(const ContextPtr& ctx, std::string_view base_url,
                                                    std::string_view device_code,
                                                    std::chrono::seconds interval) const {
  // Set up as the "pending" answer, so the branches below change only what differs and the
  // interval is carried through unless the service asks for slower polling.
  RegistrationStatus status{.status = "pending", .message = "等待扫码确认", .interval = interval};
  // Brought to the same form as the stored bases, as the comparison with lark_accounts below is by
  // text; a trailing slash would make equal addresses look different.
  status.base_url = WithoutTrailingSlashes(base_url);
  if (status.base_url.empty()) status.base_url = bases_.feishu_accounts;
  auto answer = Request(ctx, status.base_url, {{"action", "poll"}, {"device_code", std::string(device_code)}});
  if (!answer) return Fail(answer.error());
  const Json& user = UserInfo(*answer);
  // Comes before the credentials, so a Lark user's poll at another base switches first, even if
  // that answer held an id and secret. The second condition ends the switching: once the caller
  // polls at the Lark base, the same brand falls through to the checks below instead of reporting
  // "domain_switched" again.
  if (Text(user, "tenant_brand") == "lark" && status.base_url != bases_.lark_accounts) {
    status.status = "domain_switched";
    status.message = "已切换到 Lark，正在继续连接";
    status.base_url = bases_.lark_accounts;
    return status;
  }
  // Both texts are required. With only one of them the answer is judged by its "error" member, and
  // without an error it counts as pending.
  if (!Text(*answer, "client_id").empty() && !Text(*answer, "client_secret").empty()) {
    status.status = "authorized";
    status.message = "飞书应用创建成功";
    status.app_id = Text(*answer, "client_id");
    status.app_secret = Text(*answer, "client_secret");
    // May be empty: the open id isn't checked, so an app can be authorized without a known owner.
    status.owner_open_id = Text(user, "open_id");
    return status;
  }
  const std::string error = Text(*answer, "error");
  // An answer with neither credentials nor an error also counts as pending, so the caller's own
  // deadline is what ends polling against such answers.
  if (error.empty() || error == "authorization_pending") return status;
  if (error == "slow_down") {
    status.status = "slow_down";
    status.message = "请求较频繁，已自动降低查询频率";
    status.interval = interval + kSlowDownStep;
    return status;
  }
  // These two outcomes are final for the device code and get their own wording; other codes are
  // reported through RegistrationError. Retrying needs a new Begin.
  if (error == "access_denied") return Fail("用户取消了飞书应用授权", ErrorCode::kIO);
  if (error == "expired_token") return Fail("飞书扫码二维码已过期", ErrorCode::kIO);
  return Fail(RegistrationError(*answer));
}

// Checks the credentials, fetches a tenant token with them, sends the patch and then reads the
// platform's verdict. Failures at the later steps come back as kIO and blank credentials as
// kInvalid, before any request.
Result<> RegistrationClient::ConfigureApplication(const ContextPtr& ctx, std::string_view app_id,
                                                  std::string_view app_secret, std::string_view base_url,
                                                  std::string_view redirect_url) const {
  // The open platform is picked from the account service's address, which is why the caller must
  // pass the base of the last Poll, after any switch. An address without the label, a blank one
  // included, selects the Feishu platform.
  const bool lark = str::ToLower(base_url).find(kLarkDomainLabel) != std::string::npos;
  const std::string id(str::TrimView(app_id));
  const std::string secret(str::TrimView(app_secret));
  const std::string redirect(str::TrimView(redirect_url));
  if (id.empty() || secret.empty()) return Fail("配置飞书应用失败: app_id 或 app_secret 为空", ErrorCode::kInvalid);
  // Built for each call because the brand can differ between registrations; the token cache behind
  // it is the shared one.
  const Client platform(lark ? bases_.lark_open : bases_.feishu_open, *tokens_, kConfigureTimeout);
  auto token = platform.TenantAccessToken(ctx, id, secret);
  if (!token) return Fail("配置飞书应用失败: " + token.error().message, ErrorCode::kIO);
  Json body = Json::object();
  body["event"] = Json{{"subscription_type", "websocket"}, {"add_events", Json::array({"im.message.receive_v1"})}};
  body["callback"] = Json{{"callback_type", "websocket"}, {"add_callbacks", Json::array({"card.action.trigger"})}};
  // Without a redirect address the whole "security" member is left out, so the request says
  // nothing about redirects or refresh tokens.
  if (!redirect.empty())
    body["security"] = Json{{"add", Json{{"redirect_urls", Json::array({redirect})}}}, {"allow_refresh_token", true}};
  // The id is given as a path parameter for ":app_id", and the call is made with the new app's own
  // tenant token.
  auto answer = platform.Call(ctx, "PATCH", "/open-apis/application/v7/applications/:app_id/config",
                              Json{{"app_id", id}}, nullptr, body, *token);
  if (!answer) return Fail("配置飞书应用失败: " + answer.error().message, ErrorCode::kIO);
  // A call that went through can still carry a refusal in its body, so the platform's code is
  // tested apart from the call's error. An answer without a numeric "code" reads as 0 and counts
  // as success.
  if (const int64_t code = Whole(*answer, "code"); code != 0)
    return Fail(fmt::format("配置飞书应用失败: code={} msg={}", code, Text(*answer, "msg")), ErrorCode::kIO);
  return Ok();
}

}  // namespace orv::agent::feishuapi
