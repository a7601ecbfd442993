// The gateway client: the signed credential exchange and its cache, JSON requests with the one
// renewal of an expired credential, the two-level reply, and long tasks.
#include <charconv>
#include <cstdio>

#include "build_settings.h"
#include "modules/agent/wecomapi/client_internal.h"
#include "platform/core/loopback.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"

namespace orv::agent::wecomapi {

namespace {

// Cap for the credential reply, far below the 64 MiB kReplyLimit that API replies get. SendLimited
// accepts a body of exactly this size and fails on one byte more.
constexpr size_t kCredentialLimit = 2 * 1024 * 1024;
// These must match, byte for byte and with the full-width brackets, the suffix APIErrorText
// writes. A change to that format alone would stop expired credentials from being renewed.
constexpr std::string_view kExpiredMarks[] = {"（错误码 853004）", "（错误码 853005）"};

// A blank message is replaced by the fallback, and the code is then appended as text, which is the
// form IsExpiredCredential looks for.
Error APIError(int64_t code, std::string_view message, std::string_view fallback) {
  const std::string text = str::TrimView(message).empty() ? std::string(fallback) : str::Trim(message);
  return Error{0, APIErrorText(code, text), ErrorCode::kUnknown};
}

// Fractions are cut toward zero, so 1500.9 gives 1500. Null, text and other types give 0, which
// the callers read as no error or no setting.
int64_t IntegerOf(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

}  // namespace

// A setting that is absent or blank falls back to the build's address. Trailing slashes are
// dropped because the constructor appends paths that begin with one.
std::string OfficeOrigin(const ::orv::contract::ModuleContext& ctx) {
  auto it = ctx.settings.Sys.Extra.find("wecom_office_base_url");
  std::string origin = it != ctx.settings.Sys.Extra.end() ? str::Trim(it->second) : "";
  if (origin.empty()) origin = build::kWecomOfficeBaseURL;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string APIErrorText(int64_t code, std::string_view message) {
  if (code == 0) return std::string(message);
  return std::string(message) + "（错误码 " + std::to_string(code) + "）";
}

// Walks from the error down its causes, so a gateway error still counts after being wrapped. The
// match is on the end of each message, where APIErrorText puts the code.
bool IsExpiredCredential(const Error& e) {
  for (const Error* at = &e; at != nullptr; at = at->cause.get())
    for (std::string_view mark : kExpiredMarks)
      if (at->message.ends_with(mark)) return true;
  return false;
}

// The marker is added on top of n: a 3000-byte body cut at 1000 gives 1014 bytes.
std::string Truncate(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n)) + "...[truncated]";
}

std::string JsonString(const Json& value) { return json::Dump(json::SortedKeys(value)); }

Result<httpclient::Response> SendLimited(httpclient::Request req, size_t limit) {
  if (!IsSecureOrLoopbackURL(req.url))
    return Fail("企业微信办公网关地址必须使用 https: " + req.url, ErrorCode::kInvalid);
  std::string body;
  bool over = false;
  // Collects the body piece by piece so that an oversized reply is stopped early instead of being
  // held whole. The piece that would cross the limit is not appended.
  req.on_body = [&](std::string_view piece) {
    if (body.size() + piece.size() > limit) {
      over = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto r = httpclient::Do(req);
  // Tested before r, so the size message wins whatever Do reports for a transfer the callback
  // stopped.
  if (over) return Fail("企业微信响应超过大小限制 " + std::to_string(limit) + " bytes");
  if (!r) return r;
  // The pieces went to the callback, so the collected text is put into the response for callers to
  // read.
  r->body = std::move(body);
  return r;
}

// Unwraps two levels: the outer object carries errcode and results_json, and the inner one carries
// the result, the task fields or a second error. A non-zero code at either level becomes an error.
Result<Envelope> ParseGatewayResponse(std::string_view body) {
  auto outer = json::Parse(body);
  if (!outer || !outer->is_object())
    return Fail(Wrap("企业微信响应不是有效 JSON", outer ? Error{0, "not an object"} : outer.error()));
  // A missing errcode counts as 0, which is success. The API error is returned unwrapped, with its
  // code at the end of the message.
  if (const int64_t code = IntegerOf(outer->value("errcode", Json(0))); code != 0)
    return std::unexpected(APIError(code, json::GetString(*outer, "errmsg"), "企业微信接口调用失败"));
  auto results = outer->find("results_json");
  if (results == outer->end() || results->is_null() || (results->is_string() && results->get<std::string>().empty()))
    return Fail("企业微信响应缺少 results_json");
  // results_json may be text holding JSON or a nested value. The nested value is printed and
  // parsed again so that both forms share the checks below.
  const std::string text = results->is_string() ? results->get<std::string>() : json::Dump(*results);
  auto inner = json::Parse(text);
  if (!inner || !inner->is_object())
    return Fail(Wrap("企业微信 results_json 格式异常", inner ? Error{0, "not an object"} : inner.error()));
  Envelope env;
  auto shape = [](const char* key) { return Fail(std::string("企业微信 results_json 格式异常: ") + key + " 类型不符"); };
  // For the known keys null means absent and a wrong type fails the whole reply.
  for (auto& [key, value] : inner->items()) {
    if (key == "result") {
      if (value.is_null()) continue;
      if (!value.is_string()) return shape("result");
      env.result = value.get<std::string>();
    } else if (key == "taskid") {
      if (value.is_null()) continue;
      if (!value.is_string()) return shape("taskid");
      env.task_id = value.get<std::string>();
    } else if (key == "poll_mode") {
      if (value.is_null()) continue;
      if (!value.is_number()) return shape("poll_mode");
      env.poll_mode = IntegerOf(value);
    } else if (key == "long_task_poll") {
      if (value.is_null()) continue;
      if (!value.is_object()) return shape("long_task_poll");
      env.long_task_poll = value;
    } else if (key == "error") {
      if (value.is_null()) continue;
      if (!value.is_object()) return shape("error");
      // An error object whose code is 0 or missing is dropped and does not reach extra.
      if (const int64_t code = IntegerOf(value.value("code", Json(0))); code != 0)
        return std::unexpected(APIError(code, json::GetString(value, "message"), "企业微信接口调用失败"));
    } else {
      // Unknown keys are kept, since DecodeResult returns them when the reply has no result.
      env.extra[key] = value;
    }
  }
  return env;
}

// The result text comes first, then the unknown keys, then a plain success object. A result of
// "[1]" gives an array, while "done" is not JSON and comes back as a string.
Json DecodeResult(const Envelope& env) {
  if (env.result) {
    auto parsed = json::Parse(*env.result);
    return parsed ? std::move(*parsed) : Json(*env.result);
  }
  if (!env.extra.empty()) return env.extra;
  return Json{{"success", true}};
}

Result<std::string> EndpointURL(std::string_view base, std::string_view path) {
  const std::string b = str::Trim(base), p = str::Trim(path);
  if (b.empty()) return Fail("企业微信接口 base_url 为空");
  if (p.starts_with("http://") || p.starts_with("https://")) return p;
  std::string_view bv = b, pv = p;
  while (!bv.empty() && bv.back() == '/') bv.remove_suffix(1);
  while (!pv.empty() && pv.front() == '/') pv.remove_prefix(1);
  const std::string url = std::string(bv) + "/" + std::string(pv);
  // Checks only that a scheme separator is present; SendLimited decides whether the URL may be
  // used.
  if (url.find("://") == std::string::npos) return Fail("企业微信接口地址无效: " + url);
  return url;
}

// The API base and the credential endpoint come from the same origin. The id and secret are
// trimmed here, before they enter the cache key and the signature.
Client::Client(const ::orv::contract::ModuleContext& ctx, std::string bot_id, std::string secret,
               ClientOptions options)
    : ctx_(ctx),
      caches_(ctx.Service<Caches>()),
      options_(options),
      base_url_(OfficeOrigin(ctx) + "/cli"),
      auth_endpoint_(OfficeOrigin(ctx) + "/cgi-bin/aibot/cli/get_cli_config"),
      bot_id_(str::Trim(bot_id)),
      secret_(str::Trim(secret)) {}

// The hash covers id, secret and base URL, so changing one of them leads to a new entry instead of
// an old token. Only 16 hex digits of the digest are kept, so the key does not show the secret.
std::string Client::CacheKey(std::string_view kind) const {
  const std::string digest = crypto::Sha256Hex(bot_id_ + ":" + secret_ + ":" + base_url_);
  return std::string(kind) + ":" + digest.substr(0, 16);
}

// Returns the cached token unless force is set; otherwise it runs the signed exchange and
// overwrites the entry. No expiry time is stored: a token is used until the gateway reports it
// expired and a caller forces renewal.
Result<std::string> Client::AccessToken(const ContextPtr& run, bool force) {
  const std::string key = CacheKey("token");
  if (!force) {
    // The shared lock ends with this block, so it is not held during the network exchange. Two
    // runs may therefore fetch at once, and the later store wins.
    std::shared_lock lock(caches_.token_mu);
    auto it = caches_.tokens.find(key);
    if (it != caches_.tokens.end() && !it->second.empty()) return it->second;
  }
  const int64_t ms = NowMillis();
  // Seconds and nonce come from one clock reading. The gateway gets seconds in "time", while the
  // nonce carries milliseconds.
  const int64_t sec = ms / 1000;
  auto random = crypto::RandomBytes(4);
  if (!random) return Fail(random.error());
  char hex[9];
  // Four bytes make eight digits plus the terminator, filling hex exactly. The casts keep a byte
  // such as 0xff from being sign-extended and printed as ffffffff.
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", static_cast<unsigned char>((*random)[0]),
                static_cast<unsigned char>((*random)[1]), static_cast<unsigned char>((*random)[2]),
                static_cast<unsigned char>((*random)[3]));
  const std::string nonce = "cli_" + std::to_string(ms) + "_" + hex;
  // The parts are hashed in this order without separators. The seconds and nonce must be the same
  // values that go into the body below.
  const std::string signature = crypto::Sha256Hex(secret_ + bot_id_ + std::to_string(sec) + nonce);
  httpclient::Request req;
  req.method = "POST";
  req.url = auth_endpoint_;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::Dump(Json{{"bind_source", 1}, {"bot_id", bot_id_}, {"nonce", nonce}, {"signature", signature},
                             {"time", sec}});
  req.timeout = options_.timeout;
  req.ctx = run;
  auto reply = SendLimited(std::move(req), kCredentialLimit);
  if (!reply) return Fail(reply.error());
  if (!reply->OK())
    return Fail("企业微信业务能力鉴权失败: status=" + std::to_string(reply->status) +
                " body=" + Truncate(reply->body, 1000));
  auto parsed = json::Parse(reply->body);
  if (!parsed || !parsed->is_object())
    return Fail(Wrap("企业微信鉴权响应格式异常", parsed ? Error{0, "not an object"} : parsed.error()));
  if (const int64_t code = IntegerOf(parsed->value("errcode", Json(0))); code != 0)
    return std::unexpected(APIError(code, json::GetString(*parsed, "errmsg"), "企业微信业务能力鉴权失败"));
  const std::string token = json::GetString(*parsed, "token");
  // A blank token is refused before the store, so it never enters the cache.
  if (str::TrimView(token).empty()) return Fail("企业微信鉴权成功但未返回 token");
  std::unique_lock lock(caches_.token_mu);
  caches_.tokens[key] = token;
  return token;
}

// Sends body as a JSON string inside a JSON object: {"a":1} travels as {"payload":"{\"a\":1}"}.
Result<Envelope> Client::Invoke(const ContextPtr& run, const std::string& method, const std::string& url,
                                const Json& body, bool with_token, bool retry) {
  httpclient::Request req;
  req.method = method;
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  if (with_token) {
    auto token = AccessToken(run, false);
    if (!token) return Fail(token.error());
    req.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  req.body = json::Dump(Json{{"payload", JsonString(body)}});
  req.timeout = options_.timeout;
  req.ctx = run;
  auto reply = SendLimited(std::move(req), kReplyLimit);
  if (!reply) return Fail(reply.error());
  // Returns before the body is parsed, so only an error code inside a reply with an OK status can
  // lead to renewal.
  if (!reply->OK())
    return Fail("企业微信接口请求失败: status=" + std::to_string(reply->status) + " body=" + Truncate(reply->body, 1200));
  auto env = ParseGatewayResponse(reply->body);
  // The forced exchange stores the new token, and the repeated call reads it from the cache.
  // Passing retry as false limits this to one renewal; a second expiry is returned as the error.
  if (!env && with_token && retry && IsExpiredCredential(env.error())) {
    if (auto renewed = AccessToken(run, true); !renewed) return Fail(renewed.error());
    return Invoke(run, method, url, body, with_token, false);
  }
  return env;
}

// Repeats the request that started the task, with the task id in a header and an empty payload.
// Renewal works as in Invoke.
Result<Envelope> Client::InvokeReusePoll(const ContextPtr& run, const std::string& method, const std::string& url,
                                         const std::string& task_id, bool retry) {
  auto token = AccessToken(run, false);
  if (!token) return Fail(token.error());
  httpclient::Request req;
  req.method = method;
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + *token},
                 {"Content-Type", "application/json"},
                 {"X-Long-Poll-TaskId", task_id}};
  req.body = R"({"payload":"{}"})";
  req.timeout = options_.timeout;
  req.ctx = run;
  auto reply = SendLimited(std::move(req), kReplyLimit);
  if (!reply) return Fail(reply.error());
  if (!reply->OK())
    return Fail("企业微信长任务轮询失败: status=" + std::to_string(reply->status) +
                " body=" + Truncate(reply->body, 1200));
  auto env = ParseGatewayResponse(reply->body);
  if (!env && retry && IsExpiredCredential(env.error())) {
    if (auto renewed = AccessToken(run, true); !renewed) return Fail(renewed.error());
    return InvokeReusePoll(run, method, url, task_id, false);
  }
  return env;
}

// Waits and asks until a reply says done. The timeout, poll mode and task id are taken from first
// throughout, while the interval and the done flag come from the latest reply.
Result<Envelope> Client::PollLongTask(const ContextPtr& run, const std::string& method, const std::string& url,
                                      const Envelope& first) {
  auto setting = [&first](const char* key) -> int64_t {
    return first.long_task_poll ? IntegerOf(first.long_task_poll->value(key, Json(0))) : 0;
  };
  const int64_t timeout = setting("task_timeout");
  // task_timeout is in seconds: 120 gives two minutes, and 0, a negative or a missing value gives
  // the default.
  const auto limit = timeout > 0 ? std::chrono::seconds(timeout) : options_.default_task_timeout;
  // The one deadline covers the waits and the requests together, not each poll separately.
  auto deadline = Context::WithTimeout(run, limit);
  Envelope current = first;
  while (true) {
    // Tested before waiting, so a first reply that is already done returns without another
    // request.
    if (current.long_task_poll && current.long_task_poll->value("done", false) == true) return current;
    int64_t interval = current.long_task_poll ? IntegerOf(current.long_task_poll->value("polling_interval_ms", Json(0))) : 0;
    // The floor prevents a tight loop when the interval is missing, zero or very small.
    const auto wait = std::max(std::chrono::milliseconds(interval), options_.poll_floor);
    if (deadline->WaitFor(wait)) return Fail(Wrap("企业微信长任务轮询超时", Error{0, deadline->Err()}));
    // Mode 1 repeats the original request; other modes ask /task/query. There the task id is
    // printed as JSON text inside the query, and Invoke then prints the whole query as text again.
    Result<Envelope> next = first.poll_mode == 1
                                ? InvokeReusePoll(deadline, method, url, first.task_id)
                                : [&]() -> Result<Envelope> {
                                    auto query = EndpointURL(base_url_, "/task/query");
                                    if (!query) return Fail(query.error());
                                    return Invoke(deadline, "POST", *query,
                                                  Json{{"method", "PollZedeLongTask"},
                                                       {"payload", JsonString(Json{{"taskid", first.task_id}})}},
                                                  true);
                                  }();
    if (!next) {
      // A request cut off by the deadline is reported as a timeout, not as a failed request.
      if (deadline->Done()) return Fail(Wrap("企业微信长任务轮询超时", Error{0, deadline->Err()}));
      return next;
    }
    current = std::move(*next);
  }
}

Result<Json> Client::Discovery(const ContextPtr& run, const Json& body) {
  auto url = EndpointURL(base_url_, "/service/discovery");
  if (!url) return Fail(url.error());
  // Sent without a token, so Invoke's renewal does not apply here.
  auto env = Invoke(run, "POST", *url, body, false);
  if (!env) return Fail(env.error());
  Json result = DecodeResult(*env);
  // DecodeResult can also give an array or a string, which callers of discovery must not receive.
  if (!result.is_object()) return Fail("企业微信服务发现响应格式异常: 结果不是对象");
  return result;
}

}  // namespace orv::agent::wecomapi
