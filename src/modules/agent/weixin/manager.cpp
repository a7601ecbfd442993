// The Weixin manager: the one iLink call routine, the QR login, connecting and disconnecting
// channels, and the task group that every loop and message runs on.
#include "modules/agent/weixin/manager.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "build_settings.h"
#include "common/secret/secret.h"
#include "modules/agent/model/channel_credentials.h"
#include "platform/core/logf.h"
#include "platform/core/loopback.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"
#include "platform/httpclient/httpclient.h"
#include "platform/net/proxy.h"

namespace orv::agent::weixin {
namespace {

// 8 << 20 is 8,388,608 bytes, the largest answer body Request lets the HTTP client take.
constexpr size_t kMaxAnswerBytes = 8 << 20;
// Counted in characters by CutText, so a Chinese error page is not cut in the middle of a
// character.
constexpr size_t kErrorBodyChars = 220;
constexpr std::string_view kWaitMessage = "请使用手机微信扫码";
constexpr std::string_view kExpiredMessage = "二维码已过期，请重新生成";
constexpr std::string_view kUnknownLogin = "微信登录状态不存在，请重新生成二维码";

// The order of the list is the order of preference, and a text of blanks counts as empty. The
// result is an owned copy, so temporaries may be passed in.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto text : texts)
    if (auto trimmed = str::TrimView(text); !trimmed.empty()) return std::string(trimmed);
  return "";
}

// The first limit characters of the text (code points, not bytes), "..." after a cut.
std::string CutText(std::string_view text, size_t limit) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character; skipping them means only first bytes
    // are counted.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut falls where character limit + 1 begins. With limit 2, "abc" becomes "ab..." while
    // "ab" never reaches the test with a count of 2 and is returned whole.
    if (chars++ == limit) return std::string(text.substr(0, i)) + "...";
  }
  return std::string(text);
}

}  // namespace

// Request puts every finished URL through this check, including those whose host came from an
// earlier answer of the service.
Result<> CheckServiceAddress(std::string_view url) {
  if (IsSecureOrLoopbackURL(url)) return Ok();
  return Fail(fmt::format("微信服务地址必须使用 https: {}", url), ErrorCode::kInvalid);
}

std::string DefaultILinkBase(const config::Settings& settings) {
  return settings.Sys.ServiceAddress("weixin_ilink_base_url", build::kWeixinILinkBaseURL);
}
std::string DefaultCDNBase(const config::Settings& settings) {
  return settings.Sys.ServiceAddress("weixin_cdn_base_url", build::kWeixinCDNBaseURL);
}

// Never fails: a missing key, a null and a non-object all give "". Other kinds come as their JSON
// text, so 42 gives "42" and true gives "true"; texts are trimmed.
std::string StringValue(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  return str::Trim(it->is_string() ? it->get<std::string>() : json::Dump(*it));
}

// Gives 0 for whatever is not a whole number, so a missing "ret" reads as success. Callers cannot
// tell an absent value from a real 0.
int64_t IntValue(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // 3.0 is taken as 3, while 3.5 gives 0 rather than a rounded value.
    return std::isfinite(d) && d == std::trunc(d) ? static_cast<int64_t>(d) : 0;
  }
  const std::string text = StringValue(object, key);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be the number: "-14" gives -14, "12a" gives 0 because parsing stops early,
  // and a value too large for int64_t gives 0 as well.
  return ec == std::errc() && end == text.data() + text.size() ? out : 0;
}

// Blanks go before the trailing "/" (a host typed with a blank after its slash keeps no slash).
std::string NormalizeBaseURL(std::string_view url) {
  std::string_view v = str::TrimView(url);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  std::string out(v);
  if (out.starts_with("http://") || out.starts_with("https://")) return out;
  return "https://" + out;
}

std::string RandomWechatUIN() {
  auto bytes = crypto::RandomBytes(4).value_or(std::string(4, '\0'));
  uint32_t n = 0;
  // The bytes are read as one big-endian number, whose decimal digits are then encoded: 00 00 01
  // 02 is 258, and the text "258" becomes "MjU4". Request makes a new value for each call that is
  // not a GET.
  for (unsigned char b : bytes) n = (n << 8) | b;
  return crypto::Base64Std(std::to_string(n));
}

// Works byte by byte, so a multi-byte character is escaped one byte at a time, and a blank becomes
// "+": "a b" gives "a+b".
std::string FormEscape(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ' ') out += '+';
    else out += httpclient::QueryEscape(std::string_view(&c, 1));
  }
  return out;
}

// ---- the iLink call --------------------------------------------------------------

Result<Json> Manager::Request(const ContextPtr& ctx, ILinkCall call) {
  std::string base = FirstNonEmpty({call.base_url, DefaultILinkBase(module_->settings)});
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string_view path = call.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  httpclient::Request req;
  req.method = call.method;
  req.url = base + "/" + std::string(path);
  // Checked before the headers are built and anything is sent, so a bot token does not go out over
  // plain http to a remote host.
  if (auto ok = CheckServiceAddress(req.url); !ok) return Fail(ok.error());
  if (call.body) {
    // Only an object body can take the extra key; a body of another kind is sent as it is.
    if (call.base_info && call.body->is_object())
      (*call.body)["base_info"] = {{"channel_version", kChannelVersion}, {"bot_agent", kBotAgent}};
    req.body = json::Dump(*call.body);
  }
  req.headers = {{"iLink-App-Id", "bot"}, {"iLink-App-ClientVersion", std::string(kClientVersion)}};
  // A GET, as PollLogin uses, goes out with the two app headers alone, without token or UIN.
  if (call.method != "GET") {
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("AuthorizationType", "ilink_bot_token");
    req.headers.emplace_back("X-WECHAT-UIN", RandomWechatUIN());
    // StartLogin passes no token because none exists yet; the header is then left out instead of
    // being sent with an empty value.
    if (!call.bot_token.empty()) req.headers.emplace_back("Authorization", "Bearer " + call.bot_token);
  }
  req.timeout = options_.http_timeout;
  req.max_body_bytes = kMaxAnswerBytes;
  // Ties the request to the caller's context, which is how a disconnect reaches a long poll that
  // is still waiting.
  req.ctx = ctx;
  auto res = httpclient::Do(req);
  if (!res) {
    // The platform unreachable is an outside failure, told apart from the server's own.
    Error failed = res.error();
    // Only an unclassified failure is renamed, and only while the context is still live, so a
    // cancelled call is not reported as an outage. A null context counts as live.
    if (failed.Is(ErrorCode::kUnknown) && !(ctx && ctx->Done())) failed.code = ErrorCode::kIO;
    return Fail(std::move(failed));
  }
  if (!res->OK())
    return Fail(fmt::format("微信 iLink API 请求失败: HTTP {} {}", res->status, CutText(res->body, kErrorBodyChars)),
                ErrorCode::kIO);
  // An OK reply with an empty body becomes an empty object, whose missing ret counts as success.
  Json answer = Json::object();
  if (!res->body.empty()) {
    auto parsed = json::Parse(res->body);
    // Valid JSON of another kind, such as an array, is refused too, so callers can use find on the
    // answer. In that case there is no parser error to wrap and a fixed text stands in.
    if (!parsed || !parsed->is_object())
      return Fail(Wrap("微信 iLink API 响应解析失败",
                       parsed ? Error{0, "not a JSON object", ErrorCode::kIO} : parsed.error()));
    answer = std::move(*parsed);
  }
  // Callers that need ret or errcode themselves, such as the poll loop and the QR login, turn this
  // off and must check ret on their own.
  if (call.map_answer && IntValue(answer, "ret") != 0)
    return Fail(fmt::format("微信 iLink API 返回错误: ret={} {}", IntValue(answer, "ret"), StringValue(answer, "errmsg")),
                ErrorCode::kIO);
  return answer;
}

// ---- QR login ----------------------------------------------------------------------

// The bot tokens of the owner's ten newest Weixin channels, opened: the service tells a
// login of a bot it already issued a token for apart from a new one.
std::vector<std::string> Manager::LocalTokens(int64_t user_id) {
  // Best effort: a failed query gives an empty list, and a channel whose config cannot be opened
  // or holds no token is skipped. The limit applies to the rows, so fewer than ten tokens can come
  // back.
  std::vector<std::string> tokens;
  auto rows = db::Query(*module_->db, model::ChannelModel())
                  .Where("\"user_id\" = ? AND \"channel_type\" = ?", {db::V(user_id), db::V("weixin")})
                  .Order("\"id\" desc")
                  .Limit(10)
                  .All();
  if (!rows) return tokens;
  for (const auto& c : *rows) {
    auto config = model::OpenChannelConfig(module_->Service<secret::KeyCache>(), c.config_json);
    if (!config) continue;
    if (std::string token = StringValue(*config, "bot_token"); !token.empty()) tokens.push_back(std::move(token));
  }
  return tokens;
}

Result<LoginResult> Manager::StartLogin(const ContextPtr& ctx, const model::Channel& channel) {
  Json list = Json::array();
  for (auto& token : LocalTokens(channel.user_id)) list.push_back(std::move(token));
  auto answer = Request(ctx, {.path = "ilink/bot/get_bot_qrcode?bot_type=3",
                              .body = Json{{"local_token_list", std::move(list)}},
                              .map_answer = false});
  if (!answer) return Fail(answer.error());
  if (int64_t ret = IntValue(*answer, "ret"); ret != 0)
    return Fail(fmt::format("生成微信二维码失败: ret={} {}", ret, StringValue(*answer, "errmsg")), ErrorCode::kIO);
  // The login starts on the default server; PollLogin may later move base_url to another one.
  LoginState login{.channel_id = channel.id,
                   .qrcode = StringValue(*answer, "qrcode"),
                   .qrcode_url = StringValue(*answer, "qrcode_img_content"),
                   .base_url = DefaultILinkBase(module_->settings),
                   .created_at = Clock::now()};
  // Both are needed: qrcode names the login in each status query, and qrcode_url is what the user
  // is shown.
  if (login.qrcode.empty() || login.qrcode_url.empty()) return Fail("微信服务未返回有效二维码", ErrorCode::kIO);
  const std::string id = crypto::RandomUUID();
  // Built before login is moved into the map, since its qrcode_url is gone afterwards. The caller
  // gets our own random id, not the service's qrcode value.
  LoginResult result{id, login.qrcode_url, "wait", std::string(kWaitMessage)};
  // Taken only after the request has finished, so a slow service does not block other users of
  // mu_.
  std::unique_lock lock(mu_);
  logins_[id] = std::move(login);
  return result;
}

namespace {

struct StatusRow {
  std::string_view status;
  std::string_view message;
  bool keeps_login;  // also: the answer shows the QR code again
};
// A status without a row falls through to the waiting text at the end of PollLogin. "confirmed"
// has no row because it is handled before the table is searched.
constexpr StatusRow kStatusRows[] = {
    {"expired", kExpiredMessage, false},
    {"binded_redirect", "该微信机器人已经绑定", false},
    {"need_verifycode", "请输入手机微信显示的数字", true},
    {"verify_code_blocked", "多次输入错误，请重新生成二维码", true},
    {"scaned", "已扫码，请在手机上确认", true},
    {"scaned_but_redirect", "正在切换微信服务节点", true},
};

}  // namespace

// Makes one status query per call, so the caller has to repeat it until the login is confirmed or
// gone.
Result<LoginResult> Manager::PollLogin(const ContextPtr& ctx, const model::Channel& channel, std::string_view login_id,
                                       std::string_view verify_code) {
  const std::string id(login_id);
  // A copy taken under the lock, so the request below runs without it; later changes must be
  // written to the map entry as well.
  LoginState login;
  {
    std::shared_lock lock(mu_);
    auto it = logins_.find(id);
    // A login of another channel gets the same answer as an unknown id, so an id works only with
    // the channel it was started for.
    if (it == logins_.end() || it->second.channel_id != channel.id) return Fail(std::string(kUnknownLogin), ErrorCode::kNotFound);
    login = it->second;
  }
  // Our own age limit, applied before the service is asked; a login exactly login_lifetime old
  // still passes.
  if (Clock::now() - login.created_at > options_.login_lifetime) {
    DeleteLogin(id);
    return LoginResult{id, "", "expired", std::string(kExpiredMessage)};
  }
  std::string path = "ilink/bot/get_qrcode_status?qrcode=" + FormEscape(login.qrcode);
  if (auto code = str::Trim(verify_code); !code.empty()) path += "&verify_code=" + FormEscape(code);
  // Uses the login's own server, which may have changed in an earlier poll, and a time limit below
  // the caller's context.
  auto answer = Request(Context::WithTimeout(ctx, options_.status_query),
                        {.base_url = login.base_url, .method = "GET", .path = path, .map_answer = false});
  // A status that cannot be told counts as still waiting.
  if (!answer) return LoginResult{id, login.qrcode_url, "wait", std::string(kWaitMessage)};
  // The login is kept on this error, so a later poll can still succeed.
  if (int64_t ret = IntValue(*answer, "ret"); ret != 0)
    return Fail(fmt::format("查询微信扫码状态失败: ret={} {}", ret, StringValue(*answer, "errmsg")), ErrorCode::kIO);

  const std::string status = StringValue(*answer, "status");
  if (status == "scaned_but_redirect") {
    if (std::string host = StringValue(*answer, "redirect_host"); !host.empty()) {
      // The host may come without a scheme, which NormalizeBaseURL adds. The local copy is changed
      // too because the later steps read it.
      login.base_url = NormalizeBaseURL(host);
      std::unique_lock lock(mu_);
      // Looked up again because another call may have deleted the login while no lock was held; a
      // deleted one must not be brought back.
      if (auto it = logins_.find(id); it != logins_.end()) it->second.base_url = login.base_url;
    }
  }
  if (status == "confirmed") {
    // Checked before Confirm, so an incomplete answer changes neither the stored channel nor the
    // login.
    if (StringValue(*answer, "bot_token").empty() || StringValue(*answer, "ilink_bot_id").empty())
      return Fail("微信扫码已确认，但没有返回完整机器人凭据", ErrorCode::kIO);
    return Confirm(id, login, *answer);
  }
  for (const auto& row : kStatusRows) {
    if (row.status != status) continue;
    // "expired" removes the login and returns no QR code; "scaned" keeps both, so the user goes on
    // with the same code.
    if (!row.keeps_login) DeleteLogin(id);
    return LoginResult{id, row.keeps_login ? login.qrcode_url : "", status, std::string(row.message)};
  }
  // An unknown status is passed on by name with the waiting text, and an empty one is reported as
  // "wait".
  return LoginResult{id, login.qrcode_url, status.empty() ? "wait" : status, std::string(kWaitMessage)};
}

// The linked bot's keys change on the stored row alone, so an edit of the channel made while
// the owner scanned survives; the token is stored sealed.
Result<LoginResult> Manager::Confirm(const std::string& login_id, const LoginState& login, const Json& answer) {
  // Sealed before the row is touched: if this fails, the earlier binding and the login are both
  // left as they were.
  auto sealed = secret::Seal(module_->Service<secret::KeyCache>(), StringValue(answer, "bot_token"));
  if (!sealed) return Fail(sealed.error());
  auto written = db::UpdateJSONColumn(*module_->db, "agent_channels", "config_json", login.channel_id,
                                      [&](Json& config) -> Result<> {
                                        config["bot_token"] = *sealed;
                                        config["ilink_bot_id"] = StringValue(answer, "ilink_bot_id");
                                        // The address in the answer comes first, then the server
                                        // this login was polled on, then the default.
                                        config["base_url"] =
                                            FirstNonEmpty({StringValue(answer, "baseurl"), login.base_url,
                                                           DefaultILinkBase(module_->settings)});
                                        config["owner_weixin_user_id"] = StringValue(answer, "ilink_user_id");
                                        // The old cursor belonged to the previous link, so the new
                                        // loop must not resume from it.
                                        config["get_updates_buf"] = "";
                                        return Ok();
                                      });
  if (!written) return Fail(written.error());
  // Only after the write has succeeded; a failed write leaves the login in place for another poll.
  DeleteLogin(login_id);
  // Connect takes the token and address from the channel it is given, so the row is read again to
  // pick up what was just written.
  auto stored = db::FindById(*module_->db, model::ChannelModel(), login.channel_id);
  if (!stored) return Fail(stored.error());
  // Not bound to the polling caller's context. If connecting fails, the error is returned but the
  // new binding stays stored.
  if (auto connected = Connect(Context::Background(), *stored); !connected) return Fail(connected.error());
  return LoginResult{login_id, "", "confirmed", "微信连接成功"};
}

// An id that is already gone is no error, so two polls may both end the same login.
void Manager::DeleteLogin(const std::string& login_id) {
  std::unique_lock lock(mu_);
  logins_.erase(login_id);
}

// ---- connections -------------------------------------------------------------------

Manager::~Manager() { Stop(); }

// Must come before the other calls, which work through module_. Only the address is kept, so the
// context has to outlive the manager.
void Manager::Attach(const ::orv::contract::ModuleContext& ctx) {
  module_ = &ctx;
  core_ = std::make_unique<channelcore::Orchestrator>(ctx);
}

void Manager::SetOptions(Options options) { options_ = std::move(options); }

// Resume replaces the context, so the pointer is copied under the lock; callers keep the one they
// were given.
ContextPtr Manager::base() const {
  std::shared_lock lock(mu_);
  return base_;
}

// A wait function in the options takes the place of the real one and must keep its meaning: true
// ends the poll loop.
bool Manager::Wait(const ContextPtr& ctx, std::chrono::milliseconds wait) const {
  if (options_.wait) return options_.wait(ctx, wait);
  return ctx->WaitFor(wait);
}

void Manager::StartEnabled(const ContextPtr& ctx) {
  auto channels = model::EnabledChannels(*module_->db, "weixin");
  if (!channels) {
    log::Printf("[Weixin] 加载已启用渠道失败: {}", channels.error().message);
    return;
  }
  for (const auto& channel : *channels) {
    if (ctx->Done()) return;
    auto config = model::OpenChannelConfig(module_->Service<secret::KeyCache>(), channel.config_json);
    // Channels that are enabled but not yet linked are normal here and are passed over without a
    // log line. A failure of one channel does not keep the next from starting.
    if (!config || StringValue(*config, "bot_token").empty()) continue;
    if (auto status = Connect(ctx, channel); !status)
      log::Printf("[Weixin] 启动渠道失败 channel_id={} err={}", channel.id, status.error().message);
  }
}

Result<std::string> Manager::Connect(const ContextPtr& ctx, const model::Channel& channel) {
  auto config = model::OpenChannelConfig(module_->Service<secret::KeyCache>(), channel.config_json);
  if (!config) return Fail(config.error());
  if (StringValue(*config, "bot_token").empty() || StringValue(*config, "base_url").empty())
    return Fail(Error{400, "请先完成微信扫码绑定", ErrorCode::kInvalid});
  // Removes the earlier client first, so a channel has one registered loop at a time. It locks mu_
  // itself and must therefore run before the lock below.
  Disconnect(ctx, channel.id);
  std::shared_ptr<Client> client;
  {
    std::unique_lock lock(mu_);
    // Tested under the same lock that adds the client: either Stop finds the client in the map, or
    // this call sees that the manager has stopped.
    if (stopped_) return Fail("微信渠道服务已停止", ErrorCode::kCancelled);
    // A child of base_, so Stop ends all clients through one cancel while Disconnect can end a
    // single one.
    client = std::make_shared<Client>(*this, channel, std::move(*config), Context::WithCancel(base_));
    clients_[channel.id] = client;
  }
  // A refused task never enters Run, whose guard would clear the flag, so it is cleared here.
  if (!Spawn([client] { client->Run(); })) client->SetRunning(false);
  return std::string("微信消息通道已启动");
}

std::string Manager::Disconnect(const ContextPtr&, int64_t channel_id) {
  std::shared_ptr<Client> client;
  {
    std::unique_lock lock(mu_);
    if (auto it = clients_.find(channel_id); it != clients_.end()) {
      // Taken out under the lock and cancelled after it; the shared pointer keeps the client alive
      // for the running loop and for the notice.
      client = std::move(it->second);
      clients_.erase(it);
    }
  }
  if (client) {
    client->ctx_->Cancel();
    // Sent as a task of its own, so the caller does not wait for the service.
    Spawn([client] { client->Notify("ilink/bot/msg/notifystop"); });
  }
  return "微信消息通道已断开";
}

bool Manager::IsRunning(int64_t channel_id) {
  auto client = Registered(channel_id);
  // Being registered is not enough: a client whose login has lapsed stays in the map after its
  // loop has ended.
  return client && client->Running();
}

std::shared_ptr<Client> Manager::Registered(int64_t channel_id) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(channel_id);
  return it == clients_.end() ? nullptr : it->second;
}

Result<Json> Manager::SendText(const ContextPtr& ctx, const model::Channel& channel, std::string_view user_id,
                               std::string_view context_token, std::string_view text) {
  // Reads the credentials from the channel passed in, so sending does not need a connected client.
  auto config = model::OpenChannelConfig(module_->Service<secret::KeyCache>(), channel.config_json);
  if (!config) return Fail(config.error());
  return SendTextWith(ctx, *config, std::string(user_id), std::string(context_token), std::string(text));
}

// ---- tasks -------------------------------------------------------------------------

bool Manager::Spawn(std::function<void()> fn) { return tasks_.Spawn(std::move(fn)); }

void Manager::Stop() {
  std::map<int64_t, std::shared_ptr<Client>> clients;
  ContextPtr base;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    // Emptying the map under the lock leaves nothing for a later Disconnect to find, and the
    // cancelling below runs without mu_.
    clients.swap(clients_);
    base = base_;
  }
  base->Cancel();
  for (auto& [id, client] : clients) client->ctx_->Cancel();
  // Comes after the cancels, so tasks still running already see their contexts ended, and without
  // mu_, which those tasks take in base().
  tasks_.Stop();
}

void Manager::Resume() {
  {
    std::unique_lock lock(mu_);
    // Without an earlier Stop this does nothing, so a live base context is never replaced.
    if (!stopped_) return;
    stopped_ = false;
    // A cancelled context cannot be revived, so later clients need a new one. Stop emptied the
    // client map, so the channels have to be connected again.
    base_ = Context::WithCancel(Context::Background());
  }
  tasks_.Reopen();
}

}  // namespace orv::agent::weixin
